// The x86 disassembler over the .text of this machine's libc: every
// instruction start that objdump finds is decoded and formatted to text, by
// our decoder, by Zydis (decoder and Intel formatter, set up once) and by
// objdump itself (`objdump -d -M intel -j .text`, a process per round), in the
// same run. Before timing, each size our decoder gives where it knows the
// instruction is compared with objdump's; a difference fails the benchmark.
// The summary prints instructions per second of each, the ratios, and the
// share of objdump's instructions the decoder knows.
//   VYR_DISASM_BENCH_FILE: the file (default the libc of this machine)
#include <benchmark/benchmark.h>

#include <Zydis/Zydis.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "x86_64/disassembler_x86_64.h"

namespace {

struct Start {
    uint64_t addr;
    size_t offset; // into Code::bytes
    size_t size;   // objdump's size
};

// objdump's instruction starts and the bytes of the section.
struct Code {
    std::string file;
    std::vector<uint8_t> bytes;
    std::vector<Start> starts;
    size_t decoded = 0;
    size_t mismatches = 0;
    std::string first_mismatch;
};

std::string file_name() {
    const char* f = std::getenv("VYR_DISASM_BENCH_FILE");
    return f != nullptr ? f : "/lib/x86_64-linux-gnu/libc.so.6";
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

Code load() {
    Code c;
    c.file = file_name();
    std::istringstream in(run("objdump -d -z -w -M intel -j .text " + c.file));
    std::string line;
    uint64_t next = 0;
    while (std::getline(in, line)) {
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos || line.empty() || line[0] != ' ')
            continue;
        const uint64_t addr = std::stoull(line.substr(0, colon), nullptr, 16);
        const size_t tab = line.find('\t', colon + 2);
        // A gap in the listing: the bytes of the next start do not follow.
        if (!c.bytes.empty() && addr != next)
            c.bytes.resize(c.bytes.size() + 16, 0);
        Start s{addr, c.bytes.size(), 0};
        std::istringstream hex(line.substr(colon + 2, tab == std::string::npos ? std::string::npos : tab - colon - 2));
        std::string b;
        while (hex >> b) {
            c.bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
            s.size++;
        }
        next = addr + s.size;
        if (tab == std::string::npos) {
            if (!c.starts.empty())
                c.starts.back().size += s.size;
            continue;
        }
        if (line.find("(bad)", tab) != std::string::npos)
            continue;
        c.starts.push_back(s);
    }
    c.bytes.resize(c.bytes.size() + 16, 0);
    for (const Start& s : c.starts) {
        const uint64_t left = std::min<uint64_t>(15, c.bytes.size() - s.offset);
        DisassembledInstruction* di = disassemble_x86_64(c.bytes.data() + s.offset, s.addr, left, nullptr);
        if (std::strncmp(di->text, ".byte", 5) == 0)
            continue;
        c.decoded++;
        if (di->size == s.size)
            continue;
        if (c.mismatches++ == 0) {
            char buf[256];
            std::snprintf(buf, sizeof buf, "at 0x%llx: \"%s\" size %llu, objdump %zu",
                          static_cast<unsigned long long>(s.addr), di->text, static_cast<unsigned long long>(di->size),
                          s.size);
            c.first_mismatch = buf;
        }
    }
    return c;
}

const Code& code() {
    static const Code c = load();
    return c;
}

bool usable(benchmark::State& state) {
    const Code& c = code();
    if (c.starts.empty()) {
        state.SkipWithError(("objdump listed no instructions of " + c.file).c_str());
        return false;
    }
    if (c.mismatches != 0) {
        state.SkipWithError(
            ("sizes differ from objdump's: " + std::to_string(c.mismatches) + ", first " + c.first_mismatch).c_str());
        return false;
    }
    return true;
}

void BM_Vyrlink(benchmark::State& state) {
    if (!usable(state))
        return;
    const Code& c = code();
    size_t chars = 0;
    for (auto _ : state) {
        for (const Start& s : c.starts) {
            const uint64_t left = std::min<uint64_t>(15, c.bytes.size() - s.offset);
            DisassembledInstruction* di = disassemble_x86_64(c.bytes.data() + s.offset, s.addr, left, nullptr);
            chars += std::strlen(di->text);
        }
    }
    benchmark::DoNotOptimize(chars);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.starts.size()));
    state.counters["decoded_share"] = static_cast<double>(c.decoded) / static_cast<double>(c.starts.size());
}
BENCHMARK(BM_Vyrlink)->Unit(benchmark::kMillisecond);

void BM_Zydis(benchmark::State& state) {
    if (!usable(state))
        return;
    const Code& c = code();
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    char text[256];
    size_t chars = 0;
    for (auto _ : state) {
        for (const Start& s : c.starts) {
            const size_t left = std::min<size_t>(15, c.bytes.size() - s.offset);
            if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, c.bytes.data() + s.offset, left, &insn, ops)))
                continue;
            ZydisFormatterFormatInstruction(&formatter, &insn, ops, insn.operand_count_visible, text, sizeof text,
                                            s.addr, ZYAN_NULL);
            chars += std::strlen(text);
        }
    }
    benchmark::DoNotOptimize(chars);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.starts.size()));
}
BENCHMARK(BM_Zydis)->Unit(benchmark::kMillisecond);

// objdump in a process of its own; its CPU time is the child's, taken from
// the resource usage of waited-for children.
void BM_Objdump(benchmark::State& state) {
    if (!usable(state))
        return;
    const Code& c = code();
    const std::string command = "objdump -d -M intel -j .text " + c.file + " > /dev/null";
    double child_cpu = 0;
    for (auto _ : state) {
        rusage before{};
        getrusage(RUSAGE_CHILDREN, &before);
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("objdump failed");
            return;
        }
        rusage after{};
        getrusage(RUSAGE_CHILDREN, &after);
        auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        child_cpu += secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.starts.size()));
    state.counters["child_cpu_ns_per_insn"] =
        child_cpu * 1e9 / static_cast<double>(state.iterations() * c.starts.size());
}
BENCHMARK(BM_Objdump)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps the rates for the summary; objdump's rate is taken from its own CPU
// time, the in-process ones from theirs.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            const double items = static_cast<double>(r.iterations) * static_cast<double>(code().starts.size());
            double cpu = r.GetAdjustedCPUTime() * static_cast<double>(r.iterations) / 1e3; // ms to s
            auto child = r.counters.find("child_cpu_ns_per_insn");
            if (child != r.counters.end())
                cpu = child->second.value * items / 1e9;
            rates[r.run_name.function_name] = cpu > 0 ? items / cpu : 0;
        }
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const Code& c = code();
    std::printf("%s: %zu instruction starts, %zu decoded (%.1f%%), %zu size mismatches\n", c.file.c_str(),
                c.starts.size(), c.decoded,
                100.0 * static_cast<double>(c.decoded) / static_cast<double>(c.starts.size()), c.mismatches);
    for (const auto& [name, rate] : reporter.rates)
        std::printf("%-12s %.3g instructions per CPU second\n", name.c_str(), rate);
    const double ours = reporter.rates["BM_Vyrlink"];
    if (reporter.rates["BM_Zydis"] > 0)
        std::printf("Vyrlink / Zydis   %.2f\n", ours / reporter.rates["BM_Zydis"]);
    if (reporter.rates["BM_Objdump"] > 0)
        std::printf("Vyrlink / objdump %.2f\n", ours / reporter.rates["BM_Objdump"]);
    benchmark::Shutdown();
    return c.mismatches != 0 ? 1 : 0;
}
