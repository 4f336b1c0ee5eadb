// Asynchronous requests: blocking system calls (socket, file, directory and
// waitpid calls, or a caller's own function) run on a pool of worker threads,
// and each request's completion runs on the dispatch thread as an event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "framework/events.h"

// Request types; the numbers are shared with every user of the requests.
enum AsyncReqType : int32_t {
    AsyncReqRead = 0,         // read
    AsyncReqWrite = 1,        // write
    AsyncReqSeekRead = 2,     // positioned read
    AsyncReqSeekWrite = 3,    // positioned write
    AsyncReqRecv = 4,         // recv
    AsyncReqSend = 5,         // send
    AsyncReqRecvFrom = 6,     // recvfrom
    AsyncReqSendTo = 7,       // sendto
    AsyncReqAccept = 8,       // accept (the new socket is close-on-exec)
    AsyncReqConnect = 9,      // connect
    AsyncReqConnectPipe = 10, // not supported: completes with ENOSYS
    AsyncReqWaitpid = 11,     // waitpid
    AsyncReqSelect = 12,      // wait for descriptors, as select does
    AsyncReqClose = 13,       // close
    AsyncReqOpen = 14,        // open (the descriptor is close-on-exec)
    AsyncReqStat = 15,        // stat
    AsyncReqLstat = 16,       // lstat
    AsyncReqFstat = 17,       // fstat
    AsyncReqFSetStat = 18,    // change size, owner, mode by descriptor and times by name
    AsyncReqSetStat = 19,     // change size, mode, owner and times by name
    AsyncReqRemove = 20,      // remove
    AsyncReqOpenDir = 21,     // opendir
    AsyncReqReadDir = 22,     // read a batch of directory entries with their status
    AsyncReqCloseDir = 23,    // closedir
    AsyncReqRoots = 24,       // the file system roots ("/" only)
    AsyncReqUser = 25,        // the caller's own function
};

// Flags of the set-status requests.
enum : int {
    AsyncReqSetSize = 1,  // truncate to statbuf.st_size
    AsyncReqSetOwner = 2, // owner and group from st_uid and st_gid
    AsyncReqSetMode = 4,  // permissions from st_mode
    AsyncReqSetTimes = 8, // access and modification times, whole seconds
};

// One entry of a directory batch; both pointers are heap blocks (loc_alloc)
// that the caller frees with loc_free. statbuf is null when stat failed.
struct DirFileNode {
    char* path;           // the entry's name
    struct stat* statbuf; // status of "<directory path>/<name>", or null
};

// One file system root; the list and its members are heap blocks the caller frees.
struct RootDevNode {
    char* devname;        // "/"
    struct stat* statbuf; // status of the root, or null when stat failed
    RootDevNode* next;
};

