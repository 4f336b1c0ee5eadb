// Error codes and error reports: the texts of the fixed codes, the ring of
// recent messages behind message codes, reports for the wire and the text of
// a report's format with its parameters, and the fatal check.
#include "framework/errors.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netdb.h>
#include <type_traits>

#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

// Codes below this are system error numbers; a report's code is counted from it.
constexpr int kErrBase = 0x20000;

struct FrameworkCode {
    int code;         // ERR_* value
    const char* text; // fixed text
};

// Every framework code and its text, in code order.
constexpr FrameworkCode kFrameworkCodes[] = {
    {ERR_OTHER, "Unspecified failure"},
    {ERR_JSON_SYNTAX, "JSON syntax error"},
    {ERR_PROTOCOL, "Protocol format error"},
    {ERR_BUFFER_OVERFLOW, "Buffer overflow"},
    {ERR_CHANNEL_CLOSED, "Channel closed"},
    {ERR_COMMAND_CANCELLED, "Command canceled"},
    {ERR_UNKNOWN_PEER, "Unknown peer"},
    {ERR_BASE64, "Invalid BASE64 string"},
    {ERR_EOF, "End of file"},
    {ERR_ALREADY_STOPPED, "Already stopped"},
    {ERR_ALREADY_EXITED, "Already exited"},
    {ERR_ALREADY_RUNNING, "Already running"},
    {ERR_ALREADY_ATTACHED, "Already attached"},
    {ERR_IS_RUNNING, "Execution context is running"},
    {ERR_INV_DATA_SIZE, "Invalid data size"},
    {ERR_INV_CONTEXT, "Invalid context"},
    {ERR_INV_ADDRESS, "Invalid address"},
    {ERR_INV_EXPRESSION, "Invalid expression"},
    {ERR_INV_FORMAT, "Format is not supported"},
    {ERR_INV_NUMBER, "Invalid number"},
    {ERR_INV_DWARF, "Error reading DWARF data"},
    {ERR_SYM_NOT_FOUND, "Symbol not found"},
    {ERR_UNSUPPORTED, "Unsupported command"},
    {ERR_INV_DATA_TYPE, "Invalid data type"},
    {ERR_INV_COMMAND, "Command is not recognized"},
    {ERR_INV_TRANSPORT, "Invalid transport name"},
    {ERR_CACHE_MISS, "Invalid data cache state"},
    {ERR_NOT_ACTIVE, "Context is not active"},
    {ERR_INV_CONT_OBJ, "Invalid address of containing object"},
};

constexpr int kFrameworkCodeCnt = sizeof(kFrameworkCodes) / sizeof(kFrameworkCodes[0]);

constexpr bool framework_codes_are_dense() {
    for (int i = 0; i < kFrameworkCodeCnt; i++) {
        if (kFrameworkCodes[i].code != ERR_OTHER + i)
            return false;
    }
    return true;
}
static_assert(kFrameworkCodeCnt == 29 && framework_codes_are_dense(), "framework code table out of step");

constexpr int kMessageCnt = ERR_MESSAGE_MAX - ERR_MESSAGE_MIN + 1;
static_assert(kMessageCnt == 100);

constexpr char kOffThreadText[] = "Cannot get error message text: errno_to_str() must be called from the main thread";

// What a ring slot holds.
enum class MessageSource : int {
    unused = 0,   // never taken
    resolver = 2, // a getaddrinfo error in `error`
    text = 3,     // a composed text
    report = 4,   // a received report
};

// A report with its reference counts; callers only see `pub`.
struct ReportBuffer {
    ErrorReport pub; // first, so that a report pointer converts back
    int posix_code;  // system error number behind the report, 0 if none
    int refs;        // all references, the ring's included
    int gets;        // references handed to callers
};
static_assert(std::is_standard_layout_v<ReportBuffer> && offsetof(ReportBuffer, pub) == 0);

// One slot of the message ring.
struct ErrorMessage {
    MessageSource source; // what the slot holds
    int error;            // the underlying code (the resolver's code for a resolver slot)
    char* text;           // heap string of a text slot, else null
    ReportBuffer* report; // report cached for the slot (one reference), or null
};

