// The Diagnostics service: echo commands that give back what they read,
// test-stream pairs whose owner moves what clients write into one stream
// over to the other stream, which clients read, and the test process: its
// start under the debugger, its end with the channel that started it, and
// the addresses of its symbols.
#include "services/streams/diagnostics.h"

#include <link.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/elf/elf_map.h"
#include "services/runctrl.h"
#include "services/stacktrace.h"
#include "services/streams/streamsservice.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_mux.h"

// The test program lives in the agent program itself. Weak, so that other
// programs built on the services (the test suites) link without it: there the
// addresses are 0 and no test symbol is found.
extern "C" {
[[gnu::weak]] extern char vyr_test_char;
[[gnu::weak]] extern char* vyr_test_array;
[[gnu::weak]] int vyr_test_func0(int);
[[gnu::weak]] int vyr_test_func1(void);
[[gnu::weak]] int vyr_test_func2(void);
[[gnu::weak]] void vyr_test_func3(void);
}

namespace {

inline constexpr char kDiagnostics[] = "Diagnostics";
// The longest string "echo" gives back.
inline constexpr size_t kEchoMax = 4095;
// A pair moves at most this many bytes at a time from its input to its output.
inline constexpr size_t kPairMove = 111;
// The largest buffer a client may ask of a test stream: the size reaches
// the allocator, so it is bounded.
inline constexpr long kTestStreamMaxSize = 0x100000;

// The owner of one pair of test streams. It lives until both streams are
// deleted, so a notification or a dispose never meets a freed pair, and it
// moves nothing once either stream is gone.
struct TestStreamPair {
    LINK link;               // in `pairs`
    VirtualByteStream* inp;  // clients write into it
    VirtualByteStream* out;  // clients read from it
    char buf[kPairMove + 1]; // bytes taken from the input, not yet added to the output
    uint64_t buf_pos;        // next byte of `buf` to add
    uint64_t buf_end;        // end of the bytes in `buf`
    int inp_eos;             // the input's end was taken
    int eos_sent;            // the end was added to the output
    bool inp_deleted;        // "disposeTestStream" let the input go
    bool out_deleted;        // ... and the output
};

LINK pairs = {&pairs, &pairs};

TestStreamPair* link2pair(LINK* l) { return VYR_CONTAINER_OF(l, TestStreamPair, link); }

void streams_test_callback(VirtualByteStream* stream, int event, void* args) {
    auto* p = static_cast<TestStreamPair*>(args);
    if (event == VS_EVENT_SPACE_AVAILABLE && stream != p->out)
        return;
    if (event == VS_EVENT_DATA_AVAILABLE && stream != p->inp)
        return;
    if (p->inp_deleted || p->out_deleted)
        return;
    if (p->buf_pos == p->buf_end && !p->inp_eos) {
        size_t got = 0;
        virtual_stream_get_data(p->inp, p->buf, kPairMove, &got, &p->inp_eos);
        p->buf_pos = 0;
        p->buf_end = got;
    }
    if (p->buf_pos < p->buf_end || (p->inp_eos && !p->eos_sent)) {
        const size_t n = static_cast<size_t>(p->buf_end - p->buf_pos);
        size_t added = 0;
        virtual_stream_add_data(p->out, p->buf + p->buf_pos, n, &added, p->inp_eos);
        p->buf_pos += added;
        if (added == n && p->inp_eos)
            p->eos_sent = 1;
    }
}

TestStreamPair* find_pair(const VirtualByteStream* s) {
    for (LINK* l = pairs.next; l != &pairs; l = l->next) {
        TestStreamPair* p = link2pair(l);
        if ((p->inp == s && !p->inp_deleted) || (p->out == s && !p->out_deleted))
            return p;
    }
    return nullptr;
}

void command_echo(const char* token, Channel* c) {
    char str[kEchoMax + 1];
    const int len = json_read_string(&c->inp, str, sizeof(str));
    if (len > static_cast<int>(kEchoMax))
        exception(ERR_JSON_SYNTAX);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token);
    if (len < 0)
        write_string(&c->out, "null");
    else
        json_write_string_len(&c->out, str, static_cast<size_t>(len));
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_echo_fp(const char* token, Channel* c) {
    const double x = json_read_double(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token);
    json_write_double(&c->out, x);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_echo_int(const char* token, Channel* c) {
    const long kind = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    OutputStream* out = &c->out;
    // The value is read before the reply starts: a malformed one must not
    // leave half a reply behind.
    long l = 0;
    unsigned long ul = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    switch (kind) {
    case 0:
        l = json_read_long(&c->inp);
        break;
    case 1:
        ul = json_read_ulong(&c->inp);
        break;
    case 2:
        i64 = json_read_int64(&c->inp);
        break;
    case 3:
        u64 = json_read_uint64(&c->inp);
        break;
    default:
        break;
    }
    if (kind >= 0 && kind <= 3)
        json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token);
    switch (kind) {
    case 0:
        json_write_long(out, l);
        break;
    case 1:
        json_write_ulong(out, ul);
        break;
    case 2:
        json_write_int64(out, i64);
        break;
    case 3:
        json_write_uint64(out, u64);
        break;
    default:
        break;
    }
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_echo_err(const char* token, Channel* c) {
    int error = 0;
    while (json_peek(&c->inp) != MARKER_EOM) error = read_errno(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token);
    write_errno(&c->out, error);
    json_write_string(&c->out, errno_to_str(error));
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_get_test_list(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token);
    write_errno(&c->out, 0);
    write_string(&c->out, "[\"RCBP1\"]");
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_create_test_streams(const char* token, Channel* c) {
    const long inp_size = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    const long out_size = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    int error = 0;
    char inp_id[32] = "";
    char out_id[32] = "";
    if (inp_size <= 0 || out_size <= 0 || inp_size > kTestStreamMaxSize || out_size > kTestStreamMaxSize) {
        error = ERR_INV_NUMBER;
    } else {
        auto* p = static_cast<TestStreamPair*>(loc_alloc_zero(sizeof(TestStreamPair)));
        list_add_last(&p->link, &pairs);
        virtual_stream_create(kDiagnostics, nullptr, static_cast<size_t>(inp_size), VS_ENABLE_REMOTE_WRITE,
                              streams_test_callback, p, &p->inp);
        virtual_stream_create(kDiagnostics, nullptr, static_cast<size_t>(out_size), VS_ENABLE_REMOTE_READ,
                              streams_test_callback, p, &p->out);
        virtual_stream_get_id(p->inp, inp_id, sizeof(inp_id));
        virtual_stream_get_id(p->out, out_id, sizeof(out_id));
    }
    protocol_begin_reply(&c->out, token);
    write_errno(&c->out, error);
    for (const char* id : {inp_id, out_id}) {
        if (error != 0)
            write_string(&c->out, "null");
        else
            json_write_string(&c->out, id);
        write_stream(&c->out, 0);
    }
    write_stream(&c->out, MARKER_EOM);
}

void command_dispose_test_stream(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    int error = 0;
    VirtualByteStream* s = virtual_stream_find(id);
    // Only the streams of a test pair: another owner's stream is not the
    // client's to end.
    TestStreamPair* p = s != nullptr ? find_pair(s) : nullptr;
    if (p == nullptr) {
        error = ERR_INV_CONTEXT;
    } else {
        if (s == p->inp)
            p->inp_deleted = true;
        else
            p->out_deleted = true;
        virtual_stream_delete(s);
        if (p->inp_deleted && p->out_deleted) {
            list_remove(&p->link);
            loc_free(p);
        }
    }
    protocol_begin_reply(&c->out, token);
    write_errno(&c->out, error);
    write_stream(&c->out, MARKER_EOM);
}

// ---- the test process ----

// The test flag and the channel that started the process, on its process context.
struct DiagnosticsExtension {
    int32_t test_flag;     // 1 on the process context of a process "runTest" started
    Channel* test_channel; // the channel whose "runTest" started it, until that channel closes
};
static_assert(sizeof(DiagnosticsExtension) == 16);

long ext_offset = -1;

DiagnosticsExtension* diag_ext(Context* ctx) { return context_ext<DiagnosticsExtension>(ctx, ext_offset); }

struct RunTestRequest {
    Channel* channel;
    char token[256];
};

inline constexpr char kTestName[] = "RCBP1";
inline constexpr char kTestPrefix[] = "vyr_test_";

void run_test_done(int error, Context* ctx, void* arg) {
    auto* req = static_cast<RunTestRequest*>(arg);
    Channel* c = req->channel;
    const bool closed = is_channel_closed(c);
    if (error == 0 && ctx != nullptr) {
        Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
        if (process == nullptr)
            process = ctx;
        diag_ext(process)->test_flag = 1;
        if (!closed)
            diag_ext(ctx)->test_channel = c;
        send_context_changed_event(process);
        if (closed)
            terminate_debug_context(ctx);
    }
    if (!closed) {
        protocol_begin_reply(&c->out, req->token, error);
        if (error == 0 && ctx != nullptr)
            json_write_string(&c->out, ctx->id);
        else
            write_string(&c->out, "null");
        write_stream(&c->out, 0);
        write_stream(&c->out, MARKER_EOM);
    }
    channel_unlock_with_msg(c, kDiagnostics);
    delete req;
}

void command_run_test(const char* token, Channel* c) {
    char name[256];
    json_read_string(&c->inp, name, sizeof(name));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    int error = 0;
    if (std::strcmp(name, kTestName) != 0) {
        error = EINVAL;
    } else {
        auto* req = new RunTestRequest();
        req->channel = c;
        strlcpy(req->token, token, sizeof(req->token));
        channel_lock_with_msg(c, kDiagnostics);
        if (run_test_process(run_test_done, req) == 0)
            return;
        error = errno;
        channel_unlock_with_msg(c, kDiagnostics);
        delete req;
    }
    protocol_begin_reply(&c->out, token, error);
    write_stringz(&c->out, "null");
    write_stream(&c->out, MARKER_EOM);
}

void command_cancel_test(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    const int error = terminate_debug_context(id2ctx(id)) < 0 ? errno : 0;
    protocol_begin_reply(&c->out, token, error);
    write_stream(&c->out, MARKER_EOM);
}

struct GetSymbolArgs {
    char token[256];
    Context* ctx; // locked while the request lives
    char* name;   // heap
};

void get_symbol_transaction(GetSymbolArgs* args) {
    Context* ctx = args->ctx;
    uint64_t addr = 0;
    int error = ctx->exited ? ERR_ALREADY_EXITED : ERR_SYM_NOT_FOUND;
    if (error != ERR_ALREADY_EXITED) {
        // A reader's failure is this request's error; a wait for data shows
        // in the miss count and cache_exit then runs the request again.
        const int raised = trap_run([&] {
            Symbol* sym = nullptr;
            if (find_symbol_by_name(ctx, STACK_NO_FRAME, 0, args->name, &sym) < 0) {
                error = errno;
            } else {
                error = get_symbol_address(sym, &addr) < 0 ? errno : 0;
            }
        });
        if (raised != 0)
            error = raised;
        if (get_error_code(error) == ERR_SYM_NOT_FOUND) {
            int sym_class = 0;
            addr = 0;
            error = find_test_symbol(ctx, args->name, &addr, &sym_class) < 0 ? errno : 0;
        }
    }
    cache_exit();
    Channel* c = cache_channel();
    if (c != nullptr && !is_channel_closed(c)) {
        protocol_begin_reply(&c->out, args->token, error);
        if (error == 0 && addr != 0) {
            write_string(&c->out, "{\"Abs\":true,\"Value\":");
            json_write_uint64(&c->out, addr);
            write_stream(&c->out, '}');
        } else {
            write_string(&c->out, "null");
        }
        write_stream(&c->out, 0);
        write_stream(&c->out, MARKER_EOM);
    }
    context_unlock(ctx);
    loc_free(args->name);
}

void command_get_symbol(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    char* name = json_read_alloc_string(&c->inp);
    // The name is freed on every way out, also when the framing is bad.
    struct NameGuard {
        char* p;
        ~NameGuard() { loc_free(p); }
    } guard{name};
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    Context* ctx = id2ctx(id);
    int error = 0;
    if (ctx == nullptr)
        error = ERR_INV_CONTEXT;
    else if (ctx->exited)
        error = ERR_ALREADY_EXITED;
    if (error != 0) {
        protocol_begin_reply(&c->out, token, error);
        write_stringz(&c->out, "null");
        write_stream(&c->out, MARKER_EOM);
        return;
    }
    GetSymbolArgs args{};
    strlcpy(args.token, token, sizeof(args.token));
    args.ctx = ctx;
    args.name = name != nullptr ? name : loc_strdup("");
    guard.p = nullptr;
    context_lock(ctx);
    cache_enter<get_symbol_transaction>(c, &args);
}

void channel_close_listener(Channel* c) {
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (ctx->exited)
            continue;
        if (diag_ext(ctx)->test_channel == c || (ctx->creator != nullptr && diag_ext(ctx->creator)->test_channel == c))
            terminate_debug_context(ctx);
    }
    for (LINK* l = context_root.next; l != &context_root; l = l->next) {
        Context* ctx = ctxl2ctxp(l);
        if (diag_ext(ctx)->test_channel == c)
            diag_ext(ctx)->test_channel = nullptr;
    }
}

// The agent's own load bias: the first object dl_iterate_phdr reports is
// the program itself.
uint64_t own_load_bias() {
    uint64_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            *static_cast<uint64_t*>(data) = info->dlpi_addr;
            return 1;
        },
        &bias);
    return bias;
}

