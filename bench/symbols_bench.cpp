// Code addresses to symbols through the agent's Symbols service: for
// 10,000 random code addresses of the generated DWARF-4 library
// (bench/make-dwarf-lib.sh), preloaded into a sleeping debuggee the agent
// attaches to, "findByAddr" and then "getContext" of the symbol found for
// its "Name", over TCP loopback, each reply awaited. The cold pass is the
// first one after the attach (the agent reads the debug information); the
// warm pass repeats the addresses. Beside it, in the same run, the peers
// answer the same addresses from the library file: llvm-symbolizer-14
// --functions=short (the DWARF names; one process reading all addresses) and gdb in batch mode
// ("info symbol ADDR" for each). Before the times, the agent's names are
// compared with llvm-symbolizer's function names and between the passes.
// Reported: wall and CPU time per address of each, the ratios of the
// agent's passes over each peer, and the peak resident set of each.
// Then the per-symbol cost of sizes and addresses: "getContext" of each
// distinct symbol found, reading its "Size" and "Address", against gdb in
// batch mode printing "sizeof" and "&" of the same symbols (by the linkage
// name at the agent's address, which gdb resolves to that one function);
// the agent's addresses, less the load address, are checked against gdb's
// (mismatches counted). gdb's time includes its start (gdb_startup_ms is
// gdb loading the library alone).
//   VYR_DWARF_BENCH_LIB: the library (default build/bench/dwarf-lib/libdwarfbench.so)
// Run it inside a private network namespace with loopback up.
#include <benchmark/benchmark.h>

#include <cxxabi.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/dwarf_lib.h"
#include "bench/support/peer_wire.h"

namespace {

using namespace vyr_bench;

// One pass over every address: findByAddr, then getContext of the symbol
// for its name; the names ("??" when none), and the symbols' IDs in `ids`
// when given.
std::vector<std::string> agent_pass(Session& s, const std::string& process, const std::vector<uint64_t>& at,
                                    std::vector<std::string>* ids = nullptr) {
    std::vector<std::string> answers(at.size(), "??");
    const std::regex id_re("^\"(@M[^\"]*)\"$");
    const std::regex name_re("\"Name\":\"([^\"]*)\"");
    unsigned token = 0;
    // The reply to the command just sent (events in between are passed over).
    auto reply = [&](const std::string& t) {
        for (;;) {
            std::vector<std::string> m = read_message(*s.reader);
            if (m.empty())
                return m;
            if (m.size() >= 2 && m[0] == "R" && m[1] == t)
                return m;
        }
    };
    for (size_t i = 0; i < at.size(); i++) {
        std::string t = std::to_string(token++);
        send_all(s.fd, message({"C", t, "Symbols", "findByAddr", process, std::to_string(at[i])}));
        std::vector<std::string> m = reply(t);
        std::smatch id;
        if (m.size() < 4 || !std::regex_search(m[3], id, id_re))
            continue;
        if (ids != nullptr)
            ids->push_back(id[1]);
        t = std::to_string(token++);
        send_all(s.fd, message({"C", t, "Symbols", "getContext", "\"" + std::string(id[1]) + "\""}));
        m = reply(t);
        std::smatch name;
        if (m.size() >= 4 && std::regex_search(m[3], name, name_re))
            answers[i] = name[1];
    }
    return answers;
}

// The "Size" and "Address" of a symbol's context (-1 when the reply has none).
struct SizeAddress {
    long long size = -1;
    long long address = -1;
};

// One getContext per symbol ID, each reply awaited, reading "Size" and "Address".
std::vector<SizeAddress> agent_contexts(Session& s, const std::vector<std::string>& ids) {
    std::vector<SizeAddress> out(ids.size());
    const std::regex size_re("\"Size\":([0-9]+)");
    const std::regex address_re("\"Address\":([0-9]+)");
    for (size_t i = 0; i < ids.size(); i++) {
        const std::string t = "x" + std::to_string(i);
        send_all(s.fd, message({"C", t, "Symbols", "getContext", "\"" + ids[i] + "\""}));
        std::vector<std::string> m;
        do m = read_message(*s.reader);
        while (!m.empty() && !(m.size() >= 2 && m[0] == "R" && m[1] == t));
        if (m.size() < 4)
            continue;
        std::smatch v;
        if (std::regex_search(m[3], v, size_re))
            out[i].size = std::stoll(v[1]);
        if (std::regex_search(m[3], v, address_re))
            out[i].address = std::stoll(v[1]);
    }
    return out;
}

// The demangled form of an ELF symbol's name (the name itself when it is not mangled).
std::string demangled(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
    return status == 0 && d != nullptr ? std::string(d.get()) : name;
}

// The library's ELF symbols at each link address (the first one nm lists),
// leaving out names gdb cannot tell apart: those whose demangled form is at
// more than one address (the static functions each unit has of its own,
// the complete, base and deleting destructors of a class). gdb resolves
// the others to exactly one function, where the short DWARF names the
// agent reports ("_M_construct", ...) name many.
std::map<uint64_t, std::string> elf_names() {
    std::map<uint64_t, std::string> out;
    std::map<std::string, std::set<uint64_t>> places;
    std::istringstream in(run("nm --defined-only " + library()));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, kind, name;
        if (!(f >> addr >> kind >> name) || (kind != "T" && kind != "t" && kind != "W" && kind != "w"))
            continue;
        const uint64_t a = std::stoull(addr, nullptr, 16);
        out.emplace(a, name);
        places[demangled(name)].insert(a);
    }
    for (auto i = out.begin(); i != out.end();)
        i = places[demangled(i->second)].size() > 1 ? out.erase(i) : std::next(i);
    return out;
}

