// Input stream shared by the fuzz targets: the fuzzer's bytes as one message
// (then end of message, the first bytes of a following message, and end of
// stream), served in windows of a chosen size so that both the window fast
// path and the stream callbacks are exercised. Reading past the end of the
// message is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/streams.h"

class FuzzInput {
public:
    // `window` 0: no window, every value through the callbacks.
    FuzzInput(const uint8_t* data, size_t size, size_t window) : window_(window) {
        vals_.assign(data, data + size);
        eom_ = vals_.size();
        vals_.push_back(MARKER_EOM);
        // A following message that no reader of this one may reach.
        for (int ch : {'"', 'X', '"', 'A', 'A', '=', '='}) vals_.push_back(ch);
        for (int v : vals_) bytes_.push_back(static_cast<unsigned char>(v < 0 ? 0 : v));
        bytes_.push_back(0);
        inp_.cur = inp_.end = bytes_.data();
        inp_.read = [](InputStream* s) { return reinterpret_cast<FuzzInput*>(s)->next(true); };
        inp_.peek = [](InputStream* s) { return reinterpret_cast<FuzzInput*>(s)->next(false); };
    }

    InputStream* stream() { return &inp_; }

    // Aborts when a reader consumed the end-of-message marker or went beyond it.
    void check_within_message() const {
        if (static_cast<size_t>(inp_.cur - bytes_.data()) > eom_)
            std::abort();
        if (inp_.end > bytes_.data() + eom_)
            std::abort();
    }

private:
    InputStream inp_{}; // first member: the callbacks cast back
    std::vector<int> vals_;
    std::vector<unsigned char> bytes_;
    size_t window_;
    size_t eom_;

    int next(bool consume) {
        size_t pos = static_cast<size_t>(inp_.cur - bytes_.data());
        if (pos >= vals_.size())
            return MARKER_EOS;
        int v = vals_[pos];
        if (v < 0 || window_ == 0) {
            if (consume)
                inp_.cur = inp_.end = inp_.cur + 1;
            return v;
        }
        size_t e = pos;
        while (e < vals_.size() && vals_[e] >= 0 && e - pos < window_) e++;
        inp_.end = bytes_.data() + e;
        return consume ? *inp_.cur++ : *inp_.cur;
    }
};
