// JSON throughput of the framework's writer and pull reader beside RapidJSON
// doing the same work in the same run: a typical reply (an array of 10,000
// objects of 6 members), a small reply and a small request.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "framework/json.h"
#include "framework/streams.h"

namespace {

// One object of a context-list reply.
struct Record {
    char id[32];
    // Must stay the same size as `id`: RjHandler::String takes the size of `id` as the limit for
    // both fields.
    char parent[32];
    char name[64];
    uint64_t address;
    uint64_t size;
    bool running;
};

// The records depend on the index alone, so each benchmark works on the same data. Record 9, for
// example, gets the ID "P4001.4009", parent "P4001", address 0x7f0000129000, size 16384 and
// `running` true.
std::vector<Record> make_records(size_t n) {
    std::vector<Record> v(n);
    for (size_t i = 0; i < n; i++) {
        Record& r = v[i];
        // Eight records in a row share a parent: i / 8 is 0 for records 0 to 7 and 1 for 8 to 15.
        std::snprintf(r.id, sizeof(r.id), "P%zu.%zu", 4000 + i / 8, 4000 + i);
        std::snprintf(r.parent, sizeof(r.parent), "P%zu", 4000 + i / 8);
        std::snprintf(r.name, sizeof(r.name), "worker-thread-%zu", i);
        r.address = 0x7f0000000000ULL + i * 0x21000;
        // Cycles through seven sizes, from 8192 to 32768.
        r.size = 8192 + (i % 7) * 4096;
        r.running = (i % 3) == 0;
    }
    return v;
}

// A growing memory buffer whose free space is the stream window, as a
// channel's output buffer is; `reset` keeps the capacity, as
// rapidjson::StringBuffer::Clear does.
struct MemOutput {
    // Has to stay the first member: the callbacks get a pointer to this stream and cast it back to
    // the MemOutput around it.
    OutputStream out{};
    // The vector's size is the capacity of the window, not the amount written; `size` works that
    // out from the cursor.
    std::vector<unsigned char> buf;
    size_t used = 0;

    MemOutput() {
        buf.resize(1 << 16);
        out.write = [](OutputStream* s, int v) {
            MemOutput* m = reinterpret_cast<MemOutput*>(s);
            // The window may be full here, so room is made before the byte is stored.
            m->grow(1);
            *m->out.cur++ = static_cast<unsigned char>(v);
        };
        out.write_block = [](OutputStream* s, const char* p, size_t n) {
            MemOutput* m = reinterpret_cast<MemOutput*>(s);
            // Comes before the copy because growing can move the buffer and with it `out.cur`,
            // which is read again for the memcpy.
            m->grow(n);
            std::memcpy(m->out.cur, p, n);
            m->out.cur += n;
        };
        // Last, since the window can be set only once `buf` has its storage.
        reset();
    }

    void reset() {
        out.cur = buf.data();
        out.end = buf.data() + buf.size();
    }

    // Taken from the cursor, so bytes that a writer puts straight into the window count as well.
    size_t size() const { return static_cast<size_t>(out.cur - buf.data()); }

