// The Disassembly service: the real agent over TCP on 127.0.0.1 attached to
// the disasm debuggee (capabilities, errors, opcode bytes against
// /proc/<pid>/mem, requested ISAs), and the service in-process on a channel of
// its own, with a symbol and line table standing in for the readers, for the
// widening of the start to a function or source line and the skip of an
// unmapped first page.
#include "services/disassembly/disassembly.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "linux/context_linux.h"
#include "services/context.h"
#include "services/runctrl.h"
#include "services/symbols/linenumbers_mux.h"
#include "services/symbols/symbols_mux.h"
#include "tests/services/target_wire.h"
#include "tests/support/command_output.h"
#include "tests/support/engine.h"
#include "tests/support/pair_channel.h"
#include "tests/support/symbol_test_reader.h"

using namespace std::string_literals;

namespace {

using namespace target_test;

// One instruction object of a reply.
struct Insn {
    uint64_t addr;
    uint64_t size;
    std::string text;
    std::optional<std::string> opcode; // the JSON value of "OpcodeValue"
};

// The objects of an array of instruction objects; member order is checked by
// the pattern itself.
std::vector<Insn> parse_listing(const std::string& json, bool* well_formed) {
    static const std::regex kObject(
        R"re(\{"Address":(\d+),"Size":(\d+),"Instruction":\[\{"Type":"String","Text":"([^"]*)"\}\](,"OpcodeValue":("[^"]*"))?\})re");
    std::vector<Insn> out;
    std::string rebuilt = "[";
    for (auto it = std::sregex_iterator(json.begin(), json.end(), kObject); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        Insn i{std::stoull(m[1]), std::stoull(m[2]), m[3], std::nullopt};
        if (m[5].matched)
            i.opcode = m[5];
        if (out.size() > 0)
            rebuilt += ",";
        rebuilt += m[0];
        out.push_back(i);
    }
    *well_formed = rebuilt + "]" == json;
    return out;
}

std::vector<Insn> listing_of(const std::string& json) {
    bool ok = false;
    std::vector<Insn> v = parse_listing(json, &ok);
    EXPECT_TRUE(ok) << json;
    return v;
}

// Each instruction follows the one before without a gap.
void expect_contiguous(const std::vector<Insn>& v) {
    for (size_t i = 1; i < v.size(); i++) EXPECT_EQ(v[i].addr, v[i - 1].addr + v[i - 1].size) << i;
}

std::string params(const std::string& members) { return "{" + members + "}"; }

// ---- the real agent ----

class DisassemblyWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(agent.port(), 0);
        dbg.emplace(VYR_DEBUGGEE_DISASM);
        mix = dbg->value("mix");
        code_page = dbg->value("code_page");
        ASSERT_NE(dbg->value("go"), 0u);
        w.emplace(agent.port());
        ASSERT_TRUE(w->ok);
        ASSERT_EQ(w->cmd("Processes", "attach", {jstr(dbg->id())}), Message{""});
    }
    Message disassemble(uint64_t addr, uint64_t size, const std::string& p = "{}", const std::string& id = "") {
        return w->cmd("Disassembly", "disassemble", {jstr(id.empty() ? dbg->id() : id), hex(addr), hex(size), p});
    }

    std::optional<Debuggee> dbg;
    Agent agent;
    std::optional<Wire> w;
    uint64_t mix = 0;
    uint64_t code_page = 0;
};

TEST_F(DisassemblyWire, CapabilitiesListTheIsasOfTheCpuGroup) {
    EXPECT_EQ(w->cmd("Disassembly", "getCapabilities", {jstr(dbg->id())}),
              (Message{"", "[{\"ISA\":\"386\"},{\"ISA\":\"X86_64\"}]"}));
    EXPECT_EQ(w->cmd("Disassembly", "getCapabilities", {jstr(dbg->thread_id())}),
              (Message{"", "[{\"ISA\":\"386\"},{\"ISA\":\"X86_64\"}]"}));
    const Message unknown = w->cmd("Disassembly", "getCapabilities", {jstr("P999999")});
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_NE(unknown[0].find("\"Code\":16"), std::string::npos) << unknown[0];
    EXPECT_EQ(unknown[1], "[]");
}

TEST_F(DisassemblyWire, AnUnknownContextGivesCode16AndNull) {
    const Message r = disassemble(mix, 16, "{}", "P999999");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":16"), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "null");
}

