// The Disassembly service: disassembler tables in a context extension, and
// the listing of a memory range collected before the reply is written.
#include "services/disassembly/disassembly.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "services/context_backend.h"
#include "services/cache.h"
#include "services/context.h"
#include "services/disassembly/disassembly_symbols.h"
#include "services/memorymap.h"
#include "services/runctrl.h"

namespace {

// Answers two client commands: one names the disassemblers registered for a context's CPU group,
// the other decodes a stretch of its memory into a JSON array. Each command handler parses its
// arguments into a plain struct and hands it to a client function through cache_enter. The client
// may run again from the top after a cache miss, so it works from that struct alone and writes to
// the channel only after cache_exit. A listing picks a start address, measures the range, reads
// memory around unreadable parts and then decodes. The per-context tables exist only once
// ini_disassembly_service has reserved their extension.
inline constexpr char kDisassembly[] = "Disassembly";

// A symbol starting at most this far before the address gives the start.
constexpr uint64_t kSymbolReach = 0xfff;
// A request lists at most this many bytes: the client's size never reaches
// the allocator unbounded.
constexpr uint64_t kMaxListing = 1 << 20;
// The read covers the last instruction when the ISA gives no maximum size.
constexpr unsigned kDefaultMaxInstruction = 8;

// The name is the key: add_disassembler keeps it unique within a table. A null function is a valid
// entry, and the listing then shows data directives instead of instructions.
struct DisassemblerEntry {
    char* isa;               // heap copy
    DisassemblerFunction fn; // may be null
};

// The per-context table, an extension of every context.
struct DisassemblyExtension {
    // Slots from count up to max are allocated but not initialized, so loops must stop at count.
    DisassemblerEntry* entries; // heap array, grows by 8
    unsigned count;
    unsigned max;
};
static_assert(sizeof(DisassemblyExtension) == 16);
static_assert(context_extension_ok<DisassemblyExtension>);

// Stays negative until ini_disassembly_service reserves the space. The public functions test it,
// because ext_of does not.
long extension_offset = -1;

DisassemblyExtension* ext_of(Context* ctx) { return context_ext<DisassemblyExtension>(ctx, extension_offset); }

// The names are freed before the array that holds their pointers. The reset to an empty table
// leaves no dangling pointers in the extension.
void event_context_disposed(Context* ctx, void*) {
    DisassemblyExtension* ext = ext_of(ctx);
    for (unsigned i = 0; i < ext->count; i++) loc_free(ext->entries[i].isa);
    loc_free(ext->entries);
    *ext = DisassemblyExtension{};
}

// The byte-array stream that collects a reply's array, freed on every path
// (a cache miss raises through the listing).
class CollectedOutput {
public:
    CollectedOutput() { out_ = create_byte_array_output_stream(&buf_); }
    // The stream is created on the address of buf_ and the destructor releases its contents, so a
    // copy would share and release the same storage.
    CollectedOutput(const CollectedOutput&) = delete;
    CollectedOutput& operator=(const CollectedOutput&) = delete;
    // With null for both results the call drops the collected bytes instead of handing them over.
    // It runs after copy_to as well as on paths that never copied.
    ~CollectedOutput() { get_byte_array_output_stream_data(&buf_, nullptr, nullptr); }
    OutputStream* out() const { return out_; }
    // Writes the bytes collected so far to `dst`.
    void copy_to(OutputStream* dst) {
        // Takes the block out of the stream, which makes this function responsible for freeing it.
        char* data = nullptr;
        size_t size = 0;
        get_byte_array_output_stream_data(&buf_, &data, &size);
        write_block_stream(dst, data, size);
        loc_free(data);
    }

private:
    ByteArrayOutputStream buf_;
    OutputStream* out_;
};

// Every reply starts with the same head.

int context_error(Context* ctx) {
    if (ctx == nullptr)
        return ERR_INV_CONTEXT;
    if (ctx->exited)
        return ERR_ALREADY_EXITED;
    return 0;
}

// ---- getCapabilities ----

struct CapabilitiesArgs {
    char token[256];
    char id[256];
};

// All context lookups come before cache_exit and all output after it, so a repeated run cannot
// send half a reply twice.
void capabilities_client(CapabilitiesArgs* args) {
    Context* ctx = id2ctx(args->id);
    const int error = context_error(ctx);
    Context* cpu = error == 0 ? context_get_group(ctx, CONTEXT_GROUP_CPU) : nullptr;
    cache_exit();
    Channel* c = cache_channel();
    // The client may finish long after the command arrived, and by then the channel may be closed;
    // the reply is dropped.
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream* out = &c->out;
    protocol_begin_reply(out, args->token);
    write_errno(out, error);
    write_stream(out, '[');
    // On an error cpu is null, so the reply carries the error followed by an empty array, not null
    // as in disassemble_client.
    const unsigned n = cpu != nullptr ? disassembler_count(cpu) : 0;
    for (unsigned i = 0; i < n; i++) {
        if (i > 0)
            write_stream(out, ',');
        write_string(out, "{\"ISA\":");
        json_write_string(out, disassembler_isa(cpu, i));
        write_stream(out, '}');
    }
    write_stream(out, ']');
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

void command_get_capabilities(const char* token, Channel* c) {
    CapabilitiesArgs args{};
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    strlcpy(args.token, token, sizeof(args.token));
    cache_enter<capabilities_client>(c, &args);
}

// ---- disassemble ----

struct DisassembleArgs {
    char token[256];
    char id[256];
    uint64_t addr;
    uint64_t size;
    // When set, one disassembler, looked up by the client's name, serves the whole listing and the
    // ISA ranges of the target are not consulted while decoding.
    int has_isa;
    char isa[256];
    int simplified;
    int pseudo;
    int opcode_value;
};

// Called for a member of the options object. An unknown member still has to be consumed, or the
// parser would lose its place in the input. A negative result from json_read_string leaves has_isa
// at 0.
void read_params_member(InputStream* inp, const char* name, void* arg) {
    auto* a = static_cast<DisassembleArgs*>(arg);
    if (std::strcmp(name, "ISA") == 0)
        a->has_isa = json_read_string(inp, a->isa, sizeof(a->isa)) >= 0;
    else if (std::strcmp(name, "Simplified") == 0)
        a->simplified = json_read_boolean(inp);
    else if (std::strcmp(name, "Pseudo") == 0)
        a->pseudo = json_read_boolean(inp);
    else if (std::strcmp(name, "OpcodeValue") == 0)
        a->opcode_value = json_read_boolean(inp);
    else
        json_skip_object(inp);
}

// Unsigned overflow shows as a sum below the first operand: 0xffffffffffffff00 + 0x200 wraps to
// 0x100, so the result is UINT64_MAX.
uint64_t add_capped(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// The ISA information at an address; a range the readers leave open is cut
// at the nearest region boundary of the process's memory maps.
int get_isa(Context* ctx, uint64_t addr, IsaInfo* isa) {
    if (context_get_isa(ctx, addr, isa) < 0) {
        const int err = errno;
        *isa = IsaInfo{};
        errno = err;
        return -1;
    }
    if (isa->size != 0)
        return 0;
    MemoryRegionArray* client_map = nullptr;
    MemoryRegionArray* target_map = nullptr;
    Context* process = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    // Having no maps is not an error. The size stays 0, in_isa_range then rejects the address, and
    // the listing asks for the ISA again at the next instruction.
    if (process == nullptr || memory_map_get(process, &client_map, &target_map) < 0)
        return 0;
    // Finds the nearest region start or end strictly above addr. With regions 0x1000-0x3000 and
    // 0x5000-0x6000, addr 0x1800 gives end 0x3000 and size 0x1800, while addr 0x4000 in the gap
    // gives 0x5000. A region that reaches the top of the address space has an end that wraps to 0,
    // which the comparison ignores.
    uint64_t end = 0; // 0: the end of the address space
    for (MemoryRegionArray* map : {client_map, target_map}) {
        if (map == nullptr)
            continue;
        for (unsigned i = 0; i < map->region_cnt; i++) {
            const MemoryRegion& r = map->regions[i];
            const uint64_t bounds[2] = {r.addr, r.addr + r.size};
            for (uint64_t b : bounds)
                if (b > addr && (end == 0 || b < end))
                    end = b;
        }
    }
    isa->addr = addr;
    // In unsigned arithmetic 0 - addr is the distance to the top of the address space. For addr 0
    // it is 0, which would read as an open range, so the next step replaces it with the largest
    // size.
    isa->size = end != 0 ? end - addr : 0 - addr;
    if (isa->size == 0)
        isa->size = UINT64_MAX;
    return 0;
}

// A size of 0 means the range is unknown and holds nothing. An end that wraps, as with
// 0xfffffffffffff000 + 0x1000 = 0, means the range runs to the top of the address space.
bool in_isa_range(const IsaInfo& isa, uint64_t addr) {
    if (isa.size == 0 || addr < isa.addr)
        return false;
    const uint64_t end = isa.addr + isa.size;
    return end <= isa.addr || addr < end;
}

DisassemblerFunction lookup(Context* cpu, const IsaInfo& isa) {
    const char* name = isa.isa != nullptr ? isa.isa : isa.def;
    if (name == nullptr || cpu == nullptr)
        return nullptr;
    return find_disassembler(cpu, name);
}

// A data pseudo-instruction of the bytes at `addr`, as the alignment allows.
DisassembledInstruction* fallback(const uint8_t* code, uint64_t addr, uint64_t left, unsigned alignment) {
    // The result lives in static storage and is overwritten by the next call, so the caller must
    // write it out first. At least one byte must be left, since the last case reads code[0]
    // unchecked.
    static char text[32];
    static DisassembledInstruction di;
    // Takes the widest unit that the alignment, the address and the remaining bytes all permit.
    // With alignment 4, address 0x1002 and 6 bytes left it emits a .half, and the next call at
    // 0x1004 can emit a .word. An unknown alignment of 0 always gives .byte.
    if (alignment >= 4 && addr % 4 == 0 && left >= 4) {
        // The first byte is the lowest: 78 56 34 12 prints as 0x12345678. The top byte is widened
        // to unsigned before the shift, because a value of 0x80 or more would not fit a signed
        // int.
        const uint32_t v = code[0] | code[1] << 8 | code[2] << 16 | static_cast<uint32_t>(code[3]) << 24;
        std::snprintf(text, sizeof(text), ".word 0x%08x", v);
        di.size = 4;
    } else if (alignment >= 2 && addr % 2 == 0 && left >= 2) {
        std::snprintf(text, sizeof(text), ".half 0x%04x", code[0] | code[1] << 8);
        di.size = 2;
    } else {
        std::snprintf(text, sizeof(text), ".byte 0x%02x", code[0]);
        di.size = 1;
    }
    di.text = text;
    return &di;
}

// The caller guarantees that di->size bytes are present at `bytes`; the opcode output reads all of
// them.
void write_instruction(OutputStream* out, uint64_t addr, const DisassembledInstruction* di, const uint8_t* bytes,
                       bool opcode_value) {
    write_string(out, "{\"Address\":");
    json_write_uint64(out, addr);
    write_string(out, ",\"Size\":");
    json_write_uint64(out, di->size);
    write_string(out, ",\"Instruction\":[{\"Type\":\"String\",\"Text\":");
    json_write_string(out, di->text);
    write_string(out, "}]");
    if (opcode_value) {
        write_string(out, ",\"OpcodeValue\":");
        json_write_binary(out, bytes, static_cast<size_t>(di->size));
    }
    write_stream(out, '}');
}

// Where the listing starts, and how far it goes.
struct Listing {
    uint64_t start; // first address listed
    uint64_t t;     // bytes to cover
    // Usually larger than t, so that an instruction beginning just before the end of t can be
    // decoded whole. It can be smaller after a partly failed read, so the decoding loop checks
    // both.
    uint64_t l;     // bytes to read
    bool has_area;  // a code area (a function or a source line) holds the start
    uint64_t area_start;
    uint64_t area_end;
    IsaInfo isa;
};

// T and L from the start: the requested range's end, bounded by the listing
// limit, the ISA's longest instruction and the end of the address space, then
// cut at the end of the code area.
void measure(Listing* g, uint64_t req_end) {
    // A start at or beyond the requested end covers nothing.
    g->t = req_end > g->start ? req_end - g->start : 0;
    if (g->t > kMaxListing)
        g->t = kMaxListing;
    // For start 0x1000, requested end 0x1020 and no known maximum, t is 0x20 and l is 0x28.
    const unsigned max = g->isa.max_instruction_size != 0 ? g->isa.max_instruction_size : kDefaultMaxInstruction;
    g->l = g->t + max;
    // Keeps the read from wrapping past the top of the address space. Start 0 is excluded because
    // 0 - 0 would cut the read to nothing.
    if (g->start != 0 && g->l > 0 - g->start)
        g->l = 0 - g->start;
    // Code in an area ends with the area, so no extra tail is read: an area ending at 0x1010 in
    // the same example makes both lengths 0x10. The start is tested against the area because
    // list_instructions may have moved it outside, and the subtraction would then underflow.
    if (g->has_area && g->start >= g->area_start && g->start < g->area_end && g->area_end - g->start <= g->t) {
        g->t = g->area_end - g->start;
        g->l = g->t;
    }
}

// The start from the symbol or source line that holds the address.
void find_start(Context* ctx, uint64_t a, Listing* g, bool* has_start) {
    *has_start = false;
    DisassemblySymbol sym;
    bool lines = true;
    // A symbol above the address passes here too, but list_instructions accepts only a start at or
    // below the address.
    if (disassembly_find_symbol(ctx, a, &sym) == 0 && sym.has_address &&
        (a < sym.address || a - sym.address <= kSymbolReach)) {
        // A sized symbol settles the area and no line lookup follows. Without a size its address
        // is only provisional, and a source line area found below replaces it.
        if (sym.has_size) {
            g->has_area = true;
            g->area_start = sym.address;
            g->area_end = add_capped(sym.address, sym.size);
            g->start = sym.address;
            *has_start = true;
            lines = false;
        } else {
            g->start = sym.address;
            *has_start = true;
        }
    }
    uint64_t start = 0;
    uint64_t end = 0;
    if (lines && disassembly_find_line_area(ctx, a, &start, &end) == 0) {
        g->has_area = true;
        g->area_start = start;
        g->area_end = end;
        g->start = start;
        *has_start = true;
    }
}

// Lists the instructions into `out` as a JSON array; 0, or the error code.
int list_instructions(Context* ctx, const DisassembleArgs& a, OutputStream* out) {
    const uint64_t req_end = add_capped(a.addr, a.size);
    Listing g{};
    bool has_start = false;
    find_start(ctx, a.addr, &g, &has_start);
    // Beyond this choice the start is never above a.addr, which the unsigned subtraction in the
    // read loop relies on.
    if (has_start && g.start <= a.addr) {
        if (get_isa(ctx, g.start, &g.isa) < 0)
            return errno;
    } else {
        if (get_isa(ctx, a.addr, &g.isa) < 0)
            return errno;
        // Rounds the address down: 0x100b becomes 0x1000 with the default of 16, or 0x1008 with an
        // alignment of 4. The default also avoids a division by zero.
        const uint64_t align = g.isa.alignment != 0 ? g.isa.alignment : 16;
        g.start = a.addr - a.addr % align;
    }
    measure(&g, req_end);

    std::vector<uint8_t> buf;
    for (;;) {
        buf.assign(static_cast<size_t>(g.l), 0);
        if (g.l == 0 || context_read_mem(ctx, g.start, buf.data(), static_cast<size_t>(g.l)) == 0)
            break;
        // Saved at once, since the calls that follow may change errno.
        const int err = errno;
        MemoryErrorInfo info;
        if (context_get_mem_error_info(&info) < 0)
            return err;
        // The readable prefix contains the requested address, so the listing is shortened to it.
        // With start 0x1000 and address 0x1010, 0x20 valid bytes are enough and 0x10 are not.
        if (info.size_valid > a.addr - g.start) {
            g.l = info.size_valid;
            break;
        }
        // The failure lies before the requested address, so the listing restarts behind it: start
        // 0x1000, 4 valid and 8 bad bytes give 0x100c. If the bad range has no known extent or
        // covers the requested address, the read error is returned.
        const uint64_t bad_end = add_capped(g.start + info.size_valid, info.size_error);
        if (info.size_error == 0 || bad_end > a.addr)
            return err;
        g.start = bad_end;
        // The new start may lie in another ISA range, and both lengths depend on the start and on
        // the ISA.
        if (get_isa(ctx, g.start, &g.isa) < 0)
            return errno;
        measure(&g, req_end);
    }

    const DisassemblyOptions opts = {ctx, ctx->big_endian, a.simplified, a.pseudo};
    // Only the name matters to the lookup. Alignment and maximum instruction size stay those
    // reported for the target, and the lengths have already been measured with them.
    if (a.has_isa) {
        g.isa.addr = a.addr;
        g.isa.size = a.size;
        g.isa.isa = a.isa;
    }
    Context* cpu = context_get_group(ctx, CONTEXT_GROUP_CPU);
    DisassemblerFunction fn = nullptr;
    bool looked_up = false;
    write_stream(out, '[');
    // An instruction that begins before t is listed whole: with t 0x20, one of 5 bytes at offset
    // 0x1e is written and the loop ends at 0x23.
    for (uint64_t offset = 0; offset < g.l && offset < g.t;) {
        const uint64_t addr = g.start + offset;
        if (a.has_isa) {
            if (!looked_up)
                fn = lookup(cpu, g.isa);
            looked_up = true;
        } else if (!in_isa_range(g.isa, addr)) {
            // The array is unfinished at this point; disassemble_client discards it when it sees
            // the error.
            if (get_isa(ctx, addr, &g.isa) < 0)
                return errno;
            fn = lookup(cpu, g.isa);
            looked_up = true;
        } else if (!looked_up) {
            fn = lookup(cpu, g.isa);
            looked_up = true;
        }
        const uint8_t* code = buf.data() + offset;
        const uint64_t left = g.l - offset;
        DisassembledInstruction* di = fn != nullptr ? fn(code, addr, left, &opts) : nullptr;
        // An instruction must lie in the bytes read: anything else is data.
        if (di == nullptr || di->size == 0 || di->size > left)
            di = fallback(code, addr, left, g.isa.alignment);
        if (offset > 0)
            write_stream(out, ',');
        write_instruction(out, addr, di, code, a.opcode_value != 0);
        // The size is at least 1 and at most the bytes left, as the fallback replaced any other
        // result, so the loop advances and stays inside the buffer.
        offset += di->size;
    }
    write_stream(out, ']');
    return 0;
}

// The listing goes to a private buffer, so a failure halfway can still be answered with an error
// and null. The destructor of `collected` releases the buffer on the early return too.
void disassemble_client(DisassembleArgs* args) {
    Context* ctx = id2ctx(args->id);
    int error = context_error(ctx);
    CollectedOutput collected;
    if (error == 0) {
        check_all_stopped(ctx);
        error = list_instructions(ctx, *args, collected.out());
    }
    // A cache miss raises here and the listing runs again from the start.
    cache_exit();
    Channel* c = cache_channel();
    if (c == nullptr || is_channel_closed(c))
        return;
    OutputStream* out = &c->out;
    protocol_begin_reply(out, args->token);
    write_errno(out, error);
    if (error != 0)
        write_string(out, "null");
    else
        collected.copy_to(out);
    write_stream(out, 0);
    write_stream(out, MARKER_EOM);
}

// Consumes the whole message before cache_enter, because a repeated client run cannot read the
// input stream again.
void command_disassemble(const char* token, Channel* c) {
    DisassembleArgs args{};
    json_read_string(&c->inp, args.id, sizeof(args.id));
    json_test_char(&c->inp, 0);
    args.addr = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    args.size = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    json_read_struct(&c->inp, read_params_member, &args);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    strlcpy(args.token, token, sizeof(args.token));
    cache_enter<disassemble_client>(c, &args);
}

} // namespace

// Does nothing before the service is initialized, so registration must come later. Registering a
// known name replaces its function and keeps its position. The name is copied, so the caller's
// string need not outlive the call.
void add_disassembler(Context* ctx, const char* isa, DisassemblerFunction disassembler) {
    if (extension_offset < 0)
        return;
    DisassemblyExtension* ext = ext_of(ctx);
    for (unsigned i = 0; i < ext->count; i++) {
        if (std::strcmp(ext->entries[i].isa, isa) == 0) {
            ext->entries[i].fn = disassembler;
            return;
        }
    }
    // The ninth distinct name, for example, grows the array from 8 to 16 slots; pointers to
    // entries do not survive this.
    if (ext->count == ext->max) {
        ext->max += 8;
        ext->entries = static_cast<DisassemblerEntry*>(loc_realloc(ext->entries, sizeof(DisassemblerEntry) * ext->max));
    }
    ext->entries[ext->count++] = DisassemblerEntry{loc_strdup(isa), disassembler};
}

// The match is exact and case-sensitive. Null means either an unknown name or an entry registered
// without a function.
DisassemblerFunction find_disassembler(Context* ctx, const char* isa) {
    if (extension_offset < 0 || ctx == nullptr || isa == nullptr)
        return nullptr;
    DisassemblyExtension* ext = ext_of(ctx);
    for (unsigned i = 0; i < ext->count; i++)
        if (std::strcmp(ext->entries[i].isa, isa) == 0)
            return ext->entries[i].fn;
    return nullptr;
}

unsigned disassembler_count(Context* ctx) { return extension_offset < 0 ? 0 : ext_of(ctx)->count; }

// The bounds check also covers an uninitialized service, whose count is 0. The returned string
// still belongs to the table.
const char* disassembler_isa(Context* ctx, unsigned i) {
    if (i >= disassembler_count(ctx))
        return nullptr;
    return ext_of(ctx)->entries[i].isa;
}

void ini_disassembly_service(Protocol* proto) {
    // The listener and the extension are set up once even if several protocols are initialized,
    // while the command handlers are added for each protocol.
    if (extension_offset < 0) {
        static ContextEventListener listener = {nullptr, nullptr, nullptr, nullptr, nullptr, event_context_disposed};
        add_context_event_listener(&listener, nullptr);
        extension_offset = context_extension_of<DisassemblyExtension>();
    }
    add_command_handler(proto, kDisassembly, "getCapabilities", command_get_capabilities);
    add_command_handler(proto, kDisassembly, "disassemble", command_disassemble);
}
