// The run-time loader's data on live programs: the debug structure's
// address against the one the program printed (fixed-address, PIE and
// static builds), TLS blocks of every thread against the printed addresses
// of a library's thread-local variable, and a library opened at run time
// reaching the link_map chain and, through the loader eventpoint, the memory
// map. The engine runs with run control, which steps threads over the
// loader eventpoint's planted instruction. The loader's "link_map" layout comes from its separate debug file,
// read by llvm-dwarfdump: the loader's debug information is DWARF 5, which
// the agent's own DWARF reader does not take, so without such a source the
// agent reports that it cannot find the loader's type.
#include "services/elf/elf_loader.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/trap.h"
#include "linux/context_linux.h"
#include "framework/channel.h"
#include "framework/protocol.h"
#include "services/context.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "services/elf/elf_symbols.h"
#include "services/runctrl.h"
#include "services/symbols/symbols_common.h"
#include "services/symbols/symbols_mux.h"
#include "tests/support/symbol_test_reader.h"
#include "tests/elf/elf_test_util.h"
#include "tests/linux/debuggee.h"
#include "tests/services/bp_debuggee.h"
#include "tests/support/command_output.h"
#include "tests/support/engine.h"
#include "tests/support/test_framework.h"

using namespace elf_test;
using vyr_test::Debuggee;
using vyr_test::run_until;