// The ring and the shared message buffer live for the whole process; they
// are trivially destructible on purpose, so that an exit from any thread
// cannot free them under a caller that is still formatting.
ErrorMessage msgs[kMessageCnt];
int msgs_pos;       // next slot to take
char* msg_buf;      // text of the last report formatted
size_t msg_buf_len; // bytes in msg_buf
size_t msg_buf_max; // capacity of msg_buf

thread_local char posix_buf[128];  // system texts that glibc builds on the fly
thread_local char unknown_buf[32]; // "Error 0x%08x"

bool is_message_code(int code) { return code >= ERR_MESSAGE_MIN && code <= ERR_MESSAGE_MAX; }

ErrorMessage* message_of(int code) {
    VYR_ASSERT(is_dispatch_thread());
    return &msgs[code - ERR_MESSAGE_MIN];
}

ReportBuffer* buffer_of(ErrorReport* report) { return reinterpret_cast<ReportBuffer*>(report); }

void free_report(ReportBuffer* r) {
    ErrorReport& pub = r->pub;
    while (pub.props != nullptr) {
        ErrorReportItem* item = pub.props;
        pub.props = item->next;
        loc_free(item->name);
        loc_free(item->value);
        loc_free(item);
    }
    for (int i = 0; i < pub.param_cnt; i++) loc_free(pub.params[i]);
    loc_free(pub.params);
    loc_free(pub.format);
    loc_free(r);
}

void drop_report_ref(ReportBuffer* r) {
    VYR_ASSERT(r->refs > 0);
    if (--r->refs == 0)
        free_report(r);
}

// Keeps a report alive while its own fields are in use.
class ReportHold {
public:
    explicit ReportHold(ReportBuffer* r) : r_(r) { r_->refs++; }
    ~ReportHold() { drop_report_ref(r_); }
    ReportHold(const ReportHold&) = delete;
    ReportHold& operator=(const ReportHold&) = delete;

private:
    ReportBuffer* r_;
};

// Takes the next ring slot for `source`; its message code goes to errno and *code.
ErrorMessage* alloc_msg(MessageSource source, int* code) {
    VYR_ASSERT(is_dispatch_thread());
    int pos = msgs_pos;
    msgs_pos = (pos + 1) % kMessageCnt;
    ErrorMessage* m = &msgs[pos];
    if (m->report != nullptr)
        drop_report_ref(m->report);
    loc_free(m->text);
    m->report = nullptr;
    m->text = nullptr;
    m->source = source;
    m->error = 0;
    *code = ERR_MESSAGE_MIN + pos;
    errno = *code;
    return m;
}

// The code a received report stands for. A number that would read back as
// success, overflow, or name a ring slot cannot be represented as a plain
// code and becomes ERR_OTHER.
int plain_code_of_report(int report_code) {
    long long code = static_cast<long long>(report_code) + kErrBase;
    if (code == 0 || code > INT_MAX || code < INT_MIN)
        return ERR_OTHER;
    if (is_message_code(static_cast<int>(code)))
        return ERR_OTHER;
    return static_cast<int>(code);
}

const char* posix_strerror(int code) {
    errno = 0;
    const char* text = strerror_r(code, posix_buf, sizeof(posix_buf));
    if (errno != 0 || text == nullptr || *text == '\0') {
        snprintf(unknown_buf, sizeof(unknown_buf), "Error 0x%08x", static_cast<unsigned>(code));
        return unknown_buf;
    }
    return text;
}

uint64_t wall_clock_ms() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

const char* code_text(int code);

const char* message_text(int code) {
    if (!is_dispatch_thread())
        return kOffThreadText;
    ErrorMessage* m = message_of(code);
    switch (m->source) {
    case MessageSource::text:
        // The slot's own text, even when a report was made of it: formatting it
        // as a format would eat its quotes and braces.
        return m->text != nullptr ? m->text : code_text(m->error);
    case MessageSource::report:
        if (m->report->pub.format != nullptr) {
            ReportHold hold(m->report);
            ErrorReport& pub = m->report->pub;
            return format_error_report_message(pub.format, pub.params, pub.param_cnt);
        }
        return code_text(m->error);
    case MessageSource::resolver:
        return gai_strerror(m->error);
    case MessageSource::unused:
        break;
    }
    return posix_strerror(code);
}