TEST_F(DisassemblyWire, OpcodeValuesAreTheBytesInTheProcessMemory) {
    // The start is the function's (once a reader knows it), else the address
    // rounded down to 16.
    const uint64_t from = mix + 5;
    const Message r = disassemble(from, 64, params("\"OpcodeValue\":true,\"Simplified\":true,\"Other\":[1,{}]"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    const std::vector<Insn> v = listing_of(r[1]);
    ASSERT_FALSE(v.empty());
    EXPECT_TRUE(v.front().addr == (from & ~uint64_t{15}) || v.front().addr == mix) << v.front().addr;
    // The listing reaches the end of the range, unless the source line that
    // holds the start ends sooner: then it stops at the line's end.
    const uint64_t end = v.back().addr + v.back().size;
    if (end < from + 64) {
        const Message lines =
            w->cmd("LineNumbers", "mapToSource", {jstr(dbg->id()), std::to_string(from), std::to_string(from + 1)});
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find("\"EAddr\":" + std::to_string(end)), std::string::npos) << lines[1];
    }
    EXPECT_LT(v.back().addr, from + 64);
    expect_contiguous(v);
    for (const Insn& i : v) {
        SCOPED_TRACE(i.text);
        ASSERT_TRUE(i.opcode);
        EXPECT_EQ(unb64(*i.opcode), dbg->mem(i.addr, i.size));
    }
    // Without the flag the member is absent.
    for (const Insn& i : listing_of(disassemble(from, 64)[1])) EXPECT_FALSE(i.opcode);
}

TEST_F(DisassemblyWire, TheRequestedIsaDecidesTheDecoding) {
    // The debuggee put 48 89 E5 C3 at the start of its code page.
    ASSERT_EQ(dbg->mem(code_page, 4), (std::vector<uint8_t>{0x48, 0x89, 0xe5, 0xc3}));
    std::vector<Insn> v = listing_of(disassemble(code_page, 3)[1]);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].text, "mov rbp,rsp");
    v = listing_of(disassemble(code_page, 3, params("\"ISA\":\"386\""))[1]);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].text, "dec eax");
    EXPECT_EQ(v[0].size, 1u);
    EXPECT_EQ(v[1].text, "mov ebp,esp");
    EXPECT_EQ(v[1].size, 2u);
    // An ISA no disassembler knows: one ".byte" per byte.
    v = listing_of(disassemble(code_page, 4, params("\"ISA\":\"Z80\""))[1]);
    ASSERT_EQ(v.size(), 4u);
    const char* const kBytes[] = {".byte 0x48", ".byte 0x89", ".byte 0xe5", ".byte 0xc3"};
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_EQ(v[i].text, kBytes[i]);
        EXPECT_EQ(v[i].size, 1u);
        EXPECT_EQ(v[i].addr, code_page + i);
    }
    // A size of 0 at the start lists nothing.
    EXPECT_EQ(disassemble(code_page, 0), (Message{"", "[]"}));
    // A thread lists the memory of its process.
    v = listing_of(disassemble(code_page, 3, "{}", dbg->thread_id())[1]);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].text, "mov rbp,rsp");
}

TEST_F(DisassemblyWire, ARunningProcessIsStoppedBeforeTheListing) {
    ASSERT_EQ(w->cmd("RunControl", "resume", {jstr(dbg->thread_id()), "0", "1"}), Message{""});
    // The first run waits for the stop and runs again: one reply, listed once.
    const std::vector<Insn> v = listing_of(disassemble(code_page, 3)[1]);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].text, "mov rbp,rsp");
    w->sync();
}

TEST_F(DisassemblyWire, UnreadableMemoryIsTheCommandsError) {
    // The page before the code page is unmapped and no symbol reaches over it.
    const Message r = disassemble(code_page - 0x800, 16);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0], "");
    EXPECT_EQ(r[1], "null");
}

TEST_F(DisassemblyWire, AHugeSizeListsOneMebibyteAtMost) {
    // From the code page to the end of the address space: the listing stops
    // after 1 MiB or where readable memory ends, without a huge allocation.
    const Message r = disassemble(code_page, ~uint64_t{0});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    const std::vector<Insn> v = listing_of(r[1]);
    ASSERT_FALSE(v.empty());
    expect_contiguous(v);
    EXPECT_EQ(v.front().addr, code_page);
    EXPECT_GE(v.back().addr + v.back().size, code_page + 2 * 4096);
    EXPECT_LT(v.back().addr, code_page + (1 << 20));
    EXPECT_LE(v.back().addr + v.back().size, code_page + (1 << 20) + 15);
}

// ---- in-process, with symbols and lines of the test's own ----

struct TableSymbol {
    std::string name;
    uint64_t addr;
    uint64_t size; // 0: unknown
};
std::vector<TableSymbol> table_symbols;
std::vector<std::pair<uint64_t, uint64_t>> table_lines;