namespace {

constexpr const char* kLoaderPath = "/lib64/ld-linux-x86-64.so.2";

int read_process_memory(Context* ctx, uint64_t address, void* buffer, unsigned size) {
    return context_read_mem(ctx, address, buffer, size);
}

// The engine as the agent starts it: the memory maps come from the MemoryMap
// service, the loader's eventpoint from the Breakpoints service, and run
// control resumes a thread that only the eventpoint stopped.
void start_back_end() {
    vyr_test::start_engine_once({.run_control = true, .memory_map = true}, [] {
        // What the debug engine gives the symbol tables when it starts.
        ElfSymbolHooks hooks = {read_process_memory, nullptr};
        elf_set_symbol_hooks(&hooks);
    });
}

using vyr_test::attach_done;
using vyr_test::AttachResult;
using vyr_test::live_threads;

// The process context of a started program, attached with `threads` threads stopped.
ContextRef attach(int pid, size_t threads) {
    AttachResult r;
    EXPECT_EQ(context_attach(pid, attach_done, &r, 0), 0);
    EXPECT_TRUE(run_until([&] { return r.done; }));
    EXPECT_EQ(r.error, 0);
    if (r.ctx == nullptr)
        return ContextRef();
    ContextRef ref(r.ctx);
    EXPECT_TRUE(run_until([&] {
        std::vector<Context*> t = live_threads(r.ctx);
        if (t.size() != threads)
            return false;
        for (Context* c : t)
            if (!c->stopped)
                return false;
        return true;
    }));
    return ref;
}

std::string run(const std::string& command) { return vyr_test::command_output(command); }

// Byte offsets of the link_map members the module-ID walk reads, from the
// first "link_map" structure in the loader's debug file; empty when the
// file or the tool is missing.
const std::map<std::string, uint64_t>& loader_member_offsets() {
    static std::map<std::string, uint64_t> offsets;
    static bool done = false;
    if (done)
        return offsets;
    done = true;
    ElfFile* loader = elf_open(kLoaderPath);
    if (loader == nullptr)
        return offsets;
    ElfFile* debug = get_dwarf_file(loader);
    if (debug == nullptr || debug == loader)
        return offsets;
    std::istringstream text(run("llvm-dwarfdump -n link_map -c '" + std::string(debug->name) + "' 2>/dev/null"));
    std::string line, member;
    int structs = 0;
    bool in_member = false;
    while (std::getline(text, line)) {
        if (line.find("DW_TAG_structure_type") != std::string::npos && ++structs > 1)
            break;
        if (line.find("DW_TAG_") != std::string::npos) {
            in_member = line.find("DW_TAG_member") != std::string::npos;
            member.clear();
            continue;
        }
        if (!in_member)
            continue;
        static const std::string kName = "DW_AT_name\t(\"";
        static const std::string kOffset = "DW_AT_data_member_location\t(";
        size_t at = line.find(kName);
        if (at != std::string::npos) {
            size_t start = at + kName.size();
            member = line.substr(start, line.find('"', start) - start);
        }
        at = line.find(kOffset);
        if (at != std::string::npos && !member.empty())
            offsets[member] = std::strtoull(line.c_str() + at + kOffset.size(), nullptr, 16);
    }
    return offsets;
}

// Which members the source below gives the "link_map" type.
std::vector<std::string> source_members = {"l_map_start", "l_next", "l_tls_modid"};

// The loader's "link_map" as its debug information describes it. The three
// members are an address, a pointer and a size_t: 8 bytes each on x86-64.
int loader_type_source(Context*, int, uint64_t scope, const char* name, Symbol** sym) {
    if (scope == 0 || std::strcmp(name, "link_map") != 0) {
        errno = ERR_SYM_NOT_FOUND;
        return -1;
    }
    const std::map<std::string, uint64_t>& offsets = loader_member_offsets();
    Symbol* type = vyr_test::test_make_struct_type("link_map", 0x4a8);
    vyr_test::test_add_member(type, "l_addr", 0, 8);
    for (const std::string& m : source_members) vyr_test::test_add_member(type, m.c_str(), offsets.at(m), 8);
    *sym = type;
    return 0;
}

// The full text of the error a block raised, "" when it raised none.
template <class Block> std::string raised(Block&& block) {
    int error = trap_run(block);
    return error == 0 ? std::string() : std::string(errno_to_str(error));
}

bool mapped(Context* process, const std::string& base_name) {
    bool found = false;
    for (ElfFile* f = elf_list_first(process, 0, ~uint64_t(0)); f != nullptr; f = elf_list_next(process)) {
        std::string name = f->name;
        if (name.size() >= base_name.size() &&
            name.compare(name.size() - base_name.size(), base_name.size(), base_name) == 0)
            found = true;
    }
    elf_list_done(process);
    return found;
}

class ElfLoader : public ::testing::Test {
protected:
    void SetUp() override {
        start_back_end();
        source_members = {"l_map_start", "l_next", "l_tls_modid"};
        vyr_test::register_test_reader();
    }
    void TearDown() override { vyr_test::test_reader_hooks().by_name = nullptr; }
    // Starts a fixture and attaches once it has printed every name of `wait_for`.
    void start(const std::string& name, const std::vector<std::string>& args, const std::vector<std::string>& wait_for,
               size_t threads) {
        program_ = std::make_unique<Debuggee>(fixture(name).c_str(), args);
        for (const std::string& w : wait_for) ASSERT_NE(program_->address(w), 0u) << w;
        process_ = attach(program_->pid(), threads);
        ASSERT_NE(process_.get(), nullptr);
    }
    static bool have_loader_layout() {
        const std::map<std::string, uint64_t>& offsets = loader_member_offsets();
        for (const char* m : {"l_map_start", "l_next", "l_tls_modid"})
            if (offsets.find(m) == offsets.end())
                return false;
        return true;
    }
    // Resumes the thread, which the loader eventpoint stops and run control
    // resumes on the way, until the program has opened its libraries; then
    // suspends it there.
    void run_past_the_load(Context* t) {
        // Run control takes a thread over once the attach has stopped it.
        ASSERT_TRUE(run_until([&] { return is_intercepted(t) != 0; }));
        ASSERT_EQ(continue_debug_context(t, nullptr, 0, 1, 0, 0), 0) << errno_to_str(errno);
        ASSERT_TRUE(run_until([&] { return program_->saw("opened="); }));
        ASSERT_EQ(suspend_debug_context(t), 0);
        ASSERT_TRUE(run_until([&] { return is_intercepted(t) != 0; }));
        ASSERT_NE(program_->address("opened"), 0u);
    }
    Context* process() { return process_.get(); }
    Context* thread(int tid) { return context_find_from_pid(tid, 1); }

