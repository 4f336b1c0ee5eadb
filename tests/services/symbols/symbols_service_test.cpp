// The Symbols and LineNumbers services in the test process, over a raw
// channel, answered by a fake symbol reader and a fake line-number reader
// registered behind the agent's own: exact reply bytes of the symbol object,
// location commands, discriminants, frame information and code areas, the
// shapes of search results, and the JSON form of code areas in both
// directions with the "NStmtAddr" rule for the channel's peer.
#include "services/symbols/symbols.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/cache.h"
#include "services/loc_machine.h"
#include "services/symbols/linenumbers.h"
#include "services/symbols/linenumbers_mux.h"
#include "services/symbols/symbols_mux.h"
#include "tests/services/stack_debuggee.h"
#include "tests/support/pair_channel.h"

using namespace std::string_literals;

namespace {

// ---- the fake readers ----

struct Fake {
    // A null text means the symbol lacks that member: name_of and the related getters still
    // succeed and hand out null, and the reply leaves the member out. That is why a default Fake
    // yields little more than its ID.
    const char* name = nullptr;
    int sym_class = 0;
    int type_class = 0;
    const char* type = nullptr;
    const char* base = nullptr;
    const char* index = nullptr;
    const char* container = nullptr;
    // The size, length and lower bound each have their own flag because 0 is a legal value. With
    // the flag at 0 the getter fails with ERR_INV_CONTEXT, whatever the value next to it holds.
    int has_size = 0;
    uint64_t size = 0;
    int has_length = 0;
    uint64_t length = 0;
    int has_lower_bound = 0;
    int64_t lower_bound = 0;
    // This is the ID of the owning context. When it is null, the object carries neither OwnerID
    // nor UpdatePolicy.
    const char* owner = nullptr;
    int policy = 0;
    uint32_t flags = 0;
    SymbolProperties props{};
    // An empty list means that the symbol has no location, and location_of then fails.
    std::vector<StackTracingCommand> cmds;
    unsigned args_cnt = 0;
    // location_of passes out a pointer into this vector, so the entry in fakes must stay unchanged
    // until the reply has been built.
    std::vector<DiscriminantRange> discr;
    std::vector<std::string> children;
};

// The keys are bare IDs such as "arr", without the prefix that q() adds on the wire. Symbols whose
// getters run need an entry here; one that is only named in a reply, like "elem" or "cu", needs
// none.
std::map<std::string, Fake> fakes;
std::map<std::string, std::vector<std::string>> names; // name -> IDs found
std::vector<CodeArea> areas;                           // what address_to_line reports
// When nonzero, this is the errno that lines() fails with after it has delivered all the areas, so
// a test can get results and an error from the same call.
int line_error = 0;

// The head must stay the first member: of() and to_id() cast a Symbol pointer straight back to a
// FakeSymbol pointer.
struct FakeSymbol {
    Symbol head;
    const char* id;
};

SymbolReader fake_reader{};

// Does not look the ID up in fakes, so it can also make symbols for IDs without an entry, such as
// the "a[7]" of array_of.
Symbol* make(const std::string& id) {
    auto* s = static_cast<FakeSymbol*>(tmp_alloc_zero(sizeof(FakeSymbol)));
    s->head.reader = &fake_reader;
    s->head.magic = kSymbolMagic;
    s->id = tmp_strdup(id.c_str());
    return &s->head;
}

const Fake* of(Symbol* sym) {
    auto it = fakes.find(reinterpret_cast<FakeSymbol*>(sym)->id);
    return it != fakes.end() ? &it->second : nullptr;
}

int fail(int err) {
    errno = err;
    return -1;
}

// Holds the IDs that the last successful by_name found but has not handed out yet. For "three" it
// is {a, b, c}, then {b, c} once by_name has returned a; next() takes b and c and then fails,
// which ends the search.
std::vector<std::string> pending;

// A null name counts as not found instead of being passed to the map. The ID list of a known name
// must not be empty, as its first element is taken unconditionally.
int by_name(Context*, int, uint64_t, const char* name, Symbol** sym) {
    if (name == nullptr || names.count(name) == 0)
        return fail(ERR_SYM_NOT_FOUND);
    pending = names[name];
    *sym = make(pending.front());
    pending.erase(pending.begin());
    return 0;
}
// The scope is ignored, so findInScope gives the same matches as findByName. The tests check how
// the scope argument is handled on the way in, not real scoping.
int in_scope(Context* ctx, int frame, uint64_t ip, Symbol*, const char* name, Symbol** sym) {
    return by_name(ctx, frame, ip, name, sym);
}
int next(Symbol** sym) {
    if (pending.empty())
        return fail(ERR_SYM_NOT_FOUND);
    *sym = make(pending.front());
    pending.erase(pending.begin());
    return 0;
}
const char* to_id(const Symbol* sym) { return reinterpret_cast<const FakeSymbol*>(sym)->id; }
// This is the only place where an ID from the wire is checked against fakes. A test must therefore
// add an entry for an ID it sends, even an empty one like "scope".
int from_id(const char* id, Symbol** sym) {
    if (fakes.count(id) == 0)
        return fail(ERR_INV_CONTEXT);
    *sym = make(id);
    return 0;
}
int sym_class(Symbol* s, int* v) {
    *v = of(s)->sym_class;
    return 0;
}
int type_class(Symbol* s, int* v) {
    *v = of(s)->type_class;
    return 0;
}
// A missing relation is success with a null symbol, not an error; this is how a reader says that a
// symbol has, for instance, no base type.
int related(const char* id, Symbol** out) {
    *out = id != nullptr ? make(id) : nullptr;
    return 0;
}
int type_of(Symbol* s, Symbol** t) { return related(of(s)->type, t); }
int base_of(Symbol* s, Symbol** t) { return related(of(s)->base, t); }
int index_of(Symbol* s, Symbol** t) { return related(of(s)->index, t); }
int container_of(Symbol* s, Symbol** t) { return related(of(s)->container, t); }
int policy_of(Symbol* s, char** id, int* policy) {
    *id = const_cast<char*>(of(s)->owner);
    *policy = of(s)->policy;
    return 0;
}
int name_of(Symbol* s, const char** n) {
    *n = of(s)->name;
    return 0;
}
int size_of(Symbol* s, uint64_t* v) {
    if (!of(s)->has_size)
        return fail(ERR_INV_CONTEXT);
    *v = of(s)->size;
    return 0;
}
int length_of(Symbol* s, uint64_t* v) {
    if (!of(s)->has_length)
        return fail(ERR_INV_CONTEXT);
    *v = of(s)->length;
    return 0;
}
int lower_of(Symbol* s, int64_t* v) {
    if (!of(s)->has_lower_bound)
        return fail(ERR_INV_CONTEXT);
    *v = of(s)->lower_bound;
    return 0;
}
// The extra slot keeps the allocation from being zero bytes long for a symbol without children. It
// is never filled, and the count alone tells where the list ends.
int children_of(Symbol* s, Symbol*** list, int* count) {
    const Fake* f = of(s);
    *count = static_cast<int>(f->children.size());
    *list = static_cast<Symbol**>(tmp_alloc(sizeof(Symbol*) * (f->children.size() + 1)));
    for (size_t i = 0; i < f->children.size(); i++) (*list)[i] = make(f->children[i]);
    return 0;
}
int flags_of(Symbol* s, uint32_t* v) {
    *v = of(s)->flags;
    return 0;
}
int props_of(Symbol* s, SymbolProperties* p) {
    *p = of(s)->props;
    return 0;
}
// No fake symbol belongs to a stack frame, so locations have to be worked out without one.
int frame_of(Symbol*, Context** ctx, int* frame) {
    *ctx = nullptr;
    *frame = STACK_NO_FRAME;
    return 0;
}
int array_of(Symbol* s, uint64_t length, Symbol** out) {
    *out = make(std::string(to_id(s)) + "[" + std::to_string(length) + "]");
    return 0;
}
// The commands are copied into temporary memory, while the discriminants are lent from the Fake
// itself. The const_cast only satisfies the field's type.
int location_of(Symbol* s, LocationInfo** info) {
    const Fake* f = of(s);
    if (f->cmds.empty())
        return fail(ERR_INV_CONTEXT);
    auto* loc = static_cast<LocationInfo*>(tmp_alloc_zero(sizeof(LocationInfo)));
    loc->args_cnt = f->args_cnt;
    loc->value_cmds_cnt = static_cast<unsigned>(f->cmds.size());
    loc->value_cmds = static_cast<StackTracingCommand*>(tmp_alloc(sizeof(StackTracingCommand) * f->cmds.size()));
    std::memcpy(loc->value_cmds, f->cmds.data(), sizeof(StackTracingCommand) * f->cmds.size());
    loc->discr_cnt = static_cast<unsigned>(f->discr.size());
    loc->discr_lst = const_cast<DiscriminantRange*>(f->discr.data());
    *info = loc;
    return 0;
}

// Ignores the address range and reports each stored area. The callback gets the stored area
// itself, so areas that were copied from one another arrive with the same file and directory
// pointers.
int lines(Context*, uint64_t, uint64_t, CodeAreaCallBack callback, void* args) {
    for (CodeArea& a : areas) callback(&a, args);
    if (line_error != 0)
        return fail(line_error);
    return 0;
}
int no_lines(Context*, const char*, int, int, CodeAreaCallBack, void*) { return 0; }
LineNumbersReader fake_lines = {no_lines, lines, 0};

// The static local makes this run once per process: the readers are registered a single time and
// all tests share one protocol. SetUp must call it before it reads fake_reader.index for the ID
// prefix.
Protocol* service_protocol() {
    static Protocol* proto = [] {
        stack_test::ini();
        Protocol* p = protocol_alloc();
        ini_symbols_service(p);
        ini_line_numbers_service(p);
        fake_reader.find_symbol_by_name = by_name;
        fake_reader.find_symbol_in_scope = in_scope;
        fake_reader.find_next_symbol = next;
        fake_reader.symbol2id = to_id;
        fake_reader.id2symbol = from_id;
        fake_reader.get_symbol_class = sym_class;
        fake_reader.get_symbol_type = type_of;
        fake_reader.get_symbol_type_class = type_class;
        fake_reader.get_symbol_update_policy = policy_of;
        fake_reader.get_symbol_name = name_of;
        fake_reader.get_symbol_size = size_of;
        fake_reader.get_symbol_base_type = base_of;
        fake_reader.get_symbol_index_type = index_of;
        fake_reader.get_symbol_container = container_of;
        fake_reader.get_symbol_length = length_of;
        fake_reader.get_symbol_lower_bound = lower_of;
        fake_reader.get_symbol_children = children_of;
        fake_reader.get_symbol_flags = flags_of;
        fake_reader.get_symbol_props = props_of;
        fake_reader.get_symbol_frame = frame_of;
        fake_reader.get_array_symbol = array_of;
        fake_reader.get_location_info = location_of;
        // The function table is filled in before the reader is registered, so that nothing can
        // reach it half set up.
        add_symbols_reader(&fake_reader);
        add_line_numbers_reader(&fake_lines);
        return p;
    }();
    return proto;
}

// Fields other than the two given stay zero: no register, no value bytes, little-endian.
StackTracingCommand cmd(int c, int64_t num = 0) {
    StackTracingCommand x{};
    x.cmd = c;
    x.num = num;
    return x;
}

// ---- the fixture: a stopped debuggee and a raw channel ----

class SymbolsService : public ::testing::Test {
protected:
    // The maps are globals that outlive a test, so they are emptied here rather than in TearDown.
    // The debuggee must have stopped before its main thread is attached, and the channel comes
    // last because its tests use both.
    void SetUp() override {
        service_protocol();
        fakes.clear();
        names.clear();
        areas.clear();
        line_error = 0;
        ASSERT_TRUE(d_.wait_stopped());
        thread_ = stack_test::attach_main_thread(d_.pid());
        ASSERT_NE(thread_, nullptr);
        // IDs on the wire name the reader by its index: with index 2, "arr" becomes "@M2.arr".
        // Adding the index to '0' gives a digit only for 0 to 9.
        prefix_ = "@M" + std::string(1, char('0' + fake_reader.index)) + ".";
        open_channel("[]");
    }
    void TearDown() override { close_channel(); }
    // The Hello event carries the peer's service list, which the agent consults when it writes
    // code areas, so it has to be processed before the first command. The final take throws away
    // what the channel has sent by then; otherwise call() would see it in front of its reply.
    void open_channel(const std::string& services) {
        channel_ = raw_channel_create(service_protocol());
        channel_start(channel_.c);
        raw_peer_send(channel_.peer, pair_frame_message({"E", "Locator", "Hello", services}));
        pair_run_idle();
        raw_peer_take(channel_.peer);
    }
    // The order matters: both ends are closed, then the loop runs until no channel is alive, and
    // only then is the peer freed. Besides TearDown, the test of the peer's services uses this to
    // reconnect in the middle of a test.
    void close_channel() {
        if (!is_channel_closed(channel_.c))
            channel_close(channel_.c);
        raw_peer_close(channel_.peer);
        pair_run_until([] { return pair_channels_alive() == 0; });
        raw_peer_free(channel_.peer);
    }
    // The raw reply to one command.
    std::string call(const char* service, const char* name, std::initializer_list<std::string> args) {
        // Each field ends with a zero byte and the message ends with the bytes 3 and 1. The zeros
        // are appended as single characters, since a zero inside a plain C string would cut it
        // short. The token is always "1", which is what reply() expects back, so only one command
        // may be outstanding.
        std::string wire = "C"s + '\0' + "1" + '\0' + service + '\0' + name + '\0';
        for (const std::string& a : args) wire += a + '\0';
        wire += "\3\1";
        raw_peer_send(channel_.peer, wire);
        std::string got;
        // The reply may come in several pieces, so the bytes are gathered until they end with the
        // end-of-message mark. The outcome of the wait is not checked here; an incomplete reply
        // shows up as a mismatch in the caller.
        pair_run_until([&] {
            got += raw_peer_take(channel_.peer);
            return got.size() >= 2 && got.compare(got.size() - 2, 2, "\3\1") == 0;
        });
        return got;
    }
    // The first field is the error, empty on success. reply({"", "null"}) thus stands for R, 1, an
    // empty field and null, each closed by a zero byte, and then the end mark.
    static std::string reply(std::initializer_list<std::string> fields) {
        std::string s = "R"s + '\0' + "1" + '\0';
        for (const std::string& f : fields) s += f + '\0';
        return s + "\3\1";
    }
    // Gives the full ID as a JSON string, quotes included, so that it serves both as a command
    // argument and as part of the expected text.
    std::string q(const std::string& id) const { return "\"" + prefix_ + id + "\""; }
    std::string process() const { return "\"P" + std::to_string(d_.pid()) + "\""; }

