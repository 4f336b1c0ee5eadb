// The ELF symbol reader's answers about code positions over TCP on
// 127.0.0.1, on the inliner debuggee (-O2 -g -gdwarf-4, a call inlined into
// an inlined call): call-frame information narrowed by the scopes and with
// the enclosing inlined calls as addr2line -i lists them, StackTrace frames
// of the inlined levels, the locals of a frame stopped in a nested block in
// the order of the debug information, and the symbol file of the program
// and of the dynamic loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/services/gdb_frames.h"
#include "tests/services/stack_debuggee.h"
#include "tests/services/symbols/elf_ids.h"
#include "tests/support/agent_wire.h"

namespace {

class Agent : public vyr_test::WireAgent {
public:
    Agent() : WireAgent(VYR_AGENT_PROGRAM) {}
};

const std::string kPath = VYR_DEBUGGEE_INLINER;

// The link-time address of a symbol by nm.
uint64_t nm(const std::string& name) {
    std::istringstream in(elf_ids::run("nm " + kPath));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string addr, type, sym;
        if (row >> addr >> type >> sym && sym == name)
            return std::stoull(addr, nullptr, 16);
    }
    return 0;
}

std::vector<std::string> all(const std::string& text, const std::string& re) {
    std::vector<std::string> out;
    const std::regex r(re);
    for (std::sregex_iterator it(text.begin(), text.end(), r), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

class SymbolsElfFrames : public ::testing::Test {
protected:
    void start(const char* arg) {
        d_ = std::make_unique<stack_test::Debuggee>(VYR_DEBUGGEE_INLINER, arg);
        ASSERT_NE(d_->address("go"), 0u);
        ASSERT_TRUE(d_->wait_stopped());
        process_ = "P" + std::to_string(d_->pid());
        thread_ = process_ + "." + std::to_string(d_->pid());
        ASSERT_NO_FATAL_FAILURE(stack_test::attach_and_get_children(agent_, w_, d_->pid(), thread_, &children_));
        bias_ = d_->address("go") - nm("go");
    }
    std::string call(const std::string& service, const std::string& command, const std::vector<std::string>& args) {
        std::vector<std::string> r = w_.command(service, command, args);
        EXPECT_EQ(r.size(), 2u) << command;
        if (r.size() != 2)
            return "";
        EXPECT_EQ(r[0], "") << command;
        return r[1];
    }

    std::unique_ptr<stack_test::Debuggee> d_;
    Agent agent_;
    vyr_test::WireClient w_;
    std::string process_;
    std::string thread_;
    std::string children_;
    uint64_t bias_ = 0;
};

TEST_F(SymbolsElfFrames, InlinedCallsOfTheStop) {
    ASSERT_NO_FATAL_FAILURE(start(nullptr));
    // The system call inside leaf, inlined in mid, inlined in outer.
    const uint64_t outer = nm("outer");
    std::istringstream dis(elf_ids::run("objdump -d --no-show-raw-insn " + kPath));
    std::string line;
    bool in_outer = false;
    uint64_t syscall = 0;
    while (std::getline(dis, line)) {
        if (line.find("<outer>:") != std::string::npos)
            in_outer = true;
        else if (line.find(">:") != std::string::npos)
            in_outer = false;
        std::smatch m;
        if (in_outer && std::regex_search(line, m, std::regex("^\\s*([0-9a-f]+):\\s+syscall"))) {
            syscall = std::stoull(m[1], nullptr, 16);
        }
    }
    ASSERT_NE(syscall, 0u);
    ASSERT_GT(syscall, outer);
    const uint64_t at = syscall + 2; // where the stopped thread resumes
    // addr2line lists the calls innermost first: leaf, mid, outer.
    std::vector<std::string> a2l =
        all(elf_ids::run("addr2line -f -i -e " + kPath + " " + elf_ids::hex(at)), "\\n?([^\\n]+)\\n");
    ASSERT_EQ(a2l.size(), 6u) << elf_ids::run("addr2line -f -i -e " + kPath + " " + elf_ids::hex(at));
    EXPECT_EQ(a2l[0], "leaf");
    EXPECT_EQ(a2l[2], "mid");
    EXPECT_EQ(a2l[4], "outer");
    auto line_of = [](const std::string& loc) { return std::stoi(loc.substr(loc.rfind(':') + 1)); };

    const std::string o = call("Symbols", "findFrameProps", {vyr_test::quoted(thread_), std::to_string(bias_ + at)});
    const size_t inl = o.find("\"Inlined\":");
    ASSERT_NE(inl, std::string::npos) << o;
    const std::string subs = o.substr(inl);
    // Outer to inner: mid called from outer, then leaf called from mid.
    const std::vector<std::string> lines = all(subs, "\"SLine\":([0-9]+)");
    ASSERT_EQ(lines.size(), 2u) << subs;
    EXPECT_EQ(std::stoi(lines[0]), line_of(a2l[5]));
    EXPECT_EQ(std::stoi(lines[1]), line_of(a2l[3]));
    const std::vector<std::string> fids = all(subs, "\"ID\":\"([^\"]*)\"");
    ASSERT_EQ(fids.size(), 2u) << subs;
    const std::vector<std::string> names = {"mid", "leaf"};
    for (size_t i = 0; i < 2; i++) {
        std::vector<std::string> r = w_.command("Symbols", "getContext", {vyr_test::quoted(fids[i])});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_NE(r[1].find("\"Name\":\"" + names[i] + "\""), std::string::npos) << r[1];
    }
    // The code range holds the address and stays inside leaf's range there.
    uint64_t addr = 0;
    uint64_t size = 0;
    ASSERT_TRUE(stack_test::member(o, "CodeAddr", &addr)) << o;
    ASSERT_TRUE(stack_test::member(o, "CodeSize", &size)) << o;
    EXPECT_LE(addr, bias_ + at);
    EXPECT_GT(addr + size, bias_ + at);
    const std::string dump = elf_ids::run("llvm-dwarfdump-14 --debug-info " + kPath);
    const size_t leaf = dump.find("\"leaf\")", dump.find("DW_TAG_inlined_subroutine", dump.find("\"mid\")\n")));
    ASSERT_NE(leaf, std::string::npos);
    bool inside = false;
    const std::regex range("\\[0x([0-9a-f]+), 0x([0-9a-f]+)\\)");
    const std::string leaf_ranges = dump.substr(leaf, dump.find("DW_AT_call_file", leaf) - leaf);
    for (std::sregex_iterator it(leaf_ranges.begin(), leaf_ranges.end(), range), end; it != end; ++it) {
        const uint64_t s = std::stoull((*it)[1], nullptr, 16);
        const uint64_t e = std::stoull((*it)[2], nullptr, 16);
        if (at >= s && at < e) {
            inside = true;
            EXPECT_GE(addr, bias_ + s);
            EXPECT_LE(addr + size, bias_ + e);
        }
    }
    EXPECT_TRUE(inside) << leaf_ranges;

    // The stack trace shows the inlined levels: leaf and mid inside outer.
    const std::vector<std::string> frames = all(children_, "\"([^\"]+)\"");
    ASSERT_GE(frames.size(), 3u) << children_;
    std::string contexts;
    for (const std::string& f : frames) {
        std::vector<std::string> r = w_.command("StackTrace", "getContext", {"[" + vyr_test::quoted(f) + "]"});
        ASSERT_GE(r.size(), 2u);
        for (const std::string& part : r) contexts += part;
    }
    EXPECT_EQ(all(contexts, "(\"Inlined\")").size(), 2u) << children_ << contexts;
    EXPECT_EQ(all(contexts, "(\"FuncID\")").size(), 2u) << contexts;
}

TEST_F(SymbolsElfFrames, LocalsOfANestedBlockInDebugInfoOrder) {
    ASSERT_NO_FATAL_FAILURE(start("block"));
    // Frame 0 is stop_here (or the block when it was inlined); find blocky's frame.
    const std::vector<std::string> frames = all(children_, "\"([^\"]+)\"");
    std::string frame;
    for (const std::string& f : frames) {
        std::vector<std::string> r = w_.command("Symbols", "list", {vyr_test::quoted(f)});
        ASSERT_EQ(r.size(), 2u);
        std::string names;
        for (const std::string& id : all(r[1], "\"(@M[^\"]*)\"")) {
            std::vector<std::string> c = w_.command("Symbols", "getContext", {vyr_test::quoted(id)});
            ASSERT_EQ(c.size(), 2u);
            const std::vector<std::string> n = all(c[1], "\"Name\":\"([^\"]*)\"");
            names += (names.empty() ? "" : ",") + (n.empty() ? std::string("?") : n[0]);
        }
        if (names.find("first") == std::string::npos)
            continue;
        // Parameters and locals, then the block's locals, at the place of
        // the block among the function's entries (gcc writes it last).
        EXPECT_EQ(names, "first,second,before,after,inside,wide");
        frame = f;
        // gdb, stopped at the same place in a run of its own, lists the same
        // arguments and locals (its locals innermost block first).
        const std::string out =
            elf_ids::run("gdb -batch -nx -ex 'break stop_here' -ex 'run block' -ex up -ex 'info args' -ex 'echo --\\n' "
                         "-ex 'info locals' " +
                         kPath + " 2>&1");
        const size_t split = out.find("--\n");
        ASSERT_NE(split, std::string::npos) << out;
        const std::vector<std::string> args = all(out.substr(0, split), "\n([a-z_]+) = ");
        const std::vector<std::string> locals = all(out.substr(split), "\n([a-z_]+) = ");
        EXPECT_EQ(args, (std::vector<std::string>{"first", "second"})) << out;
        std::vector<std::string> ours = all("," + names, ",([^,]+)");
        std::vector<std::string> theirs = args;
        theirs.insert(theirs.end(), locals.begin(), locals.end());
        ASSERT_GE(ours.size(), args.size());
        EXPECT_TRUE(std::equal(args.begin(), args.end(), ours.begin())) << names;
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(ours, theirs) << out;
    }
    ASSERT_FALSE(frame.empty()) << children_;
    // From that frame the block's local shadows the global of the same name.
    auto first_match = [&](const std::vector<std::string>& args) {
        std::vector<std::string> r = w_.command("Symbols", "findByName", args);
        EXPECT_EQ(r.size(), 2u);
        const std::vector<std::string> ids = all(r.back(), "\"(@M[^\"]*)\"");
        return ids.empty() ? std::string() : ids[0];
    };
    const std::string local = first_match({vyr_test::quoted(frame), vyr_test::quoted("inside")});
    ASSERT_FALSE(local.empty());
    std::string c = call("Symbols", "getContext", {vyr_test::quoted(local)});
    EXPECT_NE(c.find("\"OwnerID\":\"" + thread_ + "\""), std::string::npos) << c;
    // Without a frame and IP there is no scope: the global.
    const std::string global = first_match({vyr_test::quoted(process_), vyr_test::quoted("inside")});
    ASSERT_FALSE(global.empty());
    EXPECT_NE(global, local);
    c = call("Symbols", "getContext", {vyr_test::quoted(global)});
    EXPECT_NE(c.find("\"OwnerID\":\"" + process_ + "\""), std::string::npos) << c;
    // In the scope of blocky: its block's local; without a scope at blocky's
    // code: the unit's global.
    const std::string blocky = first_match({vyr_test::quoted(process_), vyr_test::quoted("blocky")});
    ASSERT_FALSE(blocky.empty());
    const std::string ip = std::to_string(bias_ + nm("blocky") + 1);
    std::vector<std::string> r =
        w_.command("Symbols", "findInScope",
                   {vyr_test::quoted(process_), ip, vyr_test::quoted(blocky), vyr_test::quoted("inside")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    const std::string scoped = all(r[1], "\"(@M[^\"]*)\"").at(0);
    r = w_.command("Symbols", "findInScope", {vyr_test::quoted(process_), ip, "\"\"", vyr_test::quoted("inside")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    const std::string unit_level = all(r[1], "\"(@M[^\"]*)\"").at(0);
    EXPECT_NE(scoped, unit_level);
    EXPECT_EQ(unit_level, global);
    r = w_.command("Symbols", "findInScope",
                   {vyr_test::quoted(process_), ip, vyr_test::quoted(blocky), vyr_test::quoted("no_such_local")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"Code\":22,"), std::string::npos) << r[0];
    // Without a frame nothing is listed.
    EXPECT_EQ(call("Symbols", "list", {vyr_test::quoted(process_)}), "[]");
}

TEST_F(SymbolsElfFrames, BaseTypeNamesInEveryWordOrder) {
    ASSERT_NO_FATAL_FAILURE(start(nullptr));
    ASSERT_NE(elf_ids::run("llvm-dwarfdump-14 --debug-info " + kPath).find("\"short unsigned int\""),
              std::string::npos);
    const std::string ip = std::to_string(bias_ + nm("outer"));
    for (const char* name : {"unsigned short", "short unsigned int", "unsigned short int"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> r =
            w_.command("Symbols", "find", {vyr_test::quoted(process_), ip, vyr_test::quoted(name)});
        ASSERT_EQ(r.size(), 2u);
        ASSERT_EQ(r[0], "");
        const std::string o = call("Symbols", "getContext", {r[1]});
        EXPECT_NE(o.find("\"Name\":\"short unsigned int\""), std::string::npos) << o;
    }
}

TEST_F(SymbolsElfFrames, SymbolFilesOfTheProgramAndTheLoader) {
    ASSERT_NO_FATAL_FAILURE(start(nullptr));
    std::string o =
        call("Symbols", "getSymFileInfo", {vyr_test::quoted(process_), std::to_string(bias_ + nm("outer"))});
    EXPECT_NE(o.find("\"FileName\":\"" + kPath + "\""), std::string::npos) << o;
    EXPECT_EQ(o.find("DynLoader"), std::string::npos) << o;
    // The region: a line of /proc/<pid>/maps holding the address.
    uint64_t addr = 0;
    uint64_t size = 0;
    ASSERT_TRUE(stack_test::member(o, "Addr", &addr)) << o;
    ASSERT_TRUE(stack_test::member(o, "Size", &size)) << o;
    const std::string maps = elf_ids::run("cat /proc/" + std::to_string(d_->pid()) + "/maps");
    std::string start = elf_ids::hex(addr);
    std::string end = elf_ids::hex(addr + size);
    for (char& c : start) c = static_cast<char>(std::tolower(c));
    for (char& c : end) c = static_cast<char>(std::tolower(c));
    EXPECT_NE(maps.find(start + "-"), std::string::npos) << start << " in " << maps;
    EXPECT_NE(maps.find("-" + end + " "), std::string::npos) << end << " in " << maps;
    // An address in the dynamic loader's code.
    std::istringstream in(maps);
    std::string line;
    uint64_t ld = 0;
    while (std::getline(in, line)) {
        if (line.find("/ld-linux") != std::string::npos && line.find(" r-xp ") != std::string::npos) {
            ld = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
            break;
        }
    }
    ASSERT_NE(ld, 0u) << maps;
    const std::string ld_path = line.substr(line.find('/'));
    o = call("Symbols", "getSymFileInfo", {vyr_test::quoted(process_), std::to_string(ld + 16)});
    EXPECT_NE(o.find("\"DynLoader\":true"), std::string::npos) << o;
    // Its file name is that of its debug file by build ID, when there is one.
    const std::vector<std::string> id = all(elf_ids::run("readelf -n " + ld_path), "Build ID: ([0-9a-f]+)");
    ASSERT_EQ(id.size(), 1u);
    const std::string debug = "/usr/lib/debug/.build-id/" + id[0].substr(0, 2) + "/" + id[0].substr(2) + ".debug";
    if (access(debug.c_str(), R_OK) == 0) {
        EXPECT_NE(o.find("\"FileName\":\"" + debug + "\""), std::string::npos) << o;
    }
}

} // namespace