int symbol_at(Context* ctx, int, uint64_t addr, Symbol** sym) {
    for (const TableSymbol& t : table_symbols) {
        if (addr < t.addr || (t.size != 0 && addr >= t.addr + t.size))
            continue;
        *sym = vyr_test::test_make_object(ctx, t.name.c_str(), SYM_CLASS_FUNCTION, t.addr, t.size);
        return 0;
    }
    errno = ERR_SYM_NOT_FOUND;
    return -1;
}

int lines_at(Context*, uint64_t start, uint64_t end, CodeAreaCallBack callback, void* args) {
    for (const auto& [from, to] : table_lines) {
        if (to <= start || from >= end)
            continue;
        CodeArea area{};
        area.start_address = from;
        area.end_address = to;
        area.next_address = to;
        area.start_line = 1;
        area.end_line = 2;
        callback(&area, args);
    }
    return 0;
}

// The size of a function of the debuggee's symbol table.
uint64_t nm_size(const char* file, const std::string& name) {
    const std::string out = vyr_test::command_output("nm -S "s + file);
    const std::regex line("[0-9a-f]+ ([0-9a-f]+) [Tt] " + name + "\n");
    std::smatch m;
    if (!std::regex_search(out, m, line))
        return 0;
    return std::stoull(m[1], nullptr, 16);
}

Protocol* service_protocol() {
    static Protocol* proto = nullptr;
    if (proto == nullptr) {
        test_ini_framework();
        proto = protocol_alloc();
        // The context extension is reserved before the engine makes contexts.
        ini_disassembly_service(proto);
        vyr_test::start_engine_once({.run_control = true, .memory_map = true, .stack_trace = true});
    }
    vyr_test::register_test_reader();
    vyr_test::test_reader_hooks().by_addr = symbol_at;
    vyr_test::test_reader_hooks().lines = lines_at;
    return proto;
}

class DisassemblyInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        Protocol* proto = service_protocol();
        dbg.emplace(VYR_DEBUGGEE_DISASM);
        mix = dbg->value("mix");
        code_page = dbg->value("code_page");
        ASSERT_NE(dbg->value("go"), 0u);
        mix_size = nm_size(VYR_DEBUGGEE_DISASM, "mix");
        ASSERT_GT(mix_size, 16u);
        table_symbols.clear();
        table_lines.clear();
        vyr_test::AttachResult r;
        ASSERT_EQ(context_attach(dbg->pid(), vyr_test::attach_done, &r, 0), 0);
        ASSERT_TRUE(vyr_test::run_until([&] { return r.done; }));
        ASSERT_EQ(r.error, 0);
        process = ContextRef(r.ctx);
        rc = raw_channel_create(proto);
        channel_start(rc.c);
        raw_peer_send(rc.peer, pair_frame_message({"E", "Locator", "Hello", "[]"}));
        pair_run_idle();
        raw_peer_take(rc.peer);
    }
    void TearDown() override {
        if (rc.c != nullptr) {
            if (!is_channel_closed(rc.c))
                channel_close(rc.c);
            raw_peer_close(rc.peer);
            pair_run_until([] { return pair_channels_alive() == 0; });
            raw_peer_free(rc.peer);
        }
        if (!process)
            return;
        Context* p = process.get();
        terminate_debug_context(p);
        vyr_test::run_until([&] { return p->exited != 0; });
    }

    // The error and result fields of the reply.
    Message disassemble(uint64_t addr, uint64_t size, const std::string& p = "{}") {
        const std::string token = std::to_string(++token_);
        raw_peer_send(rc.peer, pair_frame_message({"C", token, "Disassembly", "disassemble", jstr(dbg->id()),
                                                   std::to_string(addr), std::to_string(size), p}));
        std::string got;
        pair_run_until([&] {
            got += raw_peer_take(rc.peer);
            return got.size() >= 2 && got.compare(got.size() - 2, 2, "\3\1") == 0;
        });
        Message f = fields_of(got.substr(0, got.size() - 2));
        if (f.size() != 4 || f[0] != "R" || f[1] != token)
            return {};
        return Message(f.begin() + 2, f.end());
    }
    std::vector<Insn> listing(uint64_t addr, uint64_t size) {
        const Message r = disassemble(addr, size);
        EXPECT_EQ(r.size(), 2u);
        if (r.size() != 2)
            return {};
        EXPECT_EQ(r[0], "");
        return listing_of(r[1]);
    }

    std::optional<Debuggee> dbg;
    ContextRef process;
    RawChannel rc{};
    uint64_t mix = 0;
    uint64_t mix_size = 0;
    uint64_t code_page = 0;
    unsigned token_ = 0;
};