    stack_test::Debuggee d_{VYR_DEBUGGEE_STACKER};
    Context* thread_ = nullptr;
    RawChannel channel_{};
    std::string prefix_;
};

TEST_F(SymbolsService, SymbolObjectMembersInOrder) {
    Fake arr;
    arr.name = "arr";
    arr.sym_class = SYM_CLASS_TYPE;
    arr.type_class = TYPE_CLASS_ARRAY;
    // The type is the symbol itself, as for any type symbol here, so TypeID repeats ID.
    arr.type = "arr";
    arr.base = "elem";
    arr.index = "idx";
    arr.container = "cu";
    arr.has_size = 1;
    arr.size = 12;
    arr.has_length = 1;
    arr.length = 3;
    // UpperBound has no field of its own; it is worked out from the other two: lower bound 1 +
    // length 3 - 1 = 3.
    arr.has_lower_bound = 1;
    arr.lower_bound = 1;
    arr.owner = "P1";
    arr.policy = 0;
    arr.flags = 0x10;
    // Only the first and last properties are nonzero, and only these two appear in the reply, as
    // BinaryScale 2 and LocalEntryOffset 4.
    arr.props = {2, 0, 0, 4};
    fakes["arr"] = arr;
    EXPECT_EQ(call("Symbols", "getContext", {q("arr")}),
              reply({"", "{\"ID\":" + q("arr") +
                             ",\"OwnerID\":\"P1\",\"UpdatePolicy\":0,\"Name\":\"arr\",\"TypeClass\":5,\"TypeID\":" +
                             q("arr") + ",\"BaseTypeID\":" + q("elem") + ",\"IndexTypeID\":" + q("idx") +
                             ",\"ContainerID\":" + q("cu") +
                             ",\"Size\":12,\"Length\":3,\"LowerBound\":1,\"UpperBound\":3,\"Flags\":16,"
                             "\"BinaryScale\":2,\"LocalEntryOffset\":4,\"Class\":4}"}));
}

TEST_F(SymbolsService, LocationMembersOfTheSymbolObject) {
    // The expected values are base64 of these bytes: 1, 2 alone gives "AQI=", and joined with 3, 4
    // it gives "AQIDBA==".
    static uint8_t one[] = {1, 2};
    static uint8_t two[] = {3, 4};
    auto piece = [](uint8_t* value) {
        StackTracingCommand c{};
        c.cmd = SFT_CMD_PIECE;
        // 16 bits match the two bytes of each array.
        c.bit_size = 16;
        c.value = value;
        return c;
    };
    StackTracingCommand huge = piece(one);
    // This is 536870911 whole bytes, about 512 MiB, while the value pointer has only two bytes
    // behind it. The size must be rejected before anything is copied, and the reply then simply
    // has no Value.
    huge.bit_size = 0xfffffff8u;
    struct Case {
        const char* name;
        int sym_class;
        int type_class;
        std::vector<StackTracingCommand> cmds;
        unsigned args;
        int has_length;
        std::string want;
    };
    const Case cases[] = {
        // A global: one stack value is its address, and no value is read.
        {"global", SYM_CLASS_REFERENCE, 0, {cmd(SFT_CMD_NUMBER, 4096)}, 0, 0, ",\"Address\":4096,\"Class\":2}"},
        {"three values", SYM_CLASS_REFERENCE, 0, {cmd(1, 1), cmd(1, 2), cmd(1, 3)}, 0, 0, ",\"Class\":2}"},
        {"two pieces", SYM_CLASS_REFERENCE, 0, {piece(one), piece(two)}, 0, 0, ",\"Value\":\"AQIDBA==\",\"Class\":2}"},
        {"constant", SYM_CLASS_VALUE, 0, {piece(one)}, 0, 0, ",\"Value\":\"AQI=\",\"Class\":1}"},
        {"member",
         SYM_CLASS_REFERENCE,
         0,
         {cmd(SFT_CMD_ARG), cmd(SFT_CMD_NUMBER, 8), cmd(SFT_CMD_ADD)},
         1,
         0,
         ",\"Offset\":8,\"Class\":2}"},
        {"member with a fourth command",
         SYM_CLASS_REFERENCE,
         0,
         {cmd(SFT_CMD_ARG), cmd(SFT_CMD_NUMBER, 8), cmd(SFT_CMD_ADD), cmd(SFT_CMD_RD_MEM, 8)},
         1,
         0,
         ",\"Class\":2}"},
        // Only array types have a length.
        {"composite type", SYM_CLASS_TYPE, TYPE_CLASS_COMPOSITE, {}, 0, 1, ",\"TypeClass\":6,\"Class\":4}"},
        // A piece size no real object has is never read or allocated.
        {"made-up piece size", SYM_CLASS_REFERENCE, 0, {huge}, 0, 0, ",\"Class\":2}"},
        // Functions and blocks are not evaluated.
        {"block", SYM_CLASS_BLOCK, 0, {cmd(SFT_CMD_NUMBER, 4096)}, 0, 0, ",\"Class\":6}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake f;
        f.sym_class = c.sym_class;
        f.type_class = c.type_class;
        f.cmds = c.cmds;
        f.args_cnt = c.args;
        f.has_length = c.has_length;
        // The length is set in all cases but reported only where has_length is 1. That is the
        // composite type, whose object must still come without a Length.
        f.length = 4;
        // The same ID is reused, so each reply has to come from the Fake just stored and not from
        // an earlier case.
        fakes["s"] = f;
        EXPECT_EQ(call("Symbols", "getContext", {q("s")}), reply({"", "{\"ID\":" + q("s") + c.want}));
    }
}

TEST_F(SymbolsService, LocationInfoCommandsAndDiscriminants) {
    // The two bytes appear in the reply as base64, "kRA=".
    static uint8_t code[] = {0x91, 0x10};
    StackTracingCommand program = cmd(SFT_CMD_LOCATION);
    program.code = code;
    program.code_size = sizeof(code);
    program.addr_size = 8;
    // In order, the fields are machine, ABI, FP ABI, the ELF64 flag, the big-endian flag and the
    // register ID type. ABI and FPABI are written only when nonzero, so they are absent for this
    // scheme and present for the next one.
    program.reg_id_scheme = {62, 0, 0, 1, 0, 1};
    StackTracingCommand with_abi = program;
    with_abi.reg_id_scheme = {40, 3, 2, 0, 1, 2};
    // With neither register nor value set, the piece is written as 24,0,32,null,null: the command,
    // bit offset 0, 32 bits, and a null for each of the two.
    StackTracingCommand piece = cmd(SFT_CMD_PIECE);
    piece.bit_size = 32;
    StackTracingCommand read = cmd(SFT_CMD_RD_MEM, 8);
    StackTracingCommand read_be = cmd(SFT_CMD_RD_PIECES, 4);
    // Memory reads carry their own byte order after the size: 4,8,false for the read above and
    // 25,4,true for this one. It is independent of the BigEndian of the whole location.
    read_be.big_endian = 1;
    struct Case {
        const char* name;
        std::vector<StackTracingCommand> cmds;
        std::vector<DiscriminantRange> discr;
        unsigned args;
        std::string want;
    };
    const Case cases[] = {
        {"frame address minus 20",
         {cmd(SFT_CMD_FP), cmd(SFT_CMD_NUMBER, 20), cmd(SFT_CMD_SUB)},
         {{3, 3}, {5, 9}},
         0,
         "{\"BigEndian\":false,\"ValueCmds\":[3,1,20,6],\"Discriminant\":[3,{\"X\":5,\"Y\":9}]}"},
        {"a location program",
         {program, with_abi},
         {},
         0,
         "{\"BigEndian\":false,\"ValueCmds\":[20,\"kRA=\",{\"Machine\":62,\"ELF64\":true,\"RegIdType\":1,"
         "\"AddrSize\":8,\"BigEndian\":false},20,\"kRA=\",{\"Machine\":40,\"ABI\":3,\"FPABI\":2,\"ELF64\":false,"
         "\"RegIdType\":2,\"AddrSize\":8,\"BigEndian\":true}]}"},
        {"a piece without register and value, reads",
         {cmd(SFT_CMD_NUMBER, -1), piece, read, read_be, cmd(SFT_CMD_ARG, 1), cmd(SFT_CMD_SET_ARG, 2)},
         {},
         1,
         "{\"BigEndian\":false,\"ValueCmds\":[1,-1,24,0,32,null,null,4,8,false,25,4,true,19,1,27,2],\"ArgCnt\":1}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake f;
        f.sym_class = SYM_CLASS_REFERENCE;
        f.cmds = c.cmds;
        // A range whose ends are equal is written as a plain number and others as an object: {3,
        // 3} becomes 3, and {5, 9} becomes {"X":5,"Y":9}.
        f.discr = c.discr;
        f.args_cnt = c.args;
        fakes["s"] = f;
        EXPECT_EQ(call("Symbols", "getLocationInfo", {q("s")}), reply({"", c.want}));
    }
    // No location: the error and null.
    fakes["s"] = Fake{};
    const std::string r = call("Symbols", "getLocationInfo", {q("s")});
    // Code 16 is the ERR_INV_CONTEXT that location_of sets for an empty command list.
    EXPECT_NE(r.find("\"Code\":16"), std::string::npos) << r;
    // The tail is 7 bytes long: the four letters of null, the zero byte that closes the field and
    // the two bytes of the end mark.
    EXPECT_EQ(r.substr(r.size() - 7), "null"s + '\0' + "\3\1");
}

TEST_F(SymbolsService, SearchResultsAreNullOneIdOrAnArray) {
    names["one"] = {"a"};
    names["three"] = {"a", "b", "c"};
    fakes["a"] = Fake{};
    // "scope" and "a" are sent to the agent as IDs and need entries. "b" and "c" only appear in
    // replies, so they get none.
    fakes["scope"] = Fake{};
    const std::string ctx = process();
    const std::string ip = "4096";
    EXPECT_EQ(call("Symbols", "findByName", {ctx, "\"one\""}), reply({"", q("a")}));
    EXPECT_EQ(call("Symbols", "findByName", {ctx, ip, "\"three\""}),
              reply({"", "[" + q("a") + "," + q("b") + "," + q("c") + "]"}));
    // find gives the first match only, with and without the IP.
    EXPECT_EQ(call("Symbols", "find", {ctx, "\"three\""}), reply({"", q("a")}));
    // The find before this one left b and c in pending. They must not leak into this result, and
    // by_name overwrites them.
    EXPECT_EQ(call("Symbols", "find", {ctx, ip, "\"three\""}), reply({"", q("a")}));
    EXPECT_EQ(call("Symbols", "findInScope", {ctx, ip, q("scope"), "\"three\""}),
              reply({"", "[" + q("a") + "," + q("b") + "," + q("c") + "]"}));
    // An empty scope ID means no scope; it is not looked up, as from_id would fail on it.
    EXPECT_EQ(call("Symbols", "findInScope", {ctx, ip, "\"\"", "\"one\""}), reply({"", q("a")}));
    for (const char* command : {"findByName", "find"}) {
        SCOPED_TRACE(command);
        const std::string r = call("Symbols", command, {ctx, "\"none\""});
        EXPECT_NE(r.find("\"Code\":22"), std::string::npos) << r;
        EXPECT_EQ(r.substr(r.size() - 7), "null"s + '\0' + "\3\1");
        // A null name reaches the readers, which find nothing.
        const std::string n = call("Symbols", command, {ctx, "null"});
        EXPECT_NE(n.find("\"Code\":22"), std::string::npos) << n;
    }
    const std::string r = call("Symbols", "findInScope", {ctx, ip, "\"\"", "null"});
    // Here the null name is refused with a message of its own, so the code 22 moves to AltCode.
    // The two commands above let the null through and report 22 as the plain Code.
    EXPECT_NE(r.find("\"AltCode\":22}"), std::string::npos) << r;
    EXPECT_NE(r.find("Symbol name must not be null"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 7), "null"s + '\0' + "\3\1");
    // Children and array types by ID.
    Fake parent;
    parent.children = {"a", "scope"};
    fakes["parent"] = parent;
    EXPECT_EQ(call("Symbols", "getChildren", {q("parent")}), reply({"", "[" + q("a") + "," + q("scope") + "]"}));
    // A symbol without children gives an empty array, not null.
    EXPECT_EQ(call("Symbols", "getChildren", {q("a")}), reply({"", "[]"}));
    EXPECT_EQ(call("Symbols", "getArrayType", {q("a"), "7"}), reply({"", q("a[7]")}));
}

// ---- code areas ----

std::string write_area(const CodeArea& area, const CodeArea* prev) {
    ByteArrayOutputStream buf;
    OutputStream* out = create_byte_array_output_stream(&buf);
    // With a null prev there is nothing to share texts with, so file and directory are written
    // whenever they are set.
    write_code_area(out, &area, prev);
    char* data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&buf, &data, &size);
    std::string s(data, size);
    // The stream hands its buffer over to the caller, so it is freed here, after the copy into the
    // string.
    loc_free(data);
    return s;
}

TEST_F(SymbolsService, CodeAreaMembers) {
    static char file[] = "a.c";
    static char dir[] = "/src";
    // Equal text at another address, which is what tells a pointer comparison from a text
    // comparison below.
    static char same_name[] = "a.c";
    struct Case {
        const char* name;
        CodeArea area;
        std::string want;
    };
    CodeArea line0{};
    line0.start_address = 0x10;
    // A column means nothing without its line, so with start_line 0 this 5 is not written.
    line0.start_column = 5;
    line0.end_line = 0;
    CodeArea eline{};
    eline.start_address = 0x10;
    eline.start_line = 3;
    eline.start_column = 2;
    eline.end_address = 0x20;
    eline.end_line = 4;
    CodeArea full{};
    full.file = file;
    full.directory = dir;
    full.start_address = 1;
    full.start_line = 2;
    full.start_column = 3;
    full.end_address = 4;
    full.end_line = 5;
    full.end_column = 6;
    full.next_address = 7;
    full.isa = 1;
    full.is_statement = 1;
    full.basic_block = 1;
    full.prologue_end = 1;
    full.epilogue_begin = 1;
    full.op_index = -1;
    full.discriminator = 2;
    full.next_stmt_address = 8;
    // The file time and size have no JSON member. They are set to show that they are left out, and
    // they are expected as 0 after reading back.
    full.file_mtime = 99;
    full.file_size = 98;
    const Case cases[] = {
        {"line 0 with a column", line0, "{\"SAddr\":16}"},
        {"end line without column", eline, "{\"SAddr\":16,\"SLine\":3,\"SCol\":2,\"EAddr\":32,\"ELine\":4}"},
        {"every member", full,
         "{\"SAddr\":1,\"SLine\":2,\"SCol\":3,\"EAddr\":4,\"ELine\":5,\"ECol\":6,\"NAddr\":7,\"File\":\"a.c\","
         "\"Dir\":\"/src\",\"ISA\":1,\"IsStmt\":true,\"BasicBlock\":true,\"PrologueEnd\":true,"
         "\"EpilogueBegin\":true,\"OpIndex\":-1,\"Discriminator\":2,\"NStmtAddr\":8}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_area(c.area, nullptr), c.want);
    }
    // Texts are compared by the stored pointer, not by content.
    CodeArea next = full;
    EXPECT_EQ(write_area(next, &full).find("\"File\""), std::string::npos);
    next.file = same_name;
    // The file pointer differs now, so File is written again, while the directory pointer is still
    // the same and Dir is left out. That is why ISA must follow File directly.
    EXPECT_NE(write_area(next, &full).find("\"File\":\"a.c\",\"ISA\""), std::string::npos);

    // Read back: every member, unknown ones skipped; null clears.
    const std::string json = write_area(full, nullptr).insert(1, "\"Other\":[1,{\"x\":2}],");
    // An unknown member with a nested value stands first in the object, so the reader must skip it
    // as a whole to reach the others.
    ByteArrayInputStream in_buf;
    InputStream* inp = create_byte_array_input_stream(&in_buf, json.data(), json.size());
    CodeArea back;
    ASSERT_EQ(read_code_area(inp, &back), 1);
    EXPECT_STREQ(back.file, "a.c");
    EXPECT_STREQ(back.directory, "/src");
    // The texts were allocated by the read and have other addresses than the originals. Their
    // pointers are taken over so that the comparison of the whole struct covers the remaining
    // members.
    CodeArea want = full;
    want.file = back.file;
    want.directory = back.directory;
    want.file_mtime = 0;
    want.file_size = 0;
    EXPECT_EQ(std::memcmp(&back, &want, sizeof(CodeArea)), 0);
    // The caller owns both texts after a read. They are freed before the struct is used again,
    // because reading null sets the pointers to null without these calls having to follow.
    loc_free(back.file);
    loc_free(back.directory);
    ByteArrayInputStream null_buf;
    InputStream* null_inp = create_byte_array_input_stream(&null_buf, "null", 4);
    EXPECT_EQ(read_code_area(null_inp, &back), 0);
    EXPECT_EQ(back.file, nullptr);
    EXPECT_EQ(back.start_address, 0u);
}

TEST_F(SymbolsService, NextStatementAddressFollowsThePeersServices) {
    struct Case {
        const char* services;
        bool written;
    };
    const Case cases[] = {
        {"[]", true},
        {"[\"RunControl\"]", false},
        {"[\"RunControl\",\"SymbolsProxyV2\"]", true},
        {"[\"SymbolsProxyV2\"]", true},
    };
    // The service list comes only with the Hello, so each case needs a new channel. The cases show
    // the rule: the address is held back only from a peer that lists services but not
    // SymbolsProxyV2; an empty list counts as able to take it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.services);
        close_channel();
        open_channel(c.services);
        CodeArea a{};
        a.start_address = 1;
        a.next_stmt_address = 9;
        areas = {a};
        const std::string r = call("LineNumbers", "mapToSource", {process(), "0", "16"});
        EXPECT_EQ(r, reply({"", c.written ? "[{\"SAddr\":1,\"NStmtAddr\":9}]" : "[{\"SAddr\":1}]"}));
    }
}

TEST_F(SymbolsService, MappedAreasShareTheirTextsAndAreBounded) {
    static char file[] = "a.c";
    static char dir[] = "/src";
    CodeArea a{};
    a.file = file;
    a.directory = dir;
    a.start_line = 1;
    // The copies keep the same two text pointers, so only the first area, at address 0, is written
    // with File and Dir; those at 16 and 32 omit them.
    for (int i = 0; i < 3; i++) {
        a.start_address = 0x10 * i;
        areas.push_back(a);
    }
    EXPECT_EQ(call("LineNumbers", "mapToSource", {process(), "0", "4096"}),
              reply({"", "[{\"SAddr\":0,\"SLine\":1,\"File\":\"a.c\",\"Dir\":\"/src\"},{\"SAddr\":16,\"SLine\":1},"
                         "{\"SAddr\":32,\"SLine\":1}]"}));
    // A thread maps in its process; a reader's failure comes with what it gave.
    line_error = EIO;
    std::string r = call("LineNumbers", "mapToSource", {"\"" + std::string(thread_->id) + "\"", "0", "4096"});
    // EIO is 5 on Linux. As a system errno it is reported in AltCode, and the areas delivered
    // before the failure still follow.
    EXPECT_NE(r.find("\"AltCode\":5}"), std::string::npos) << r;
    EXPECT_NE(r.find("{\"SAddr\":32,\"SLine\":1}]"), std::string::npos) << r;
    line_error = 0;
    // No areas: null without an error.
    areas.clear();
    EXPECT_EQ(call("LineNumbers", "mapToSource", {process(), "0", "0"}), reply({"", "null"}));
    // More than 4096: "Buffer overflow" with the first 4096.
    CodeArea b{};
    // One area more than the limit, so exactly one must be dropped.
    areas.assign(kCodeAreaMax + 1, b);
    r = call("LineNumbers", "mapToSource", {process(), "0", "4096"});
    EXPECT_NE(r.find("\"Code\":4,"), std::string::npos) << r.substr(0, 200);
    size_t count = 0;
    // A zeroed area is written as {"SAddr":0} and nothing else, so counting this text counts the
    // areas in the reply.
    for (size_t at = r.find("{\"SAddr\":0}"); at != std::string::npos; at = r.find("{\"SAddr\":0}", at + 1)) count++;
    EXPECT_EQ(count, size_t(kCodeAreaMax));
    // Unknown and exited contexts.
    r = call("LineNumbers", "mapToMemory", {"\"P999999\"", "\"a.c\"", "1", "0"});
    EXPECT_NE(r.find("\"Code\":16,"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 7), "null"s + '\0' + "\3\1");
}

} // namespace
