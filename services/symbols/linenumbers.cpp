/*
 * Serves the two LineNumbers commands and converts code areas to and from JSON. A command handler
 * parses its message into a MapArgs and enters a cache transaction with map_client, which queries
 * the multiplexer; add_code_area gathers the areas in a file-level array, and map_client then
 * writes the reply. A run that meets a cache miss raises before any output, and map_client later
 * runs again from the top with the same arguments. The array is shared by both commands, so it has
 * to be emptied at the start of each run.
 */
#include "services/symbols/linenumbers.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/symbols/linenumbers_mux.h"

namespace {

inline constexpr char kLineNumbers[] = "LineNumbers";

// Areas of the running command; emptied by each command, never shrunk.
CodeArea* code_area_buf = nullptr;
int code_area_cnt = 0;
int code_area_max = 0;

// Has to stay trivially copyable, as the assertion below demands; that is why the file name is a
// raw pointer freed by hand and not an owning string.
struct MapArgs {
    char token[256];
    char id[256];
    uint64_t start; // mapToSource
    uint64_t end;
    char* file; // mapToMemory (heap), freed after the final run
    int line;
    int column;
    // Picks the query in map_client: 1 for line_to_address, 0 for address_to_line, where file
    // stays null.
    int to_memory;
};
static_assert(std::is_trivially_copyable_v<MapArgs>);

// Whether the channel's peer is one that takes no "NStmtAddr".
bool peer_refuses_next_stmt(Channel* c) {
    if (c == nullptr || c->peer_service_list == nullptr)
        return false;
    // The list may hold the two names in either order, so the answer waits for the end of the
    // loop. A peer with "RunControl" alone is refused the member; one with both, or with neither,
    // gets it.
    bool run_control = false;
    bool proxy_v2 = false;
    for (int i = 0; i < c->peer_service_cnt; i++) {
        const char* s = c->peer_service_list[i];
        if (s == nullptr)
            continue;
        if (std::strcmp(s, "RunControl") == 0)
            run_control = true;
        if (std::strcmp(s, "SymbolsProxyV2") == 0)
            proxy_v2 = true;
    }
    return run_control && !proxy_v2;
}

// Starts with a comma, so it works only after a first member; write_code_area provides that by
// writing "SAddr" without a condition.
void member(OutputStream* out, const char* name) {
    write_stream(out, ',');
    json_write_string(out, name);
    write_stream(out, ':');
}

// Called by json_read_struct with a member's name while its value is still unread. Each branch has
// to consume exactly that one value, or the parser would lose its place; hence the skip for
// unknown names.
void read_area_member(InputStream* inp, const char* name, void* arg) {
    auto* a = static_cast<CodeArea*>(arg);
    if (std::strcmp(name, "SLine") == 0)
        a->start_line = static_cast<int>(json_read_long(inp));
    else if (std::strcmp(name, "SCol") == 0)
        a->start_column = static_cast<int>(json_read_long(inp));
    else if (std::strcmp(name, "ELine") == 0)
        a->end_line = static_cast<int>(json_read_long(inp));
    else if (std::strcmp(name, "ECol") == 0)
        a->end_column = static_cast<int>(json_read_long(inp));
    else if (std::strcmp(name, "ISA") == 0)
        a->isa = static_cast<int>(json_read_long(inp));
    else if (std::strcmp(name, "OpIndex") == 0)
        a->op_index = static_cast<int>(json_read_long(inp));
    else if (std::strcmp(name, "Discriminator") == 0)
        a->discriminator = static_cast<int>(json_read_long(inp));
    else if (std::strcmp(name, "SAddr") == 0)
        a->start_address = json_read_uint64(inp);
    else if (std::strcmp(name, "EAddr") == 0)
        a->end_address = json_read_uint64(inp);
    else if (std::strcmp(name, "NAddr") == 0)
        a->next_address = json_read_uint64(inp);
    else if (std::strcmp(name, "NStmtAddr") == 0)
        a->next_stmt_address = json_read_uint64(inp);
    else if (std::strcmp(name, "File") == 0) {
        // A repeated member would leak the earlier text without this. The pointer is cleared
        // before the read because the read can raise, which would leave the caller with a freed
        // pointer.
        loc_free(a->file);
        a->file = nullptr;
        a->file = json_read_alloc_string(inp);
    } else if (std::strcmp(name, "Dir") == 0) {
        loc_free(a->directory);
        a->directory = nullptr;
        a->directory = json_read_alloc_string(inp);
    } else if (std::strcmp(name, "IsStmt") == 0)
        a->is_statement = json_read_boolean(inp);
    else if (std::strcmp(name, "BasicBlock") == 0)
        a->basic_block = json_read_boolean(inp);
    else if (std::strcmp(name, "PrologueEnd") == 0)
        a->prologue_end = json_read_boolean(inp);
    else if (std::strcmp(name, "EpilogueBegin") == 0)
        a->epilogue_begin = json_read_boolean(inp);
    else
        json_skip_object(inp);
}

void map_client(MapArgs* args) {
    // Without this, a run repeated after a cache miss would report the areas of the broken-off run
    // a second time.
    code_area_cnt = 0;
    int error = 0;
    Context* ctx = id2ctx(args->id);
    if (ctx == nullptr) {
        // Errors found here are not raised; they travel to the client in the reply.
        error = ERR_INV_CONTEXT;
    } else if (ctx->exited) {
        error = ERR_ALREADY_EXITED;
    } else {
        // The query is made for the context that represents ctx in its symbols group, not for ctx
        // itself.
        Context* group = context_get_group(ctx, CONTEXT_GROUP_SYMBOLS);
        // A reader's walk may raise from the callback (too many areas).
        error = trap_run([&] {
            const int rc = args->to_memory
                               ? line_to_address(group, args->file, args->line, args->column, add_code_area, nullptr)
                               : address_to_line(group, args->start, args->end, add_code_area, nullptr);
            if (rc < 0)
                exception(errno != 0 ? errno : ERR_OTHER);
        });
    }
    // Only a miss leaves the function, so that the run can be repeated. It has to do so here,
    // before anything is written and while the file name is still allocated.
    if (error != 0 && get_error_code(error) == ERR_CACHE_MISS)
        exception(error);
    cache_exit();
    Channel* c = cache_channel();
    // The channel may have closed while the transaction waited for data. The reply is then
    // dropped, but the file name below is still freed.
    if (c != nullptr && !is_channel_closed(c)) {
        protocol_begin_reply(&c->out, args->token);
        write_errno(&c->out, error);
        // Areas collected before an error are sent along with that error; null stands for an empty
        // list.
        if (code_area_cnt == 0) {
            write_stringz(&c->out, "null");
        } else {
            write_stream(&c->out, '[');
            for (int i = 0; i < code_area_cnt; i++) {
                if (i > 0)
                    write_stream(&c->out, ',');
                // The previous area is passed so that a run of areas sharing one stored file name
                // carries it only once.
                write_code_area(&c->out, &code_area_buf[i], i > 0 ? &code_area_buf[i - 1] : nullptr);
            }
            write_stream(&c->out, ']');
            write_stream(&c->out, 0);
        }
        write_stream(&c->out, MARKER_EOM);
    }
    loc_free(args->file);
}

void copy_token(char* dst, const char* token) {
    // strncpy writes no terminator when the token has 255 or more characters, so the last byte is
    // set by hand; such a token is cut to 255.
    std::strncpy(dst, token, 255);
    dst[255] = 0;
}

// The terminator after each argument is checked as it is read, so a malformed message raises
// before the transaction is entered.
void command_map_to_source(const char* token, Channel* c) {
    MapArgs args{};
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    args.start = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    args.end = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    copy_token(args.token, token);
    cache_enter<map_client>(c, &args);
}

void command_map_to_memory(const char* token, Channel* c) {
    MapArgs args{};
    args.to_memory = 1;
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    // A malformed rest of the message must not leak the name.
    std::unique_ptr<char, void (*)(char*)> file(json_read_alloc_string(&c->inp), [](char* p) { loc_free(p); });
    json_test_char(&c->inp, 0);
    args.line = static_cast<int>(json_read_long(&c->inp));
    json_test_char(&c->inp, 0);
    args.column = static_cast<int>(json_read_long(&c->inp));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    copy_token(args.token, token);
    // From here the transaction frees it when it has replied.
    args.file = file.release();
    cache_enter<map_client>(c, &args);
}

} // namespace

