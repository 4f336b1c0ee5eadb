// One holder for the intrusive reference counts of channels, protocols,
// contexts and error reports: it takes a reference (or adopts one the caller
// already holds) and drops it when its scope ends, so an early return or an
// exception cannot leak one.
#pragma once

#include <cerrno>

// How a reference on a T is taken and dropped; specialised beside each
// counted type as `static void acquire(T*, const char* msg)` and
// `static void release(T*, const char* msg)`. `msg` names the holder for the
// channel layer's lock traces; the other types ignore it. A type whose
// references only come from a getter (error reports) leaves out acquire and
// is held through Ref::adopt.
template <class T> struct RefTraits;

// Holds one reference on a T (or nothing); move-only.
template <class T> class Ref {
public:
    Ref() = default;
    // Takes a new reference on `p` (null allowed) under `msg`.
    explicit Ref(T* p, const char* msg = nullptr) : p_(p), msg_(msg) {
        if (p_ != nullptr)
            RefTraits<T>::acquire(p_, msg_);
    }
    // Takes over a reference the caller already holds, such as an allocator's.
    static Ref adopt(T* p, const char* msg = nullptr) {
        Ref r;
        r.p_ = p;
        r.msg_ = msg;
        return r;
    }
    Ref(Ref&& o) noexcept : p_(o.p_), msg_(o.msg_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            msg_ = o.msg_;
            o.p_ = nullptr;
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller, who drops it under the same name.
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    // Drops the reference now; errno is kept.
    void reset() {
        if (p_ == nullptr)
            return;
        T* p = p_;
        p_ = nullptr;
        int saved = errno;
        RefTraits<T>::release(p, msg_);
        errno = saved;
    }

private:
    T* p_ = nullptr;            // the object held, or null
    const char* msg_ = nullptr; // the holder's name for lock traces, or null
};
