// Messages per second through the channel layer on one thread: a small
// command is encoded, framed, sent over a UNIX socketpair, decoded and
// dispatched to its handler, whose reply makes the same way back. One command
// at a time, and batches in flight (which the output queue merges into few
// writes). The baseline in the same run moves the same framed bytes over a
// socketpair with plain send and recv.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/channel.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "main/framework.h"

// Benchmarks link only the framework, so the test transport is built into
// this program from its source.
#include "tests/support/pair_channel.cpp"

namespace {

inline constexpr char kService[] = "Bench";
inline constexpr char kPing[] = "ping";

void command_ping(const char* token, Channel* c) {
    long n = json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    json_write_long(&c->out, n + 1);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

struct Batch {
    int outstanding = 0; // replies still to come
    long sum = 0;        // of the results, so that nothing is optimised away
};

void on_pong(Channel* c, void* arg, int error) {
    Batch* b = static_cast<Batch*>(arg);
    if (error != 0 || read_errno(&c->inp) != 0)
        std::abort();
    b->sum += json_read_long(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    if (--b->outstanding == 0)
        cancel_event_loop();
}

void send_ping(Channel* c, Batch* b, long n) {
    protocol_send_command(c, kService, kPing, on_pong, b);
    json_write_long(&c->out, n);
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// One connected pair for the whole program.
struct Setup {
    Protocol* client = nullptr;
    Protocol* agent = nullptr;
    PairChannels pc{};
};

Setup& setup() {
    static Setup s = [] {
        Setup v;
        ini_framework();
        v.client = protocol_alloc();
        v.agent = protocol_alloc();
        add_command_handler(v.agent, kService, kPing, command_ping);
        v.pc = pair_channels_create_socketpair(v.client, v.agent);
        channel_start(v.pc.a);
        channel_start(v.pc.b);
        if (!pair_run_until(
                [&] { return v.pc.a->state == ChannelStateConnected && v.pc.b->state == ChannelStateConnected; })) {
            std::fprintf(stderr, "the channels did not connect\n");
            std::abort();
        }
        return v;
    }();
    return s;
}

void BM_CommandRoundTrip(benchmark::State& state) {
    Setup& s = setup();
    const int batch = static_cast<int>(state.range(0));
    Batch b;
    long n = 0;
    for (auto _ : state) {
        b.outstanding = batch;
        for (int i = 0; i < batch; i++) send_ping(s.pc.a, &b, n++);
        run_event_loop();
    }
    benchmark::DoNotOptimize(b.sum);
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch * 2), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommandRoundTrip)->Arg(1)->Arg(16)->Arg(256);

// The same bytes as the framed command and reply, moved with plain calls.
void BM_SocketpairBaseline(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    static const char kCmd[] = "C\0"
                               "12\0"
                               "Bench\0"
                               "ping\0"
                               "12\0"
                               "\3\1";
    static const char kReply[] = "R\0"
                                 "12\0"
                                 "\0"
                                 "13\0"
                                 "\3\1";
    const std::string cmd(kCmd, sizeof(kCmd) - 1);
    const std::string reply(kReply, sizeof(kReply) - 1);
    std::string cmds;
    std::string replies;
    for (int i = 0; i < batch; i++) {
        cmds += cmd;
        replies += reply;
    }
    std::string buf(cmds.size() + replies.size(), '\0');
    auto move = [&](int from, int to, const std::string& data) {
        if (send(from, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()))
            std::abort();
        size_t got = 0;
        while (got < data.size()) {
            ssize_t n = recv(to, buf.data() + got, data.size() - got, 0);
            if (n <= 0)
                std::abort();
            got += static_cast<size_t>(n);
        }
    };
    for (auto _ : state) {
        move(fds[0], fds[1], cmds);
        move(fds[1], fds[0], replies);
    }
    close(fds[0]);
    close(fds[1]);
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch * 2), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SocketpairBaseline)->Arg(1)->Arg(16)->Arg(256);

} // namespace

BENCHMARK_MAIN();