// Fields that are zero are mostly left out, and read_code_area gives them back as zero because it
// clears the area first. A left-out "File" or "Dir" reads back as null, so a receiver has to carry
// over the text of the area before.
void write_code_area(OutputStream* out, const CodeArea* area, const CodeArea* prev) {
    write_stream(out, '{');
    json_write_string(out, "SAddr");
    write_stream(out, ':');
    json_write_uint64(out, area->start_address);
    if (area->start_line > 0) {
        member(out, "SLine");
        json_write_ulong(out, static_cast<unsigned>(area->start_line));
        if (area->start_column > 0) {
            member(out, "SCol");
            json_write_ulong(out, static_cast<unsigned>(area->start_column));
        }
    }
    if (area->end_address != 0) {
        member(out, "EAddr");
        json_write_uint64(out, area->end_address);
    }
    if (area->end_line > 0) {
        member(out, "ELine");
        json_write_ulong(out, static_cast<unsigned>(area->end_line));
        if (area->end_column > 0) {
            member(out, "ECol");
            json_write_ulong(out, static_cast<unsigned>(area->end_column));
        }
    }
    if (area->next_address != 0) {
        member(out, "NAddr");
        json_write_uint64(out, area->next_address);
    }
    // Pointers are compared, not texts: equal names stored in two places are just written again.
    if (area->file != nullptr && (prev == nullptr || prev->file != area->file)) {
        member(out, "File");
        json_write_string(out, area->file);
    }
    if (area->directory != nullptr && (prev == nullptr || prev->directory != area->directory)) {
        member(out, "Dir");
        json_write_string(out, area->directory);
    }
    if (area->isa > 0) {
        member(out, "ISA");
        json_write_long(out, area->isa);
    }
    const struct {
        const char* name;
        int set;
    } flags[] = {{"IsStmt", area->is_statement},
                 {"BasicBlock", area->basic_block},
                 {"PrologueEnd", area->prologue_end},
                 {"EpilogueBegin", area->epilogue_begin}};
    for (const auto& f : flags) {
        if (!f.set)
            continue;
        member(out, f.name);
        json_write_boolean(out, 1);
    }
    if (area->op_index != 0) {
        member(out, "OpIndex");
        json_write_long(out, area->op_index);
    }
    if (area->discriminator != 0) {
        member(out, "Discriminator");
        json_write_long(out, area->discriminator);
    }
    if (area->next_stmt_address != 0 && !peer_refuses_next_stmt(cache_channel())) {
        member(out, "NStmtAddr");
        json_write_uint64(out, area->next_stmt_address);
    }
    write_stream(out, '}');
}

