// Streams for the tests of the stream readers and writers: an input stream
// over a list of values, an output stream that records what it is given, and
// the text written to a byte-array stream. Header only, so that programs built
// without the test support (the fuzz targets) can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "framework/myalloc.h"
#include "framework/streams.h"

// An input stream over values (bytes and markers) that opens windows of at
// most `window` bytes (0: no window, every value through the callbacks) and
// gives end of stream after the values.
struct ValueInput {
    InputStream inp{}; // first member: the callbacks cast back
    std::vector<int> vals;
    std::vector<unsigned char> bytes;
    size_t window;

    ValueInput(std::vector<int> v, size_t w) : vals(std::move(v)), window(w) {
        for (int x : vals) bytes.push_back(static_cast<unsigned char>(x < 0 ? 0 : x));
        bytes.push_back(0);
        inp.cur = inp.end = bytes.data();
        inp.read = [](InputStream* s) { return reinterpret_cast<ValueInput*>(s)->next(true); };
        inp.peek = [](InputStream* s) { return reinterpret_cast<ValueInput*>(s)->next(false); };
    }
    ValueInput(const ValueInput&) = delete;
    ValueInput& operator=(const ValueInput&) = delete;

    int next(bool consume) {
        size_t pos = static_cast<size_t>(inp.cur - bytes.data());
        if (pos >= vals.size())
            return MARKER_EOS;
        int v = vals[pos];
        if (v < 0 || window == 0) {
            if (consume)
                inp.cur = inp.end = inp.cur + 1;
            return v;
        }
        size_t e = pos;
        while (e < vals.size() && vals[e] >= 0 && e - pos < window) e++;
        inp.end = bytes.data() + e;
        return consume ? *inp.cur++ : *inp.cur;
    }
};

// An output stream that records every value; with a window of `window`
// bytes the window is emptied into the record whenever the stream is called.
// `zero_copy` lets writers send raw blocks; a splice hands over small pieces
// of the file, so that callers must loop.
struct RecordOutput {
    OutputStream out{}; // first member: the callbacks cast back
    std::vector<int> vals;
    std::vector<int> write_calls; // the values given to `write`
    int block_calls = 0;          // calls of `write_block`
    std::vector<unsigned char> buf;

    explicit RecordOutput(size_t window, bool zero_copy = false) : buf(window) {
        out.supports_zero_copy = zero_copy;
        if (window > 0) {
            out.cur = buf.data();
            out.end = buf.data() + buf.size();
        }
        out.write = [](OutputStream* s, int v) {
            auto* r = reinterpret_cast<RecordOutput*>(s);
            r->drain();
            r->write_calls.push_back(v);
            r->vals.push_back(v);
        };
        out.write_block = [](OutputStream* s, const char* p, size_t n) {
            auto* r = reinterpret_cast<RecordOutput*>(s);
            r->drain();
            r->block_calls++;
            for (size_t i = 0; i < n; i++) r->vals.push_back(static_cast<unsigned char>(p[i]));
        };
        out.splice_block = [](OutputStream* s, int fd, size_t size, int64_t* offset) -> ssize_t {
            auto* r = reinterpret_cast<RecordOutput*>(s);
            r->drain();
            char tmp[7];
            if (size > sizeof(tmp))
                size = sizeof(tmp);
            ssize_t n = offset != nullptr ? pread(fd, tmp, size, *offset) : read(fd, tmp, size);
            if (n > 0 && offset != nullptr)
                *offset += n;
            for (ssize_t i = 0; i < n; i++) r->vals.push_back(static_cast<unsigned char>(tmp[i]));
            return n;
        };
    }
    RecordOutput(const RecordOutput&) = delete;
    RecordOutput& operator=(const RecordOutput&) = delete;

    void drain() {
        if (buf.empty())
            return;
        for (unsigned char* p = buf.data(); p < out.cur; p++) vals.push_back(*p);
        out.cur = buf.data();
    }

    // Every value recorded so far.
    std::vector<int> all() {
        drain();
        return vals;
    }

    // The values recorded so far as text (markers become their low byte).
    std::string text() {
        drain();
        std::string s;
        for (int v : vals) s.push_back(static_cast<char>(v));
        return s;
    }

    bool has_markers() {
        drain();
        for (int v : vals)
            if (v < 0)
                return true;
        return false;
    }
};

inline std::vector<int> values_of(const std::string& s) {
    std::vector<int> v;
    for (unsigned char c : s) v.push_back(c);
    return v;
}

// What `fn` writes to a byte-array output stream.
inline std::string byte_array_text(const std::function<void(OutputStream*)>& fn) {
    ByteArrayOutputStream bao;
    fn(create_byte_array_output_stream(&bao));
    char* data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&bao, &data, &size);
    std::string res(data, size);
    loc_free(data);
    return res;
}