const char* code_text(int code) {
    if (code == 0)
        return "Success";
    if (code >= ERR_OTHER && code < ERR_OTHER + kFrameworkCodeCnt)
        return kFrameworkCodes[code - ERR_OTHER].text;
    if (is_message_code(code))
        return message_text(code);
    return posix_strerror(code);
}

std::string join_message(int code, const char* msg) {
    if (code == ERR_OTHER)
        return msg;
    const char* code_str = code_text(code);
    if (*msg == '\0')
        return code_str;
    std::string text = msg;
    char last = text.back();
    text += (last == '.' || last == '\n') ? " " : ". ";
    text += code_str;
    return text;
}

// Shared message buffer: keeps between 128 and 2048 bytes of room past the
// text, so it neither overflows nor stays huge after one long message.
void realloc_msg_buf() {
    if (msg_buf != nullptr && msg_buf_max >= msg_buf_len + 128 && msg_buf_max <= msg_buf_len + 2048)
        return;
    msg_buf_max = msg_buf_len + 256;
    msg_buf = static_cast<char*>(loc_realloc(msg_buf, msg_buf_max));
}

void append_msg_char(char ch) {
    realloc_msg_buf();
    msg_buf[msg_buf_len++] = ch;
}

void append_msg_text(const char* text) {
    while (*text != '\0') append_msg_char(*text++);
}

// A parameter's JSON string, decoded by the JSON reader; false when it is malformed.
bool decode_json_string(const char* json, LocPtr<char>& out) {
    ByteArrayInputStream buf;
    InputStream* inp = create_byte_array_input_stream(&buf, json, strlen(json));
    char* str = nullptr;
    int error = trap_run([&] { str = json_read_alloc_string(inp); });
    out.reset(str);
    return error == 0 && str != nullptr;
}

// A parameter's JSON number; false when it is malformed.
bool decode_json_number(const char* json, double* value) {
    ByteArrayInputStream buf;
    InputStream* inp = create_byte_array_input_stream(&buf, json, strlen(json));
    return trap_run([&] { *value = json_read_double(inp); }) == 0;
}

// True when `v` truncates to a long without overflow.
bool fits_long(double v) { return v >= static_cast<double>(LONG_MIN) && v < -static_cast<double>(LONG_MIN); }

void append_format_parameter(const char* type, const char* style, const char* param) {
    if (param[0] == '"') {
        LocPtr<char> str;
        if (decode_json_string(param, str)) {
            append_msg_text(str.get());
            return;
        }
    } else if (strcmp(type, "number") == 0) {
        double value = 0;
        char text[64];
        text[0] = '\0';
        if (decode_json_number(param, &value)) {
            if (strcmp(style, "percent") == 0) {
                if (fits_long(value * 100))
                    snprintf(text, sizeof(text), "%ld%%", static_cast<long>(value * 100));
            } else if (strcmp(style, "integer") == 0) {
                if (fits_long(value))
                    snprintf(text, sizeof(text), "%ld", static_cast<long>(value));
            } else {
                snprintf(text, sizeof(text), "%g", value);
            }
        }
        // A value that no long can hold is shown as sent rather than truncated.
        if (text[0] != '\0') {
            append_msg_text(text);
            return;
        }
    }
    append_msg_text(param);
}

// Reads a lowercase word of a placeholder; only its first 15 letters count.
const char* read_placeholder_word(const char* p, char (&word)[16]) {
    size_t n = 0;
    while (*p >= 'a' && *p <= 'z') {
        if (n < sizeof(word) - 1)
            word[n++] = *p;
        p++;
    }
    word[n] = '\0';
    return p;
}

// `p` follows the "{" of a placeholder; returns the position after it.
const char* append_placeholder(const char* p, char** params, int param_cnt) {
    // Saturates, so that a long run of digits from a peer cannot overflow.
    long index = 0;
    while (*p >= '0' && *p <= '9') {
        if (index <= INT_MAX)
            index = index * 10 + (*p - '0');
        p++;
    }
    char type[16] = "";
    char style[16] = "";
    if (*p == ',') {
        p = read_placeholder_word(p + 1, type);
        if (*p == ',')
            p = read_placeholder_word(p + 1, style);
    }
    // An unclosed placeholder ends at the end of the format, not past it.
    while (*p != '\0' && *p != '}') p++;
    if (*p == '}')
        p++;
    if (index < param_cnt && params[index] != nullptr)
        append_format_parameter(type, style, params[index]);
    return p;
}