void BM_FindByAddr(benchmark::State& state) {
    const std::vector<uint64_t> link = code_addresses();
    if (link.empty()) {
        state.SkipWithError(("no functions in " + library() + "; build the target dwarf_bench_lib").c_str());
        return;
    }
    setenv("LD_PRELOAD", library().c_str(), 1);
    Child sleeper({VYR_DEBUGGEE_SLEEPER}, STDOUT_FILENO);
    unsetenv("LD_PRELOAD");
    if (sleeper.expect(std::regex("naps=(0x[0-9a-f]+)\n")).empty()) {
        state.SkipWithError("the debuggee did not start");
        return;
    }
    const uint64_t base = load_base(sleeper.pid());
    if (base == 0) {
        state.SkipWithError("the library is not mapped in the debuggee");
        return;
    }
    std::vector<uint64_t> at;
    for (uint64_t a : link) at.push_back(base + a);
    char in_path[] = "/tmp/vyr-syms-in-XXXXXX";
    const int in = mkstemp(in_path);
    char gdb_path[] = "/tmp/vyr-syms-gdb-XXXXXX";
    const int gdb_in = mkstemp(gdb_path);
    {
        std::string text;
        std::string gdb;
        char buf[64];
        for (uint64_t a : link) {
            std::snprintf(buf, sizeof(buf), "0x%llx\n", static_cast<unsigned long long>(a));
            text += buf;
            gdb += "info symbol " + std::string(buf);
        }
        if (write(in, text.data(), text.size()) < 0 || write(gdb_in, gdb.data(), gdb.size()) < 0) {
            state.SkipWithError("cannot write the address lists");
            return;
        }
        close(in);
        close(gdb_in);
    }
    char ctx_gdb_path[] = "/tmp/vyr-syms-ctx-XXXXXX";
    close(mkstemp(ctx_gdb_path));
    const std::string process = "\"P" + std::to_string(sleeper.pid()) + "\"";
    for (auto _ : state) {
        AgentServer agent_server;
        Fd fd = agent_server.port() == 0 ? Fd() : connect_loopback(agent_server.port());
        Reader reader(fd.get());
        const pid_t agent = agent_server.pid();
        if (fd.get() < 0 || read_message(reader).empty() ||
            !send_all(fd.get(), message({"E", "Locator", "Hello", "[]"})) ||
            !send_all(fd.get(), message({"C", "a", "Processes", "attach", process})) ||
            !await(reader, "a", "contextSuspended")) {
            state.SkipWithError("the agent did not attach");
            break;
        }
        Session session{fd.get(), &reader};
        double t0 = now_s();
        double c0 = agent > 0 ? cpu_seconds(agent) : 0;
        const std::vector<std::string> cold = agent_pass(session, process, at);
        const double cold_wall = now_s() - t0;
        const double cold_cpu = agent > 0 ? cpu_seconds(agent) - c0 : 0;
        t0 = now_s();
        c0 = agent > 0 ? cpu_seconds(agent) : 0;
        std::vector<std::string> found;
        const std::vector<std::string> warm = agent_pass(session, process, at, &found);
        const double warm_wall = now_s() - t0;
        const double warm_cpu = agent > 0 ? cpu_seconds(agent) - c0 : 0;

        // Sizes and addresses: getContext of each distinct symbol found.
        std::vector<std::string> ids;
        {
            std::set<std::string> seen;
            for (const std::string& id : found)
                if (seen.insert(id).second)
                    ids.push_back(id);
        }
        t0 = now_s();
        c0 = agent > 0 ? cpu_seconds(agent) : 0;
        const std::vector<SizeAddress> contexts = agent_contexts(session, ids);
        const double ctx_wall = now_s() - t0;
        const double ctx_cpu = agent > 0 ? cpu_seconds(agent) - c0 : 0;
        const long agent_rss = agent > 0 ? peak_rss_kb(agent) : 0;

        const PeerRun sym = run_peer(
            {"llvm-symbolizer-14", "--obj=" + library(), "--no-inlines", "--functions=short", "--output-style=GNU"},
            in_path);
        const PeerRun gdb = run_peer({"gdb", "-batch", "-nx", "-x", gdb_path, library()}, "/dev/null");

        // gdb on the same symbols, by the linkage name at the agent's
        // address: "print sizeof" and "print &" of each, each after a mark
        // so that a name gdb does not know cannot shift the answers.
        std::vector<size_t> asked;
        std::vector<uint64_t> agent_link;
        {
            const std::map<uint64_t, std::string> names = elf_names();
            std::string script;
            for (size_t i = 0; i < contexts.size(); i++) {
                if (contexts[i].address < 0 || static_cast<uint64_t>(contexts[i].address) < base)
                    continue;
                const uint64_t a = static_cast<uint64_t>(contexts[i].address) - base;
                const auto name = names.find(a);
                if (name == names.end())
                    continue;
                script += "echo @" + std::to_string(asked.size()) + "\\n\nprint sizeof('" + name->second +
                          "')\nprint &'" + name->second + "'\n";
                asked.push_back(i);
                agent_link.push_back(a);
            }
            std::ofstream(ctx_gdb_path) << script;
        }
        const PeerRun gdb_ctx = run_peer({"gdb", "-batch", "-nx", "-x", ctx_gdb_path, library()}, "/dev/null");
        const PeerRun gdb_idle = run_peer({"gdb", "-batch", "-nx", library()}, "/dev/null");
        std::vector<long long> gdb_address(asked.size(), -1);
        {
            const std::regex mark_re("^@([0-9]+)$");
            const std::regex address_re("^\\$[0-9]+ = \\(.*\\) 0x([0-9a-f]+) <");
            std::istringstream out(gdb_ctx.output);
            std::string l;
            size_t k = asked.size();
            std::smatch v;
            while (std::getline(out, l)) {
                if (std::regex_match(l, v, mark_re))
                    k = std::stoul(v[1]);
                else if (k < asked.size() && std::regex_search(l, v, address_re))
                    gdb_address[k] = std::stoll(v[1], nullptr, 16);
            }
        }
        unsigned address_mismatch = 0;
        unsigned gdb_unanswered = 0;
        for (size_t k = 0; k < asked.size(); k++) {
            if (gdb_address[k] < 0) {
                gdb_unanswered++;
                continue;
            }
            if (static_cast<uint64_t>(gdb_address[k]) != agent_link[k] && address_mismatch++ < 3)
                std::fprintf(stderr, "%s: agent Address 0x%llx, gdb 0x%llx\n", ids[asked[k]].c_str(),
                             static_cast<unsigned long long>(agent_link[k]),
                             static_cast<unsigned long long>(gdb_address[k]));
        }
        unsigned agent_sized = 0;
        for (const SizeAddress& c : contexts)
            if (c.size >= 0)
                agent_sized++;

        // GNU style: the function's name, then its file and line.
        std::istringstream sym_lines(sym.output);
        std::string line;
        std::string where;
        unsigned mismatch = 0;
        unsigned known = 0;
        for (size_t i = 0; i < at.size() && std::getline(sym_lines, line) && std::getline(sym_lines, where); i++) {
            if (cold[i] != warm[i])
                mismatch++;
            if (line == "??")
                continue;
            known++;
            if (line != warm[i] && mismatch++ < 3)
                std::fprintf(stderr, "0x%llx: agent %s, llvm-symbolizer %s\n", static_cast<unsigned long long>(link[i]),
                             warm[i].c_str(), line.c_str());
        }
        const double n = static_cast<double>(at.size());
        state.SetIterationTime(warm_wall);
        state.counters["addresses"] = n;
        state.counters["answered_by_llvm_symbolizer"] = known;
        state.counters["mismatch_llvm_symbolizer"] = mismatch;
        state.counters["agent_cold_us_per_addr"] = cold_wall / n * 1e6;
        state.counters["agent_cold_cpu_us_per_addr"] = cold_cpu / n * 1e6;
        state.counters["agent_warm_us_per_addr"] = warm_wall / n * 1e6;
        state.counters["agent_warm_cpu_us_per_addr"] = warm_cpu / n * 1e6;
        state.counters["llvm_symbolizer_us_per_addr"] = sym.wall / n * 1e6;
        state.counters["llvm_symbolizer_cpu_us_per_addr"] = sym.cpu / n * 1e6;
        state.counters["gdb_us_per_addr"] = gdb.wall / n * 1e6;
        state.counters["gdb_cpu_us_per_addr"] = gdb.cpu / n * 1e6;
        state.counters["warm_vs_llvm_symbolizer"] = warm_wall / sym.wall;
        state.counters["warm_vs_gdb"] = warm_wall / gdb.wall;
        state.counters["cold_vs_llvm_symbolizer"] = cold_wall / sym.wall;
        state.counters["cold_vs_gdb"] = cold_wall / gdb.wall;
        const double symbols = static_cast<double>(ids.size());
        const double asked_n = static_cast<double>(asked.size());
        state.counters["symbols"] = symbols;
        state.counters["symbols_with_size"] = agent_sized;
        state.counters["symbols_asked_gdb"] = asked_n;
        state.counters["unanswered_by_gdb"] = gdb_unanswered;
        state.counters["mismatch_gdb_address"] = address_mismatch;
        state.counters["agent_ctx_us_per_sym"] = ctx_wall / symbols * 1e6;
        state.counters["agent_ctx_cpu_us_per_sym"] = ctx_cpu / symbols * 1e6;
        state.counters["gdb_ctx_us_per_sym"] = gdb_ctx.wall / asked_n * 1e6;
        state.counters["gdb_ctx_cpu_us_per_sym"] = gdb_ctx.cpu / asked_n * 1e6;
        state.counters["gdb_startup_ms"] = gdb_idle.wall * 1e3;
        state.counters["ctx_vs_gdb"] = (ctx_wall / symbols) / (gdb_ctx.wall / asked_n);
        state.counters["ctx_cpu_vs_gdb"] = (ctx_cpu / symbols) / (gdb_ctx.cpu / asked_n);
        state.counters["agent_peak_rss_kb"] = static_cast<double>(agent_rss);
        state.counters["llvm_symbolizer_peak_rss_kb"] = static_cast<double>(sym.rss_kb);
        state.counters["gdb_peak_rss_kb"] = static_cast<double>(gdb.rss_kb);
    }
    unlink(in_path);
    unlink(gdb_path);
    unlink(ctx_gdb_path);
}

BENCHMARK(BM_FindByAddr)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
