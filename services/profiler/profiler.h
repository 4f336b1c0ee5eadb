// The Profiler service: clients' profiling configurations per channel and
// context ID, handed to the profiler classes attached to each context, and
// the collected data read back through the classes. A configuration made
// before its context exists waits for it and outlives the context's exit.
// Dispatch thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Channel;
struct Context;
struct OutputStream;
struct Protocol;

// What a class is configured with: one channel's configuration of one context ID.
struct ProfilerParams {
    Channel* channel;     // the channel that configured it
    uint32_t frame_cnt;   // "FrameCnt", 0 when absent
    uint32_t max_samples; // "MaxSamples", 0 when absent
    // Every member the client sent as (name, JSON text), the last one first.
    std::vector<std::pair<std::string, std::string>> params;
};

// One profiling method. Every slot may be null.
struct ProfilerClass {
    // Heap text of one or more JSON object members describing the class; the
    // service frees it.
    char* (*capabilities)(Context* ctx);
    // The instance to keep for the configuration (`instance` is the current
    // one or null), or null when the class keeps none (it disposed the old one).
    void* (*configure)(void* instance, Context* ctx, const ProfilerParams* params);
    // Writes one JSON value of the data collected since the last read.
    void (*read)(void* instance, OutputStream* out);
    // Ends the instance.
    void (*dispose)(void* instance);
};

// Attaches a class to a context (before its created event).
void add_profiler(Context* ctx, ProfilerClass* cls);

// Registers the listeners, the context extension and the commands of "Profiler".
void ini_profiler_service(Protocol* proto);