// The agent's executable, resolved once: the test process runs that file.
const char* own_path() {
    static char* path = canonicalize_file_name("/proc/self/exe");
    return path;
}

// An address of the agent's own image as the test process has it: the
// link-time address mapped through that process's memory map. Both processes
// are position-independent and randomised, so the agent's own address does
// not hold there. 0 when it cannot be mapped.
uint64_t map_own_address(Context* ctx, const void* own) {
    if (own == nullptr || own_path() == nullptr)
        return 0;
    const uint64_t link_addr = reinterpret_cast<uint64_t>(own) - own_load_bias();
    uint64_t addr = 0;
    trap_run([&] {
        ElfFile* file = elf_open(own_path());
        if (file == nullptr)
            return;
        addr = elf_map_to_run_time_address(ctx, file, nullptr, link_addr);
    });
    return addr;
}

// What the child does between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_test_child(const char* path) {
    if (syscall(SYS_close_range, 3u, ~0u, 0u) < 0)
        _exit(1);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
        _exit(1);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) < 0)
        _exit(1);
    execl(path, path, "-t", static_cast<char*>(nullptr));
    _exit(1);
}

} // namespace

int run_test_process(ContextAttachCallBack done, void* client_data) {
    const char* path = own_path();
    if (path == nullptr)
        return -1;
    const int pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        run_test_child(path);
    if (context_attach(pid, done, client_data, CONTEXT_ATTACH_SELF) == 0)
        return 0;
    const int error = errno;
    // Traced and stopped at its exec, nobody would ever end it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    errno = error;
    return -1;
}