    std::unique_ptr<Debuggee> program_;
    ContextRef process_;
};

// The address the loader publishes is the one the program itself sees.
TEST_F(ElfLoader, DebugStructureAddressIsTheProgramsOwn) {
    struct Case {
        const char* program;
        bool found; // the structure can be found
    };
    const Case cases[] = {
        {"loader_nopie", true},
        {"loader_pie", true},
        {"loader_static", true},           // by its "_r_debug" symbol
        {"loader_static_pie", true},       // an ET_DYN file with DT_DEBUG and no interpreter
        {"loader_static_versioned", true}, // "_r_debug@@GLIBC_2.2.5"
        {"loader_static_longer", false},   // only "_r_debugger" and "_r_debug_extended"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        start(c.program, {}, {"r_debug"}, 1);
        ElfFile* exe = nullptr;
        uint64_t address = elf_get_debug_structure_address(process(), &exe);
        const uint64_t printed = program_->address("r_debug");
        ASSERT_NE(printed, 0u);
        EXPECT_EQ(address, c.found ? printed : 0);
        // The test reader finds the same object by name: in the loader's
        // .dynsym for the dynamic programs, in .symtab for the static ones.
        Symbol* sym = nullptr;
        if (c.found) {
            ASSERT_EQ(find_symbol_by_name(process(), -1, 0, "_r_debug", &sym), 0);
            uint64_t sym_address = 0;
            EXPECT_EQ(get_symbol_address(sym, &sym_address), 0);
            EXPECT_EQ(sym_address, printed);
        } else {
            EXPECT_EQ(find_symbol_by_name(process(), -1, 0, "_r_debug", &sym), -1);
            EXPECT_EQ(errno, ERR_SYM_NOT_FOUND);
        }
        ASSERT_NE(exe, nullptr);
        EXPECT_EQ(std::string(exe->name), fixture(c.program));
        // Also asked through a thread of the process.
        Context* t = live_threads(process()).at(0);
        EXPECT_EQ(elf_get_debug_structure_address(t, nullptr), address);
        program_->kill_now();
        process_.reset();
    }
}

// At its exec stop a dynamic program's loader has not filled in DT_DEBUG yet.
TEST_F(ElfLoader, BeforeTheLoaderRanThereIsNoDebugStructure) {
    const std::string path = fixture("loader_pie");
    // Forked on the dispatch thread, as every child that traces itself.
    const pid_t pid = fork();
    if (pid == 0) {
        if (context_attach_self() != 0)
            _exit(126);
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            Debuggee::reap(pid);
        }
    } reaper{pid};
    AttachResult r;
    ASSERT_EQ(context_attach(pid, attach_done, &r, CONTEXT_ATTACH_SELF), 0);
    ASSERT_TRUE(run_until([&] { return r.done; }));
    ASSERT_EQ(r.error, 0);
    ContextRef ref(r.ctx);
    Context* t = context_find_from_pid(pid, 1);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->stopped);
    ElfFile* exe = nullptr;
    EXPECT_EQ(elf_get_debug_structure_address(t, &exe), 0u);
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(std::string(exe->name), path);
    std::string text = raised([&] { get_module_id(t, exe); });
    EXPECT_NE(text.find("Cannot find loader debug data"), std::string::npos) << text;
}

// Every thread's TLS block of the library holds the variable it printed.
TEST_F(ElfLoader, TlsAddressesOfEveryThread) {
    if (!have_loader_layout())
        GTEST_SKIP() << "no readable debug information of " << kLoaderPath;
    start("loader_tls", {}, {"tls0", "tls1", "tls2"}, 3);
    vyr_test::test_reader_hooks().by_name = loader_type_source;
    ElfFile* lib = elf_open(fixture("libloader_tls.so").c_str());
    ASSERT_NE(lib, nullptr);
    uint64_t module_id = 0;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        Context* t = thread(static_cast<int>(program_->address("tid" + std::to_string(i))));
        ASSERT_NE(t, nullptr);
        uint64_t address = 0;
        EXPECT_EQ(raised([&] { address = get_tls_address(t, lib); }), "");
        const uint64_t printed = program_->address("tls" + std::to_string(i));
        ASSERT_NE(printed, 0u);
        EXPECT_EQ(address, printed);
        uint64_t id = 0;
        EXPECT_EQ(raised([&] { id = get_module_id(t, lib); }), "");
        EXPECT_NE(id, 0u);
        if (i > 0) {
            EXPECT_EQ(id, module_id);
        }
        module_id = id;
    }
}

