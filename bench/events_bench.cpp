// Cost of the event loop: immediate events posted and dispatched on the
// dispatch thread, and events posted by another thread, against a plain
// indirect call as the baseline of the same run. The counters show that posts
// of the dispatch thread take no lock and, while the node pool lasts, no heap.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <thread>

#include "framework/events.h"
#include "framework/events_internal.h"
#include "main/framework.h"

namespace {

constexpr int kBatch = 1000; // events per benchmark iteration

int remaining = 0;

void count_down(void*) {
    if (--remaining == 0)
        cancel_event_loop();
}

// Each event posts the next one, so exactly one event is queued at a time.
void chain(void*) {
    if (--remaining == 0) {
        cancel_event_loop();
        return;
    }
    post_event(chain, nullptr);
}

void add_counters(benchmark::State& state, const EventsStats& before, const EventsStats& after, double events) {
    state.counters["locks/event"] = static_cast<double>(after.lock_count - before.lock_count) / events;
    state.counters["heap/event"] =
        static_cast<double>(after.heap_nodes_allocated - before.heap_nodes_allocated) / events;
}

// Baseline: the handler called through a pointer, with no queue at all.
void BM_DirectCall(benchmark::State& state) {
    EventCallBack volatile handler = count_down;
    for (auto _ : state) {
        remaining = kBatch + 1;
        for (int i = 0; i < kBatch; i++) handler(nullptr);
        benchmark::DoNotOptimize(remaining);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DirectCall);

// A batch of immediate posts, then the loop runs them all. A batch beyond the
// 512 pooled nodes shows the heap taking over.
void BM_PostThenDispatch(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    EventsStats before, posted;
    events_get_stats(&before);
    uint64_t post_locks = 0, post_heap = 0;
    for (auto _ : state) {
        remaining = batch;
        EventsStats s0;
        events_get_stats(&s0);
        for (int i = 0; i < batch; i++) post_event(count_down, nullptr);
        events_get_stats(&posted);
        post_locks += posted.lock_count - s0.lock_count;
        post_heap += posted.heap_nodes_allocated - s0.heap_nodes_allocated;
        run_event_loop();
    }
    EventsStats after;
    events_get_stats(&after);
    double events = static_cast<double>(state.iterations()) * batch;
    add_counters(state, before, after, events);
    state.counters["post_locks/event"] = static_cast<double>(post_locks) / events;
    state.counters["post_heap/event"] = static_cast<double>(post_heap) / events;
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostThenDispatch)->Arg(500)->Arg(2000);

// Post and dispatch alternate: each handler posts the next event.
void BM_PostAndDispatchChain(benchmark::State& state) {
    EventsStats before;
    events_get_stats(&before);
    for (auto _ : state) {
        remaining = kBatch;
        post_event(chain, nullptr);
        run_event_loop();
    }
    EventsStats after;
    events_get_stats(&after);
    add_counters(state, before, after, static_cast<double>(state.iterations()) * kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostAndDispatchChain);

// Another thread posts a batch while the loop dispatches it.
void BM_PostFromOtherThread(benchmark::State& state) {
    std::binary_semaphore go(0);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (;;) {
            go.acquire();
            if (stop)
                return;
            for (int i = 0; i < kBatch; i++) post_event(count_down, nullptr);
        }
    });
    EventsStats before;
    events_get_stats(&before);
    for (auto _ : state) {
        remaining = kBatch;
        go.release();
        run_event_loop();
    }
    EventsStats after;
    events_get_stats(&after);
    stop = true;
    go.release();
    producer.join();
    add_counters(state, before, after, static_cast<double>(state.iterations()) * kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostFromOtherThread)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    ini_framework();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