int find_test_symbol(Context* ctx, const char* name, uint64_t* addr, int* sym_class) {
    *addr = 0;
    if (ctx == nullptr || !is_test_process(ctx) || std::strncmp(name, kTestPrefix, sizeof(kTestPrefix) - 1) != 0) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    const void* own = nullptr;
    if (std::strcmp(name, "vyr_test_array") == 0) {
        *sym_class = SYM_CLASS_REFERENCE;
        own = &vyr_test_array;
    } else if (std::strcmp(name, "vyr_test_char") == 0) {
        *sym_class = SYM_CLASS_REFERENCE;
        own = &vyr_test_char;
    } else {
        *sym_class = SYM_CLASS_FUNCTION;
        static const struct {
            const char* name;
            const void* addr;
        } funcs[] = {{"vyr_test_func0", reinterpret_cast<const void*>(&vyr_test_func0)},
                     {"vyr_test_func1", reinterpret_cast<const void*>(&vyr_test_func1)},
                     {"vyr_test_func2", reinterpret_cast<const void*>(&vyr_test_func2)},
                     {"vyr_test_func3", reinterpret_cast<const void*>(&vyr_test_func3)}};
        for (const auto& f : funcs)
            if (std::strcmp(name, f.name) == 0)
                own = f.addr;
    }
    if (own != nullptr)
        *addr = map_own_address(process != nullptr ? process : ctx, own);
    if (*addr == 0) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    return 0;
}