    // Makes room for at least n more bytes by doubling the capacity. With 65536 bytes of which
    // 65000 are used, n = 1000 does not fit in the 536 left, so the capacity becomes 131072.
    void grow(size_t n) {
        // Kept as an offset, because the resize below may move the storage and leave the old
        // cursor dangling.
        size_t pos = size();
        if (buf.size() - pos >= n)
            return;
        size_t cap = buf.size();
        while (cap - pos < n) cap *= 2;
        buf.resize(cap);
        out.cur = buf.data() + pos;
        out.end = buf.data() + buf.size();
    }
};

// A member's name and colon, after a comma unless it is the first member.
void vyr_write_key(OutputStream* out, const char* name, bool first = false) {
    if (!first)
        write_stream(out, ',');
    json_write_string(out, name);
    write_stream(out, ':');
}

// The readers below tell these members apart by their first letter, and "ID" from "IsRunning" by
// the second; a new or renamed member has to fit that scheme in both of them.
void vyr_write_record(OutputStream* out, const Record& r) {
    write_stream(out, '{');
    vyr_write_key(out, "ID", true);
    json_write_string(out, r.id);
    vyr_write_key(out, "ParentID");
    json_write_string(out, r.parent);
    vyr_write_key(out, "Name");
    json_write_string(out, r.name);
    vyr_write_key(out, "Address");
    json_write_uint64(out, r.address);
    vyr_write_key(out, "Size");
    json_write_uint64(out, r.size);
    vyr_write_key(out, "IsRunning");
    json_write_boolean(out, r.running);
    write_stream(out, '}');
}

// Commas go before all elements but the first, so an empty vector gives "[]".
void vyr_write_records(OutputStream* out, const std::vector<Record>& recs) {
    write_stream(out, '[');
    for (size_t i = 0; i < recs.size(); i++) {
        if (i > 0)
            write_stream(out, ',');
        vyr_write_record(out, recs[i]);
    }
    write_stream(out, ']');
}

// Writes the same members in the same order as vyr_write_record, to keep the two sides comparable.
// The RapidJSON writer puts in commas and colons itself and finds each string's length from its
// terminating NUL.
template <class W> void rj_write_record(W& w, const Record& r) {
    w.StartObject();
    w.Key("ID");
    w.String(r.id);
    w.Key("ParentID");
    w.String(r.parent);
    w.Key("Name");
    w.String(r.name);
    w.Key("Address");
    w.Uint64(r.address);
    w.Key("Size");
    w.Uint64(r.size);
    w.Key("IsRunning");
    w.Bool(r.running);
    w.EndObject();
}

// Builds the input of all the reply-reading benchmarks, so each parser gets the same bytes. The
// length is passed on because the buffer has no terminating NUL.
std::string reply_text(size_t n) {
    MemOutput m;
    vyr_write_records(&m.out, make_records(n));
    return std::string(reinterpret_cast<const char*>(m.buf.data()), m.size());
}

// ---- Writing ----

void BM_Vyr_WriteReply(benchmark::State& state) {
    std::vector<Record> recs = make_records(static_cast<size_t>(state.range(0)));
    MemOutput m;
    size_t bytes = 0;
    for (auto _ : state) {
        // The capacity survives, so the buffer grows during the first iteration and later ones
        // measure writing alone.
        m.reset();
        vyr_write_records(&m.out, recs);
        bytes = m.size();
        benchmark::DoNotOptimize(m.buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void BM_RapidJson_WriteReply(benchmark::State& state) {
    std::vector<Record> recs = make_records(static_cast<size_t>(state.range(0)));
    rapidjson::StringBuffer sb;
    size_t bytes = 0;
    for (auto _ : state) {
        sb.Clear();
        // Made anew each time because a Writer takes one root value per document.
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        w.StartArray();
        for (const Record& r : recs) rj_write_record(w, r);
        w.EndArray();
        bytes = sb.GetSize();
        benchmark::DoNotOptimize(sb.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

// ---- Reading ----

struct ReadState {
    // Finished records gather in `recs` while `cur` is being filled; both the pull reader and the
    // RapidJSON handler use the pair this way.
    std::vector<Record> recs;
    Record cur;
};

// Called by json_read_struct with each member's name; the callback has to consume that member's
// value from the stream, whatever the name is.
void vyr_read_member(InputStream* inp, const char* name, void* arg) {
    Record& r = static_cast<ReadState*>(arg)->cur;
    switch (name[0]) {
    case 'I':
        if (name[1] == 'D') {
            json_read_string(inp, r.id, sizeof(r.id));
        } else {
            r.running = json_read_boolean(inp) != 0;
        }
        return;
    case 'P':
        json_read_string(inp, r.parent, sizeof(r.parent));
        return;
    case 'N':
        json_read_string(inp, r.name, sizeof(r.name));
        return;
    case 'A':
        r.address = json_read_uint64(inp);
        return;
    case 'S':
        r.size = json_read_uint64(inp);
        return;
    }
    // An unknown member's value is skipped so that reading can go on with the next member.
    json_skip_object(inp);
}

void vyr_read_element(InputStream* inp, void* arg) {
    ReadState* st = static_cast<ReadState*>(arg);
    // Without this, a member absent from one object would keep the value of the object before.
    std::memset(&st->cur, 0, sizeof(st->cur));
    json_read_struct(inp, vyr_read_member, st);
    st->recs.push_back(st->cur);
}

void BM_Vyr_ReadReply(benchmark::State& state) {
    std::string text = reply_text(static_cast<size_t>(state.range(0)));
    ReadState st;
    for (auto _ : state) {
        // Clearing keeps the vector's capacity, so later iterations do not pay for its growth.
        st.recs.clear();
        ByteArrayInputStream bai;
        InputStream* inp = create_byte_array_input_stream(&bai, text.data(), text.size());
        json_read_array(inp, vyr_read_element, &st);
        benchmark::DoNotOptimize(st.recs.data());
    }
    // Looks at the records of the last iteration, since each one starts from an empty vector.
    if (st.recs.size() != static_cast<size_t>(state.range(0)))
        state.SkipWithError("wrong record count");
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

// RapidJSON's event parser filling the same records: the same work as the pull reader.
struct RjHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RjHandler> {
    // Has to be set before parsing starts, as the events write through it.
    ReadState* st;
    // Which member the next value belongs to: the first letter of its name, except that "ID"
    // becomes 'D' so that it differs from the 'I' of "IsRunning".
    char key = 0;

    // Returning true lets the parser go on; false would end the parse with an error. The array
    // events are not handled here and fall to the base class, which accepts them.
    bool StartObject() {
        std::memset(&st->cur, 0, sizeof(st->cur));
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        st->recs.push_back(st->cur);
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType len, bool) {
        key = len > 1 && s[0] == 'I' && s[1] == 'D' ? 'D' : s[0];
        return true;
    }
    bool String(const char* s, rapidjson::SizeType len, bool) {
        char* dst = key == 'D' ? st->cur.id : key == 'P' ? st->cur.parent : st->cur.name;
        size_t cap = key == 'N' ? sizeof(st->cur.name) : sizeof(st->cur.id);
        // Leaves one byte for the NUL: a string of 40 characters going into the 32-byte `id` is
        // cut to 31.
        size_t n = len < cap - 1 ? len : cap - 1;
        std::memcpy(dst, s, n);
        dst[n] = 0;
        return true;
    }
    bool Uint64(uint64_t v) {
        (key == 'A' ? st->cur.address : st->cur.size) = v;
        return true;
    }
    // RapidJSON reports a number by the smallest type that fits, so sizes such as 8192 arrive
    // here, while the addresses, which need more than 32 bits, go to Uint64 directly.
    bool Uint(unsigned v) { return Uint64(v); }
    bool Int(int v) { return Uint64(static_cast<uint64_t>(v)); }
    bool Int64(int64_t v) { return Uint64(static_cast<uint64_t>(v)); }
    // No look at `key` is needed: "IsRunning" is the one boolean member.
    bool Bool(bool b) {
        st->cur.running = b;
        return true;
    }
};

void BM_RapidJson_SaxReadReply(benchmark::State& state) {
    std::string text = reply_text(static_cast<size_t>(state.range(0)));
    ReadState st;
    RjHandler h;
    h.st = &st;
    for (auto _ : state) {
        st.recs.clear();
        rapidjson::Reader reader;
        rapidjson::StringStream ss(text.c_str());
        reader.Parse(ss, h);
        benchmark::DoNotOptimize(st.recs.data());
    }
    if (st.recs.size() != static_cast<size_t>(state.range(0)))
        state.SkipWithError("wrong record count");
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

// RapidJSON's document parser (a tree) and a walk that fills the same records.
void BM_RapidJson_DomReadReply(benchmark::State& state) {
    std::string text = reply_text(static_cast<size_t>(state.range(0)));
    ReadState st;
    for (auto _ : state) {
        st.recs.clear();
        // Built inside the loop, so allocating and freeing the tree is part of the measured time.
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        for (const auto& o : doc.GetArray()) {
            Record r{};
            // Each lookup by name searches the object's members in turn, which is part of the cost
            // of this way of reading.
            std::snprintf(r.id, sizeof(r.id), "%s", o["ID"].GetString());
            std::snprintf(r.parent, sizeof(r.parent), "%s", o["ParentID"].GetString());
            std::snprintf(r.name, sizeof(r.name), "%s", o["Name"].GetString());
            r.address = o["Address"].GetUint64();
            r.size = o["Size"].GetUint64();
            r.running = o["IsRunning"].GetBool();
            st.recs.push_back(r);
        }
        benchmark::DoNotOptimize(st.recs.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

// ---- Small messages ----

void BM_Vyr_WriteSmallReply(benchmark::State& state) {
    std::vector<Record> recs = make_records(1);
    MemOutput m;
    for (auto _ : state) {
        m.reset();
        vyr_write_record(&m.out, recs[0]);
        benchmark::DoNotOptimize(m.buf.data());
    }
    // The buffer is reset at the start of each iteration, so after the loop its size is that of a
    // single reply.
    state.SetBytesProcessed(static_cast<int64_t>(m.size() * state.iterations()));
}

void BM_RapidJson_WriteSmallReply(benchmark::State& state) {
    std::vector<Record> recs = make_records(1);
    rapidjson::StringBuffer sb;
    for (auto _ : state) {
        sb.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        rj_write_record(w, recs[0]);
        benchmark::DoNotOptimize(sb.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(sb.GetSize() * state.iterations()));
}

// A request of about 120 bytes: a context ID, an address, a size and a few options.
const char kRequest[] = "{\"ContextID\":\"P12345.12346\",\"Address\":140737354125312,\"Size\":4096,"
                        "\"Mode\":\"Stop\",\"Enabled\":true,\"Depth\":16}";

struct Request {
    char ctx[32];
    char mode[16];
    uint64_t address;
    uint64_t size;
    uint64_t depth;
    bool enabled;
};

// The six names start with different letters, so one letter decides; a new member sharing a letter
// would need a second check, as "ID" does in vyr_read_member.
void vyr_read_request_member(InputStream* inp, const char* name, void* arg) {
    Request* r = static_cast<Request*>(arg);
    switch (name[0]) {
    case 'C':
        json_read_string(inp, r->ctx, sizeof(r->ctx));
        return;
    case 'A':
        r->address = json_read_uint64(inp);
        return;
    case 'S':
        r->size = json_read_uint64(inp);
        return;
    case 'M':
        json_read_string(inp, r->mode, sizeof(r->mode));
        return;
    case 'E':
        r->enabled = json_read_boolean(inp) != 0;
        return;
    case 'D':
        r->depth = json_read_uint64(inp);
        return;
    }
    json_skip_object(inp);
}

void BM_Vyr_ReadRequest(benchmark::State& state) {
    Request r{};
    for (auto _ : state) {
        ByteArrayInputStream bai;
        // The array's size includes the terminating NUL, which is not part of the request.
        InputStream* inp = create_byte_array_input_stream(&bai, kRequest, sizeof(kRequest) - 1);
        // `r` is not cleared between iterations: the request holds all six members, so each pass
        // overwrites them all.
        json_read_struct(inp, vyr_read_request_member, &r);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>((sizeof(kRequest) - 1) * state.iterations()));
}

void BM_RapidJson_DomReadRequest(benchmark::State& state) {
    Request r{};
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(kRequest, sizeof(kRequest) - 1);
        std::snprintf(r.ctx, sizeof(r.ctx), "%s", doc["ContextID"].GetString());
        std::snprintf(r.mode, sizeof(r.mode), "%s", doc["Mode"].GetString());
        r.address = doc["Address"].GetUint64();
        // GetUint64 also takes numbers that fit a smaller type, such as 4096 here and 16 for the
        // depth.
        r.size = doc["Size"].GetUint64();
        r.enabled = doc["Enabled"].GetBool();
        r.depth = doc["Depth"].GetUint64();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>((sizeof(kRequest) - 1) * state.iterations()));
}

} // namespace

// The argument is the number of records in the reply, read back as state.range(0); the reply
// benchmarks need the same value to be comparable.
BENCHMARK(BM_Vyr_WriteReply)->Arg(10000);
BENCHMARK(BM_RapidJson_WriteReply)->Arg(10000);
BENCHMARK(BM_Vyr_ReadReply)->Arg(10000);
BENCHMARK(BM_RapidJson_SaxReadReply)->Arg(10000);
BENCHMARK(BM_RapidJson_DomReadReply)->Arg(10000);
BENCHMARK(BM_Vyr_WriteSmallReply);
BENCHMARK(BM_RapidJson_WriteSmallReply);
BENCHMARK(BM_Vyr_ReadRequest);
BENCHMARK(BM_RapidJson_DomReadRequest);

BENCHMARK_MAIN();
