// Fuzz target for the Base64 reader: arbitrary text must decode or raise
// ERR_BASE64, never read past the message, and whatever decodes must encode
// back to text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/base64.h"
#include "framework/errors.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "tests/fuzz/fuzz_init.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/stream_fixtures.h"

namespace {

std::string encode(const std::string& bytes) {
    size_t n = 0;
    std::string text = byte_array_text([&](OutputStream* out) { n = write_base64(out, bytes.data(), bytes.size()); });
    // Padded output takes four characters for each started group of three bytes, so 4 bytes give
    // (4 + 2) / 3 * 4 = 8.
    if (n != text.size() || text.size() != (bytes.size() + 2) / 3 * 4)
        std::abort();
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    unsigned sel = data[0];
    size_t window = sel % 8 == 7 ? 4096 : sel % 8;
    // The low three bits chose the window, so the next bits vary the room from 3 to 18. It starts
    // at 3 because a full group of four characters decodes to three bytes.
    size_t room = 3 + (sel >> 3) % 16;
    FuzzInput in(data + 1, size - 1, window);
    std::string decoded;
    int err = trap_run([&] {
        char buf[3 + 16];
        for (;;) {
            size_t n = read_base64(in.stream(), buf, room);
            if (n > room)
                std::abort();
            if (n == 0)
                break;
            decoded.append(buf, n);
        }
    });
    if (err != 0 && get_error_code(err) != ERR_BASE64)
        std::abort();
    // This runs before the error return, so a reader that raised an error is also held to the
    // message bounds.
    in.check_within_message();
    if (err != 0)
        return 0;
    std::string text = encode(decoded);
    FuzzInput again(reinterpret_cast<const uint8_t*>(text.data()), text.size(), window);
    std::string back;
    // The second pass reads with a large fixed buffer, so the result must not depend on how the
    // first pass split its output.
    err = trap_run([&] {
        char buf[4096];
        size_t n;
        while ((n = read_base64(again.stream(), buf, sizeof(buf))) != 0) back.append(buf, n);
    });
    if (err != 0 || back != decoded)
        std::abort();
    return 0;
}