TEST_F(DisassemblyInProcess, AMidFunctionRequestListsTheWholeFunction) {
    table_symbols.push_back({"mix", mix, mix_size});
    const std::vector<Insn> v = listing(mix + 9, 0x1000);
    ASSERT_GT(v.size(), 4u);
    EXPECT_EQ(v.front().addr, mix);
    EXPECT_EQ(v.front().text, "push rbp");
    EXPECT_EQ(v.back().addr + v.back().size, mix + mix_size);
    EXPECT_EQ(v.back().text, "ret");
    expect_contiguous(v);

    // Size 0: nothing at the function's start, the instructions before the
    // address in the middle.
    EXPECT_TRUE(listing(mix, 0).empty());
    const uint64_t third = v[3].addr;
    const std::vector<Insn> before = listing(third, 0);
    ASSERT_EQ(before.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(before[i].addr, v[i].addr);
        EXPECT_EQ(before[i].text, v[i].text);
    }
}

TEST_F(DisassemblyInProcess, FarFromTheSymbolTheLineAreaOrSixteenByteRoundingGivesTheStart) {
    // A symbol 8 KiB before without size end: too far to give the start.
    table_symbols.push_back({"far", mix - 0x2000, 0x4000});
    std::vector<Insn> v = listing(mix + 0x13, 4);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.front().addr, (mix + 0x13) & ~uint64_t{15});

    // A source line area around the address: the listing covers it exactly.
    const uint64_t line_end = mix + 8;
    table_lines.push_back({mix - 0x40, line_end});
    table_lines.push_back({mix, line_end});
    v = listing(mix + 4, 0x100);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.front().addr, mix);
    EXPECT_GE(v.back().addr + v.back().size, line_end);
    EXPECT_LT(v.back().addr, line_end);

    // A symbol of unknown size takes the line area too.
    table_symbols.clear();
    table_symbols.push_back({"nosize", mix - 0x10, 0});
    v = listing(mix + 4, 0x100);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.front().addr, mix);
    // And without lines its own address.
    table_lines.clear();
    v = listing(mix + 4, 4);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.front().addr, mix - 0x10);
}

TEST_F(DisassemblyInProcess, AFunctionWhoseFirstPageIsUnmappedIsListedFromItsNextPage) {
    // The function starts 16 bytes before the code page, in the unmapped page.
    table_symbols.push_back({"split", code_page - 16, 0x100});
    const Message r = disassemble(code_page + 0x20, 0x10);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    const std::vector<Insn> v = listing_of(r[1]);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.front().addr, code_page);
    EXPECT_EQ(v.front().text, "mov rbp,rsp");
    EXPECT_EQ(v.back().addr + v.back().size, code_page + 0x30);
    expect_contiguous(v);
}

DisassembledInstruction* first_fn(const uint8_t*, uint64_t, uint64_t, const DisassemblyOptions*) { return nullptr; }
DisassembledInstruction* second_fn(const uint8_t*, uint64_t, uint64_t, const DisassemblyOptions*) { return nullptr; }

TEST(DisassemblyTable, EntriesAreReplacedByExactNameAndAppendedInOrder) {
    service_protocol();
    Context* ctx = create_context("PTABLE");
    context_lock(ctx);
    char name[8] = "A";
    add_disassembler(ctx, name, first_fn);
    // The table keeps its own copy of the name.
    name[0] = 'B';
    add_disassembler(ctx, "a", second_fn);
    EXPECT_EQ(find_disassembler(ctx, "A"), first_fn);
    EXPECT_EQ(find_disassembler(ctx, "a"), second_fn);
    add_disassembler(ctx, "A", second_fn);
    EXPECT_EQ(find_disassembler(ctx, "A"), second_fn);
    EXPECT_EQ(disassembler_count(ctx), 2u);
    // Past the first 8 entries the table grows.
    for (int i = 0; i < 20; i++) add_disassembler(ctx, ("ISA" + std::to_string(i)).c_str(), first_fn);
    EXPECT_EQ(disassembler_count(ctx), 22u);
    EXPECT_STREQ(disassembler_isa(ctx, 0), "A");
    EXPECT_STREQ(disassembler_isa(ctx, 1), "a");
    EXPECT_STREQ(disassembler_isa(ctx, 21), "ISA19");
    EXPECT_EQ(disassembler_isa(ctx, 22), nullptr);
    EXPECT_EQ(find_disassembler(ctx, "B"), nullptr);
    EXPECT_EQ(find_disassembler(ctx, nullptr), nullptr);
    // Disposal frees the names and the array (the leak checker of the
    // sanitizer build sees it).
    context_unlock(ctx);
    pair_run_idle();
}

} // namespace