bool is_test_process(Context* ctx) {
    if (ext_offset < 0 || ctx == nullptr)
        return false;
    Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    if (process == nullptr)
        process = ctx;
    return diag_ext(process)->test_flag != 0;
}

void test_process_done(Context* ctx) {
    if (ext_offset < 0 || ctx == nullptr)
        return;
    Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    if (process == nullptr)
        process = ctx;
    diag_ext(process)->test_flag = 0;
    if (!ctx->exited)
        send_context_changed_event(ctx);
}

void ini_diagnostics_service(Protocol* proto) {
    add_command_handler(proto, kDiagnostics, "echo", command_echo);
    add_command_handler(proto, kDiagnostics, "echoFP", command_echo_fp);
    add_command_handler(proto, kDiagnostics, "echoINT", command_echo_int);
    add_command_handler(proto, kDiagnostics, "echoERR", command_echo_err);
    add_command_handler(proto, kDiagnostics, "getTestList", command_get_test_list);
    add_command_handler(proto, kDiagnostics, "runTest", command_run_test);
    add_command_handler(proto, kDiagnostics, "cancelTest", command_cancel_test);
    add_command_handler(proto, kDiagnostics, "getSymbol", command_get_symbol);
    add_command_handler(proto, kDiagnostics, "createTestStreams", command_create_test_streams);
    add_command_handler(proto, kDiagnostics, "disposeTestStream", command_dispose_test_stream);
    ext_offset = context_extension_of<DiagnosticsExtension>();
    add_channel_close_listener(channel_close_listener);
}