int read_code_area(InputStream* inp, CodeArea* area) {
    // More than a default: read_area_member frees the old text pointers, so they must be null
    // before the first member arrives. Texts the area held earlier are not freed here.
    std::memset(area, 0, sizeof(*area));
    return json_read_struct(inp, read_area_member, area);
}

// The copy is shallow. The file and directory texts still belong to the reader and have to live
// until the reply is written.
void add_code_area(CodeArea* area, void*) {
    if (code_area_cnt >= kCodeAreaMax)
        exception(ERR_BUFFER_OVERFLOW);
    if (code_area_cnt >= code_area_max) {
        // Doubling from 16 reaches 4096 after eight steps, exactly kCodeAreaMax, so the array
        // never grows past the limit tested above.
        code_area_max = code_area_max == 0 ? 16 : code_area_max * 2;
        code_area_buf = static_cast<CodeArea*>(loc_realloc(code_area_buf, sizeof(CodeArea) * code_area_max));
    }
    code_area_buf[code_area_cnt++] = *area;
}

void ini_line_numbers_service(Protocol* proto) {
    static bool readers_ready = false;
    // The readers are registered once for the whole process, while the commands are added per
    // protocol. A second registration would query each reader twice and double the areas.
    if (!readers_ready) {
        readers_ready = true;
        ini_line_numbers_lib();
    }
    add_command_handler(proto, kLineNumbers, "mapToSource", command_map_to_source);
    add_command_handler(proto, kLineNumbers, "mapToMemory", command_map_to_memory);
}
