// Fd: sole owner of one file descriptor, closed when the owner goes away.
// Move-only, so a descriptor has exactly one owner at any time.
#pragma once

#include <unistd.h>

#include <cerrno>

class Fd {
public:
    constexpr Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes `fd`. close() is not
    // retried on EINTR: on Linux the descriptor is gone either way, and a
    // retry could close one another thread has just been given. errno is
    // kept so a caller can still report the failure that made it clean up.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
