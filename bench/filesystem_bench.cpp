// FileSystem throughput: a 256 MiB file read and written through a real agent
// over TCP loopback in 1 MiB pieces (a client that offers "ZeroCopy", so the
// data travels as binary blocks), beside, in the same iteration, a plain local
// read of that file and a raw loopback TCP copy of 256 MiB. Each benchmark
// reports MB/s of all three, both ratios, and the CPU time the agent (all its
// threads) and this process spent per MiB.
//
// The agent is found through the environment variable VYR_AGENT_PATH, else
// next to this program's build directory (../main/agent). Run it inside a
// private network namespace, as every program that opens sockets.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/peer_wire.h"
#include "framework/fd.h"

namespace {

using namespace vyr_bench;

constexpr size_t kFileSize = size_t{256} << 20;
constexpr size_t kPiece = size_t{1} << 20;
constexpr size_t kPieces = kFileSize / kPiece;
constexpr int kWindow = 4; // commands in flight on the handle's queue

// Escape framing of the agent's channel.
constexpr unsigned char kEsc = 3;
constexpr unsigned char kCodeData = 0;
constexpr unsigned char kCodeEom = 1;
constexpr unsigned char kCodeBlock = 3;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// CPU seconds of a whole process (all its threads), from its stat line.
double process_cpu(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    char buf[1024] = {};
    if (fd.get() < 0 || read(fd.get(), buf, sizeof(buf) - 1) <= 0)
        return -1;
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr)
        return -1;
    unsigned long ut = 0, st = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
        return -1;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// A message decoder for a channel on which the agent may send binary blocks.
class Decoder {
public:
    explicit Decoder(int fd) : fd_(fd) {}
    // The next message's bytes (escapes resolved, blocks inlined), without its marker.
    bool next(std::string* msg) {
        msg->clear();
        for (;;) {
            if (pos_ == len_ && !fill())
                return false;
            // Plain bytes up to the next escape byte go in one piece.
            const char* run = buf_.data() + pos_;
            const void* esc = std::memchr(run, kEsc, len_ - pos_);
            const size_t plain =
                esc != nullptr ? static_cast<size_t>(static_cast<const char*>(esc) - run) : len_ - pos_;
            msg->append(run, plain);
            pos_ += plain;
            if (esc == nullptr)
                continue;
            pos_++;
            const int code = byte();
            if (code == kCodeData) {
                msg->push_back(static_cast<char>(kEsc));
            } else if (code == kCodeEom) {
                return true;
            } else if (code == kCodeBlock) {
                size_t size = 0;
                int shift = 0;
                int g;
                do {
                    g = byte();
                    if (g < 0)
                        return false;
                    size |= static_cast<size_t>(g & 0x7f) << shift;
                    shift += 7;
                } while (g & 0x80);
                while (size > 0) {
                    if (pos_ == len_ && !fill())
                        return false;
                    const size_t n = std::min(size, len_ - pos_);
                    msg->append(buf_.data() + pos_, n);
                    pos_ += n;
                    size -= n;
                }
            } else {
                return false;
            }
        }
    }

private:
    bool fill() {
        ssize_t n;
        do {
            n = recv(fd_, buf_.data(), buf_.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return true;
    }
    int byte() {
        if (pos_ == len_ && !fill())
            return -1;
        return static_cast<unsigned char>(buf_[pos_++]);
    }

    int fd_;
    std::vector<char> buf_ = std::vector<char>(size_t{1} << 20);
    size_t pos_ = 0;
    size_t len_ = 0;
};

// Fields of a message body.
std::vector<std::string> split(const std::string& body) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < body.size(); i++) {
        if (body[i] != 0)
            continue;
        out.push_back(body.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

// Bytes as they go on the wire: the escape byte doubled.
void append_escaped(std::string* wire, const char* data, size_t size) {
    const char* end = data + size;
    while (data < end) {
        const void* esc = std::memchr(data, kEsc, static_cast<size_t>(end - data));
        const char* stop = esc != nullptr ? static_cast<const char*>(esc) + 1 : end;
        wire->append(data, static_cast<size_t>(stop - data));
        if (esc != nullptr)
            wire->push_back(static_cast<char>(kCodeData));
        data = stop;
    }
}

// The 256 MiB file, its contents, and the agent with one ZeroCopy client.
class Setup {
public:
    Setup() {
        char tmpl[] = "/tmp/vyr-fsbench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir_ = tmpl;
        src_ = dir_ + "/src";
        dst_ = dir_ + "/dst";
        data_.resize(kFileSize);
        uint64_t x = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < kFileSize; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&data_[i], &x, 8);
        }
        Fd f(open(src_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (f.get() < 0 || write(f.get(), data_.data(), kFileSize) != static_cast<ssize_t>(kFileSize))
            return;
        sock_ = connect_loopback(agent_.port());
        if (sock_.get() < 0)
            return;
        dec_ = std::make_unique<Decoder>(sock_.get());
        std::string msg;
        if (!dec_->next(&msg))
            return; // the agent's Hello
        send_all(sock_.get(), message({"E", "Locator", "Hello", "[\"ZeroCopy\"]"}));
        ok_ = true;
    }
    ~Setup() {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    pid_t agent_pid() const { return agent_.pid(); }
    const std::string& src() const { return src_; }
    const std::string& dst() const { return dst_; }
    const std::vector<char>& data() const { return data_; }

    bool send(const std::string& wire) { return send_all(sock_.get(), wire); }
    // The next message as it came, escapes resolved and blocks inlined.
    bool next_message(std::string* msg) { return dec_->next(msg); }
    // The fields after the token of the next reply.
    std::vector<std::string> reply() {
        std::string msg;
        while (dec_->next(&msg)) {
            std::vector<std::string> f = split(msg);
            if (f.size() >= 2 && f[0] == "R")
                return std::vector<std::string>(f.begin() + 2, f.end());
        }
        return {};
    }
    std::vector<std::string> call(const std::vector<std::string>& fields) {
        if (!send(message(fields)))
            return {};
        return reply();
    }

private:
    AgentServer agent_;
    std::string dir_, src_, dst_;
    std::vector<char> data_;
    Fd sock_;
    std::unique_ptr<Decoder> dec_;
    bool ok_ = false;
};

Setup& setup() {
    static Setup s;
    return s;
}

std::string read_command(const std::string& handle, size_t piece) {
    return message({"C", "r", "FileSystem", "read", handle, std::to_string(piece * kPiece), std::to_string(kPiece)});
}

std::string write_command(const std::string& handle, size_t piece, const char* data) {
    std::string wire = std::string("C\0w\0FileSystem\0write\0", 21) + handle + '\0' + std::to_string(piece * kPiece) +
                       '\0' + "(" + std::to_string(kPiece) + ")";
    append_escaped(&wire, data, kPiece);
    wire += '\0';
    wire += "\x03\x01";
    return wire;
}

// A read reply: "R", its token, the data as a binary block "(<size>)" and
// the bytes, an empty error field, and end of file false.
bool read_reply_matches(const std::string& msg, const char* expected) {
    const std::string head = std::string("R\0r\0(", 5) + std::to_string(kPiece) + ")";
    const std::string tail("\0\0false\0", 8);
    if (msg.size() != head.size() + kPiece + tail.size())
        return false;
    if (msg.compare(0, head.size(), head) != 0 || msg.compare(msg.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    return std::memcmp(msg.data() + head.size(), expected, kPiece) == 0;
}

// Reads the file through the agent; false when a reply is wrong.
bool fs_read(Setup& s) {
    std::vector<std::string> o = s.call({"C", "o", "FileSystem", "open", "\"" + s.src() + "\"", "1", "{}"});
    if (o.size() != 2 || !o[0].empty())
        return false;
    size_t sent = 0;
    for (; sent < kWindow; sent++) s.send(read_command(o[1], sent));
    for (size_t got = 0; got < kPieces; got++) {
        std::string msg;
        if (!s.next_message(&msg) || !read_reply_matches(msg, s.data().data() + got * kPiece)) {
            std::fprintf(stderr, "read reply %zu is not the data asked\n", got);
            return false;
        }
        if (sent < kPieces)
            s.send(read_command(o[1], sent++));
    }
    return s.call({"C", "c", "FileSystem", "close", o[1]}) == std::vector<std::string>{""};
}

// Writes the file through the agent; false when a reply is wrong.
bool fs_write(Setup& s) {
    std::vector<std::string> o =
        s.call({"C", "o", "FileSystem", "open", "\"" + s.dst() + "\"", std::to_string(2 | 8 | 0x10), "{}"});
    if (o.size() != 2 || !o[0].empty())
        return false;
    size_t sent = 0;
    for (; sent < kWindow; sent++) s.send(write_command(o[1], sent, s.data().data() + sent * kPiece));
    for (size_t got = 0; got < kPieces; got++) {
        std::vector<std::string> r = s.reply();
        if (r != std::vector<std::string>{""}) {
            std::fprintf(stderr, "write reply %zu: %s\n", r.size(), r.empty() ? "-" : r[0].c_str());
            return false;
        }
        if (sent < kPieces) {
            s.send(write_command(o[1], sent, s.data().data() + sent * kPiece));
            sent++;
        }
    }
    if (s.call({"C", "c", "FileSystem", "close", o[1]}) != std::vector<std::string>{""})
        return false;
    struct stat st {};
    return stat(s.dst().c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kFileSize;
}

// The baselines: the file read locally in the same pieces, and 256 MiB
// copied over a raw loopback TCP connection.
double local_read_s(const std::string& path) {
    std::vector<char> buf(kPiece);
    const double t0 = now_s();
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    size_t total = 0;
    ssize_t n;
    while ((n = read(f.get(), buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
    const double t1 = now_s();
    return total == kFileSize ? t1 - t0 : -1;
}

double tcp_copy_s(const std::vector<char>& data) {
    Fd lst(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(lst.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lst.get(), 1) != 0 ||
        getsockname(lst.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    const double t0 = now_s();
    size_t received = 0;
    std::thread receiver([&] {
        Fd c(accept4(lst.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::vector<char> buf(kPiece);
        ssize_t n;
        while ((n = recv(c.get(), buf.data(), buf.size(), 0)) > 0) received += static_cast<size_t>(n);
    });
    {
        Fd out = connect_loopback(ntohs(a.sin_port));
        for (size_t i = 0; i < kPieces; i++) send_all(out.get(), data.data() + i * kPiece, kPiece);
    }
    receiver.join();
    const double t1 = now_s();
    return received == kFileSize ? t1 - t0 : -1;
}

void report(benchmark::State& state, double fs_s, double local_s, double tcp_s, double agent_cpu, double client_cpu) {
    const double n = static_cast<double>(state.iterations());
    const double mb = static_cast<double>(kFileSize) / 1e6;
    const double mib = static_cast<double>(kFileSize >> 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
    state.counters["fs_MBps"] = mb * n / fs_s;
    state.counters["local_read_MBps"] = mb * n / local_s;
    state.counters["tcp_copy_MBps"] = mb * n / tcp_s;
    state.counters["fs_vs_local_read"] = local_s / fs_s;
    state.counters["fs_vs_tcp_copy"] = tcp_s / fs_s;
    state.counters["agent_cpu_ms_per_MiB"] = agent_cpu * 1e3 / (mib * n);
    state.counters["client_cpu_ms_per_MiB"] = client_cpu * 1e3 / (mib * n);
}

void run(benchmark::State& state, bool (*transfer)(Setup&)) {
    Setup& s = setup();
    if (!s.ok()) {
        state.SkipWithError("no agent or no test file");
        return;
    }
    double fs_s = 0, local_s = 0, tcp_s = 0, agent_cpu = 0, client_cpu = 0;
    for (auto _ : state) {
        const double a0 = process_cpu(s.agent_pid());
        const double c0 = self_cpu();
        const double t0 = now_s();
        if (!transfer(s)) {
            state.SkipWithError("a FileSystem reply was wrong");
            return;
        }
        const double t1 = now_s();
        agent_cpu += process_cpu(s.agent_pid()) - a0;
        client_cpu += self_cpu() - c0;
        state.SetIterationTime(t1 - t0);
        fs_s += t1 - t0;
        const double l = local_read_s(s.src());
        const double t = tcp_copy_s(s.data());
        if (l < 0 || t < 0) {
            state.SkipWithError("a baseline failed");
            return;
        }
        local_s += l;
        tcp_s += t;
    }
    report(state, fs_s, local_s, tcp_s, agent_cpu, client_cpu);
}

void BM_FileSystemRead(benchmark::State& state) { run(state, fs_read); }
void BM_FileSystemWrite(benchmark::State& state) { run(state, fs_write); }

BENCHMARK(BM_FileSystemRead)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FileSystemWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