void print_fatal(const char* file, int line, int error) {
    const char* text = errno_to_str(error);
    if (log_file != nullptr) {
        print_trace(LOG_ALWAYS, "Fatal error %d: %s", error, text);
        if (file != nullptr)
            print_trace(LOG_ALWAYS, "  At %s:%d", file, line);
        print_trace(LOG_ALWAYS, "  Exiting agent...");
    }
    if (log_file == stderr)
        return;
#if defined(VYR_CLIENT)
    fprintf(stderr, "Fatal error %d: %s\n", error, text);
    if (file != nullptr)
        fprintf(stderr, "  At %s:%d\n", file, line);
    fprintf(stderr, "  Exiting agent...\n");
#else
    fprintf(stderr, "Fatal error %d: %s", error, text);
    fprintf(stderr, "  Exiting agent...");
#endif
}

} // namespace

bool errors_vformat(std::string& out, const char* fmt, va_list ap) {
    size_t size = 256;
    for (;;) {
        out.resize(size);
        va_list aq;
        va_copy(aq, ap);
        int n = vsnprintf(out.data(), size, fmt, aq);
        va_end(aq);
        if (n < 0) {
            if (size > 4096)
                break;
            size *= 2;
            continue;
        }
        if (static_cast<size_t>(n) < size) {
            out.resize(static_cast<size_t>(n));
            return true;
        }
        size = static_cast<size_t>(n) + 1;
    }
    out.clear();
    return false;
}

int set_errno(int code, const char* msg) {
    errno = code;
    if (code == 0 || msg == nullptr)
        return code;
    // Read the code before taking a slot: it may name the very slot that is
    // about to be reused.
    int error = get_error_code(code);
    std::string text = join_message(code, msg);
    int new_code = 0;
    ErrorMessage* m = alloc_msg(MessageSource::text, &new_code);
    m->error = error;
    m->text = loc_strdup(text.c_str());
    errno = new_code;
    return new_code;
}

int set_fmt_errno(int code, const char* fmt, ...) {
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    bool ok = errors_vformat(text, fmt, ap);
    va_end(ap);
    if (!ok || text.empty()) {
        errno = code;
        return code;
    }
    return set_errno(code, text.c_str());
}

int set_gai_errno(int gai_code) {
    errno = 0;
    if (gai_code == 0)
        return 0;
    int code = 0;
    ErrorMessage* m = alloc_msg(MessageSource::resolver, &code);
    m->error = gai_code;
    errno = code;
    return code;
}

int set_error_report_errno(ErrorReport* report) {
    errno = 0;
    if (report == nullptr)
        return 0;
    ReportBuffer* r = buffer_of(report);
    // The slot's reference is taken first: the slot being reused may hold the
    // only other one.
    r->refs++;
    int code = 0;
    ErrorMessage* m = alloc_msg(MessageSource::report, &code);
    m->report = r;
    m->error = plain_code_of_report(report->code);
    errno = code;
    return code;
}

const char* errno_to_str(int code) {
    int saved = errno;
    const char* text = code_text(code);
    errno = saved;
    return text;
}

int get_error_code(int code) {
    // A text slot stores a plain code and a report slot a non-message code,
    // so this walks at most two slots.
    while (is_message_code(code)) {
        ErrorMessage* m = message_of(code);
        if (m->source != MessageSource::text && m->source != MessageSource::report)
            return ERR_OTHER;
        if (m->report != nullptr && m->report->posix_code != 0)
            return m->report->posix_code;
        code = m->error;
    }
    return code;
}

ErrorReport* get_error_report(int code) {
    ErrorMessage* m = nullptr;
    if (is_message_code(code)) {
        m = message_of(code);
        if (m->report != nullptr) {
            m->report->refs++;
            m->report->gets++;
            return &m->report->pub;
        }
    }
    if (code == 0)
        return nullptr;
    auto* r = static_cast<ReportBuffer*>(loc_alloc_zero(sizeof(ReportBuffer)));
    r->pub.time_stamp = wall_clock_ms();
    r->pub.format = loc_strdup(errno_to_str(code));
    int effective = code;
    if (m != nullptr)
        effective = m->source == MessageSource::text ? m->error : ERR_OTHER;
    if (effective < kErrBase || effective > ERR_MESSAGE_MAX) {
        r->posix_code = effective;
        char num[16];
        snprintf(num, sizeof(num), "%d", effective);
        add_report_prop(&r->pub, "AltCode", num);
        add_report_prop(&r->pub, "AltOrg", "\"Linux\"");
        effective = ERR_OTHER;
    }
    r->pub.code = effective - kErrBase;
    r->refs = 1;
    r->gets = 1;
    if (m != nullptr) {
        m->report = r;
        r->refs++;
    }
    return &r->pub;
}

