// Fuzz target for the JSON readers and the error-object reader. The first
// byte picks the reader and the stream's window size; the rest is one message.
// Raised errors are expected outcomes; crashes, sanitizer reports, leaks,
// unexpected error codes and reads past the message are findings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "tests/fuzz/fuzz_init.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void read_member(InputStream* inp, const char*, void* arg) {
    // Alternate value readers by member so that nested values go through both.
    int* n = static_cast<int*>(arg);
    if ((*n)++ % 2 == 0) {
        json_skip_object(inp);
    } else {
        loc_free(json_read_object(inp));
    }
}

void read_element(InputStream* inp, void* arg) { read_member(inp, nullptr, arg); }

// A string that was read must be written and read back to the same bytes.
// It is read back from the stream's own block, of the exact size, so that a
// read past the end of the text is a finding.
void check_string_round_trip(const char* s) {
    ByteArrayOutputStream bao;
    OutputStream* out = create_byte_array_output_stream(&bao);
    json_write_string(out, s);
    char* text = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&bao, &text, &size);
    ByteArrayInputStream bai;
    InputStream* inp = create_byte_array_input_stream(&bai, text, size);
    char* back = nullptr;
    if (trap_run([&] { back = json_read_alloc_string(inp); }) != 0 || back == nullptr || strcmp(back, s) != 0) {
        std::abort();
    }
    loc_free(back);
    loc_free(text);
}

bool is_json_error(int err) {
    int code = get_error_code(err);
    return code == ERR_JSON_SYNTAX || code == ERR_PROTOCOL || code == ERR_BASE64 || code == ERR_BUFFER_OVERFLOW;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    unsigned sel = data[0];
    size_t window = (sel >> 4) % 8 == 7 ? 4096 : (sel >> 4) % 8;
    FuzzInput in(data + 1, size - 1, window);
    InputStream* inp = in.stream();
    int members = 0;
    int err = trap_run([&] {
        switch (sel % 14) {
        case 0:
            loc_free(json_read_object(inp));
            break;
        case 1:
            json_skip_object(inp);
            break;
        case 2: {
            char* s = json_read_alloc_string(inp);
            if (s != nullptr)
                check_string_round_trip(s);
            loc_free(s);
            break;
        }
        case 3: {
            char buf[7];
            int len = json_read_string(inp, buf, sizeof(buf));
            size_t stored = len < 0 ? 0 : static_cast<size_t>(len);
            if (stored > sizeof(buf) - 1)
                stored = sizeof(buf) - 1;
            if (len < -1 || buf[stored] != 0)
                std::abort();
            break;
        }
        case 4: {
            size_t n = 0;
            loc_free(json_read_alloc_binary(inp, &n));
            break;
        }
        case 5: {
            JsonReadBinaryState st;
            json_read_binary_start(&st, inp);
            char buf[5];
            size_t piece = 1 + (sel >> 4) % 5;
            while (json_read_binary_data(&st, buf, piece) != 0) {
            }
            json_read_binary_end(&st);
            break;
        }
        case 6: {
            int cnt = 0;
            char** arr = json_read_alloc_string_array(inp, &cnt);
            for (int i = 0; i < cnt; i++) {
                if (arr[i] == nullptr)
                    std::abort();
            }
            if (arr != nullptr && arr[cnt] != nullptr)
                std::abort();
            loc_free(arr);
            break;
        }
        case 7:
            json_read_struct(inp, read_member, &members);
            break;
        case 8:
            json_read_array(inp, read_element, &members);
            break;
        case 9:
            json_read_uint64(inp);
            break;
        case 10:
            json_read_double(inp);
            break;
        case 11:
            json_read_boolean(inp);
            break;
        case 12: {
            int code = read_errno(inp);
            // A received error is shown with its parameters substituted.
            if (code != 0)
                (void)strlen(errno_to_str(code));
            break;
        }
        case 13: {
            int code = read_error_object(inp);
            if (code != 0)
                (void)strlen(errno_to_str(code));
            break;
        }
        }
    });
    if (err != 0 && !is_json_error(err))
        std::abort();
    in.check_within_message();
    return 0;
}
