// The sampler's histogram, apart from the engine so that its counting,
// sharing of stacks, merging and record layout can be tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ProfilerClass;

// The sampler's class table, filled by ini_profiler_sst.
extern ProfilerClass profiler_class;

inline constexpr unsigned kSampleBuckets = 511;

// One stored stack of return addresses, innermost first; shared by every
// entry with the same addresses.
struct SampleStack {
    SampleStack* next; // next stack of its bucket
    std::vector<uint64_t> addrs;
};

// One distinct (program counter, stack) pair.
struct SampleEntry {
    uint64_t pc;
    SampleStack* stack; // null for a sample without return addresses
    uint32_t count;
};

class SampleTable {
public:
    SampleTable() = default;
    SampleTable(const SampleTable&) = delete;
    SampleTable& operator=(const SampleTable&) = delete;
    ~SampleTable() { clear(); }

    // Counts one sample; `stack` may be empty.
    void count(uint64_t pc, const uint64_t* stack, size_t len);
    void clear();
    // Address-sized units the records take: 3 per entry plus its stack length.
    uint64_t data_size() const { return data_size_; }
    // The records, each number `addr_size` bytes little-endian: count, frame
    // count F, the program counter, F - 1 return addresses; in bucket order,
    // then in creation order.
    std::vector<uint8_t> records(unsigned addr_size) const;
    unsigned stack_count() const;

    static unsigned pc_bucket(uint64_t pc) { return static_cast<uint32_t>(pc >> 4) % kSampleBuckets; }
    static unsigned stack_bucket(const uint64_t* stack, size_t len);

private:
    SampleStack* find_stack(const uint64_t* stack, size_t len);

    std::vector<SampleEntry> pcs_[kSampleBuckets];
    SampleStack* stacks_[kSampleBuckets] = {};
    uint64_t data_size_ = 0;
};