ErrorReport* create_error_report() {
    auto* r = static_cast<ReportBuffer*>(loc_alloc_zero(sizeof(ReportBuffer)));
    r->refs = 1;
    r->gets = 1;
    return &r->pub;
}

void release_error_report(ErrorReport* report) {
    if (report == nullptr)
        return;
    VYR_ASSERT(is_dispatch_thread());
    ReportBuffer* r = buffer_of(report);
    VYR_ASSERT(r->gets > 0);
    // An extra release would free a report that the ring still holds.
    if (r->gets <= 0)
        return;
    r->gets--;
    drop_report_ref(r);
}

static bool same_text(const char* x, const char* y) {
    if (x == nullptr || y == nullptr)
        return x == y;
    return strcmp(x, y) == 0;
}

int compare_error_reports(ErrorReport* x, ErrorReport* y) {
    if (x == y)
        return 1;
    if (x == nullptr || y == nullptr)
        return 0;
    if (x->code != y->code)
        return 0;
    if (!same_text(x->format, y->format))
        return 0;
    if (x->param_cnt != y->param_cnt)
        return 0;
    for (int i = 0; i < x->param_cnt; i++) {
        if (!same_text(x->params[i], y->params[i]))
            return 0;
    }
    ErrorReportItem* i = x->props;
    ErrorReportItem* j = y->props;
    if (i == j)
        return 1;
    while (i != nullptr && j != nullptr) {
        if (!same_text(i->name, j->name) || !same_text(i->value, j->value))
            return 0;
        i = i->next;
        j = j->next;
    }
    return i == nullptr && j == nullptr;
}

void add_report_prop(ErrorReport* report, const char* name, const char* json_value) {
    auto* item = static_cast<ErrorReportItem*>(loc_alloc_zero(sizeof(ErrorReportItem)));
    item->name = loc_strdup(name);
    item->value = loc_strdup(json_value);
    item->next = report->props;
    report->props = item;
}

void add_report_prop_int(ErrorReport* report, const char* name, unsigned long value) {
    char num[32];
    snprintf(num, sizeof(num), "%lu", value);
    add_report_prop(report, name, num);
}

void add_report_prop_str(ErrorReport* report, const char* name, const char* value) {
    ByteArrayOutputStream buf;
    OutputStream* out = create_byte_array_output_stream(&buf);
    json_write_string(out, value);
    out->write(out, 0);
    char* json = nullptr;
    get_byte_array_output_stream_data(&buf, &json, nullptr);
    auto* item = static_cast<ErrorReportItem*>(loc_alloc_zero(sizeof(ErrorReportItem)));
    item->name = loc_strdup(name);
    item->value = json;
    item->next = report->props;
    report->props = item;
}

const char* format_error_report_message(const char* format, char** params, int param_cnt) {
    VYR_ASSERT(is_dispatch_thread());
    msg_buf_len = 0;
    realloc_msg_buf();
    bool quoted = false;
    const char* p = format;
    while (*p != '\0') {
        char ch = *p++;
        if (ch == '\'') {
            if (quoted) {
                quoted = false;
            } else if (*p == '\'') {
                append_msg_char('\'');
                p++;
            } else {
                quoted = true;
            }
            continue;
        }
        if (quoted || ch != '{') {
            append_msg_char(ch);
            continue;
        }
        p = append_placeholder(p, params, param_cnt);
    }
    append_msg_char('\0');
    return msg_buf;
}

void check_error_debug(const char* file, int line, int error) {
    if (error == 0)
        return;
    print_fatal(file, line, error);
    exit(1);
}

#if !defined(VYR_CLIENT)
void check_error(int error) {
    if (error == 0)
        return;
    print_fatal(nullptr, 0, error);
    exit(1);
}
#endif