// Failures of the module-ID walk and the TLS lookup, with their messages.
TEST_F(ElfLoader, TlsFailures) {
    start("loader_tls", {}, {"tls0", "tls1", "tls2"}, 3);
    Context* t = thread(static_cast<int>(program_->address("tid0")));
    ASSERT_NE(t, nullptr);
    // A file of another machine: the library with e_machine set to ARM (40).
    std::string arm = read_bytes(fixture("libloader_tls.so"));
    arm[18] = 40;
    arm[19] = 0;
    const std::string arm_path = ::testing::TempDir() + "libloader_arm.so";
    write_bytes(arm_path, arm);

    struct Case {
        const char* name;
        bool source;                       // the loader's type is known
        std::vector<std::string> members;  // members the type has
        std::string file;                  // the file asked about
        std::vector<std::string> messages; // texts the error holds
    };
    const std::vector<std::string> all = {"l_map_start", "l_next", "l_tls_modid"};
    const Case cases[] = {
        {"loader type unreadable",
         false,
         all,
         fixture("libloader_tls.so"),
         {"Cannot access target ELF loader data", "Cannot find loader symbol: link_map"}},
        {"member missing",
         true,
         {"l_map_start", "l_next"},
         fixture("libloader_tls.so"),
         {"Cannot access target ELF loader data", "Invalid 'link_map' fields"}},
        {"file not loaded", true, all, fixture("libloader_dl.so"), {"Cannot get TLS module ID"}},
        {"other machine",
         true,
         all,
         arm_path,
         {"Thread local storage access is not supported yet for machine type 40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.source && !have_loader_layout())
            continue;
        source_members = c.members;
        vyr_test::test_reader_hooks().by_name = c.source ? loader_type_source : nullptr;
        ElfFile* file = elf_open(c.file.c_str());
        ASSERT_NE(file, nullptr);
        std::string text = raised([&] { get_tls_address(t, file); });
        for (const std::string& m : c.messages) EXPECT_NE(text.find(m), std::string::npos) << text;
    }
    unlink(arm_path.c_str());
}

// A chain whose last entry leads back to its first ends the walk.
TEST_F(ElfLoader, LoopingChainEndsTheWalk) {
    if (!have_loader_layout())
        GTEST_SKIP() << "no readable debug information of " << kLoaderPath;
    start("loader_tls", {}, {"tls0", "tls1", "tls2"}, 3);
    Context* t = thread(static_cast<int>(program_->address("tid0")));
    ASSERT_NE(t, nullptr);
    vyr_test::test_reader_hooks().by_name = loader_type_source;
    const uint64_t debug = elf_get_debug_structure_address(t, nullptr);
    ASSERT_NE(debug, 0u);
    const uint64_t next = loader_member_offsets().at("l_next");
    uint64_t first = 0;
    ASSERT_EQ(context_read_mem(process(), debug + 8, &first, sizeof first), 0);
    uint64_t last = first;
    for (uint64_t lm = first; lm != 0;) {
        last = lm;
        ASSERT_EQ(context_read_mem(process(), lm + next, &lm, sizeof lm), 0);
    }
    ASSERT_EQ(context_write_mem(process(), last + next, &first, sizeof first), 0);
    // The linked library is still found; a file the chain lacks ends the walk.
    EXPECT_EQ(raised([&] { get_module_id(t, elf_open(fixture("libloader_tls.so").c_str())); }), "");
    std::string text = raised([&] { get_module_id(t, elf_open(fixture("libloader_dl.so").c_str())); });
    EXPECT_NE(text.find("Cannot get TLS module ID"), std::string::npos) << text;
}

// A library opened while the program runs: the loader eventpoint, planted on
// the loader's breakpoint function, sees the loader's add-then-consistent
// states and announces the new module, after which the memory map lists it;
// the loader's chain has it, and a thread that has not used its variable yet
// has no block for it.
TEST_F(ElfLoader, OpenedLibraryIsReported) {
    const std::string dl = fixture("libloader_dl.so");
    start("loader_tls", {"dlopen", dl}, {"go"}, 1);
    Context* t = live_threads(process()).at(0);
    // The map is read now and kept until a change is announced.
    EXPECT_TRUE(mapped(process(), "/libloader_tls.so"));
    EXPECT_FALSE(mapped(process(), "/libloader_dl.so"));
    // The back end's eventpoint is planted on the function r_brk names.
    ElfFile* exe = nullptr;
    const uint64_t debug = elf_get_debug_structure_address(t, &exe);
    ASSERT_NE(debug, 0u);
    ASSERT_NE(exe, nullptr);
    uint64_t brk = 0;
    ASSERT_EQ(context_read_mem(process(), debug + 16, &brk, sizeof brk), 0); // r_version, r_map, then r_brk
    ASSERT_TRUE(run_until([&] { return bp_test::read_mem(program_->pid(), brk, 1) == std::vector<uint8_t>{0xcc}; }));

    int go = 1;
    ASSERT_EQ(context_write_mem(process(), program_->address("go"), &go, sizeof go), 0);
    ASSERT_NO_FATAL_FAILURE(run_past_the_load(t));
    EXPECT_TRUE(mapped(process(), "/libloader_dl.so"));
    // Its function is found by name, at the address the program printed.
    Symbol* function = nullptr;
    ASSERT_EQ(find_symbol_by_name(t, -1, 0, "dl_tls_var_address", &function), 0);
    int symbol_class = 0;
    uint64_t function_address = 0;
    EXPECT_EQ(get_symbol_class(function, &symbol_class), 0);
    EXPECT_EQ(symbol_class, SYM_CLASS_FUNCTION);
    EXPECT_EQ(get_symbol_address(function, &function_address), 0);
    EXPECT_EQ(function_address, program_->address("opened"));

    ElfFile* lib = elf_open(dl.c_str());
    ASSERT_NE(lib, nullptr);
    if (!have_loader_layout())
        GTEST_SKIP() << "no readable debug information of " << kLoaderPath;
    vyr_test::test_reader_hooks().by_name = loader_type_source;
    uint64_t id = 0;
    uint64_t linked_id = 0;
    EXPECT_EQ(raised([&] { id = get_module_id(t, lib); }), "");
    EXPECT_EQ(raised([&] { linked_id = get_module_id(t, elf_open(fixture("libloader_tls.so").c_str())); }), "");
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, linked_id);
    std::string text = raised([&] { get_tls_address(t, lib); });
    EXPECT_NE(text.find("Thread local storage is not allocated yet"), std::string::npos) << text;
}

// A module opened after a thread's DTV was made may have an ID past the
// DTV's end: the thread has no block for it, whatever memory follows the DTV.
TEST_F(ElfLoader, ModulePastTheEndOfTheDtvIsNotAllocated) {
    if (!have_loader_layout())
        GTEST_SKIP() << "no readable debug information of " << kLoaderPath;
    std::vector<std::string> args = {"dlopen"};
    for (int i = 1; i <= 20; i++) args.push_back(fixture("loader_dl/lib" + std::to_string(i) + ".so"));
    start("loader_tls", args, {"go"}, 1);
    Context* t = live_threads(process()).at(0);
    int go = 1;
    ASSERT_EQ(context_write_mem(process(), program_->address("go"), &go, sizeof go), 0);
    ASSERT_NO_FATAL_FAILURE(run_past_the_load(t));
    vyr_test::test_reader_hooks().by_name = loader_type_source;
    ElfFile* last = elf_open(fixture("loader_dl/lib20.so").c_str());
    ASSERT_NE(last, nullptr);
    uint64_t id = 0;
    ASSERT_EQ(raised([&] { id = get_module_id(t, last); }), "");
    EXPECT_GT(id, 16u);
    std::string text = raised([&] { get_tls_address(t, last); });
    EXPECT_NE(text.find("Thread local storage is not allocated yet"), std::string::npos) << text;
}

} // namespace