// One request and its result. The caller fills it (zero-filled first), owns it,
// and must not touch it between async_req_post and the run of `done`. Once
// `done` has run, the same record may be posted again.
struct AsyncReqInfo {
    EventCallBack done; // runs on the dispatch thread with the request as argument
    void* client_data;  // the caller's pointer
    int32_t type;       // an AsyncReqType
    union {
        // Read, Write, SeekRead, SeekWrite, Close, Open, Stat, Lstat, Fstat, FSetStat, SetStat, Remove.
        struct {
            int fd;              // descriptor
            int64_t offset;      // file position of the positioned requests
            void* bufp;          // data buffer
            size_t bufsz;        // its size
            int flags;           // open flags
            int permission;      // mode of a created file
            char* file_name;     // path of the named-file requests
            struct stat statbuf; // status read, or the values to set
            int set_stat_flags;  // AsyncReqSet* flags
            ssize_t rval;        // result of the call
        } fio;
        // OpenDir, ReadDir, CloseDir.
        struct {
            char* path;         // directory path
            int max_files;      // capacity of `files`
            DirFileNode* files; // entries, zero-filled by the caller
            int eof;            // 1 when the directory ended without error
            DIR* dir;           // open directory handle; null when opendir failed
            int rval;           // result of closedir
        } dio;
        // Recv, Send, RecvFrom, SendTo.
        struct {
            int sock;              // socket
            void* bufp;            // data buffer
            size_t bufsz;          // its size
            int flags;             // recv/send flags
            struct sockaddr* addr; // peer address (RecvFrom: filled, SendTo: read)
            socklen_t addrlen;     // its length (RecvFrom: in and out)
            ssize_t rval;          // bytes moved
        } sio;
        // Accept.
        struct {
            int sock;              // listening socket
            struct sockaddr* addr; // peer address, or null for none
            socklen_t addrlen;     // its length, in and out
            int rval;              // the accepted socket
        } acc;
        // Connect.
        struct {
            int sock;              // socket to connect
            struct sockaddr* addr; // address to connect to
            socklen_t addrlen;     // its length
            int rval;              // result of connect
        } con;
        // Waitpid.
        struct {
            pid_t pid;   // process to wait for
            int options; // waitpid options
            int status;  // status reported
            pid_t rval;  // the process ID reported
        } wpid;
        // Select. A set pointer may be null (an empty set). A set is a bit array
        // indexed by descriptor that must hold at least `nfds` bits: an fd_set
        // serves for descriptors below FD_SETSIZE, a larger zero-filled array of
        // async_req_fd_words(nfds) words for higher ones (use async_req_fd_set
        // and async_req_fd_isset on those, not the FD_ macros).
        struct {
            int nfds;                // highest descriptor plus one
            fd_set* readfds;         // in: wanted readable; out: readable
            fd_set* writefds;        // in: wanted writable; out: writable
            fd_set* errorfds;        // in: wanted exceptional; out: exceptional
            struct timespec timeout; // longest wait; nanoseconds are cut to microseconds
            int rval;                // count of descriptors set in the three sets
        } select;
        // Roots.
        struct {
            RootDevNode* lst; // the roots found
        } root;
        // User.
        struct {
            int (*func)(void* data); // runs on a worker: may block, must not touch shared state
            void* data;              // its argument
            int rval;                // its result; -1 makes errno the request's error
        } user;
    } u;
    int error; // 0, or the system error number of the failed call
};

// Words of a descriptor bit array that holds `nfds` descriptors.
inline size_t async_req_fd_words(int nfds) {
    const size_t bits = 8 * sizeof(unsigned long);
    return nfds <= 0 ? 0 : (static_cast<size_t>(nfds) + bits - 1) / bits;
}
// Adds a descriptor to a bit array sized for it.
inline void async_req_fd_set(int fd, fd_set* set) {
    const size_t bits = 8 * sizeof(unsigned long);
    reinterpret_cast<unsigned long*>(set)[fd / bits] |= 1UL << (fd % bits);
}
// True when the descriptor is in the bit array.
inline bool async_req_fd_isset(int fd, const fd_set* set) {
    const size_t bits = 8 * sizeof(unsigned long);
    return (reinterpret_cast<const unsigned long*>(set)[fd / bits] >> (fd % bits) & 1UL) != 0;
}

// Framework start, after the event queue: creates the worker lock and posts the
// event that starts the clock request, which rewrites events_timer_ms every 50 ms
// and keeps one worker for itself until a shutdown.
void ini_asyncreq();

// Any thread: hands the request to an idle worker, or to a new one (created at
// once on the dispatch thread, by a posted event from other threads). `done`
// is required and later runs exactly once on the dispatch thread, with `error`
// holding 0 or the failing call's errno. When no thread can be created for lack
// of resources, the request completes with that error (EAGAIN) instead.
void async_req_post(AsyncReqInfo* req);

// Any thread: as async_req_post, but only when an idle worker is awake to
// take the request at once, without a wake-up call; false (and nothing
// posted) when none is.
bool async_req_post_to_awake(AsyncReqInfo* req);

// In a child made by fork, on the thread that forked (the dispatch thread),
// before any other request is posted: the workers stayed behind in the parent,
// so the pool forgets them, completes each request one of them was serving
// with ECANCELED, and starts the clock again on a new worker if it was running.
// A daemon calls this right after become_daemon.
void async_req_after_fork();
