// Asynchronous requests on real files, directories, sockets and child
// processes, run through the real event loop, and the worker pool's reuse,
// idle limit, clock and shutdown.
#include "framework/asyncreq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/shutdown.h"
#include "framework/trace.h"
#include "tests/support/test_framework.h"

namespace {

// A directory under /tmp removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vyr-asyncreq-XXXXXX";
        // path_ stays empty when no directory could be made; the destructor and the fixture's
        // SetUp both test for that.
        if (mkdtemp(tmpl) != nullptr)
            path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty())
            return;
        // FTW_DEPTH visits the contents before their directory, which can only be removed once
        // empty. FTW_PHYS keeps the walk from following symbolic links, so the links the tests
        // create are removed themselves and their targets are left alone.
        nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const char* name) const { return path_ + "/" + name; }
    // Creates a file with the given contents.
    void write(const char* name, const std::string& data) const {
        Fd fd(open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_GE(fd.get(), 0);
        // A short write counts as a failure too, since the tests compare sizes and contents
        // exactly.
        ASSERT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

private:
    std::string path_;
};

// A forked child that is killed and reaped unless the test reaped it.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        // Negative and zero ids have a special meaning to kill: -1 would signal every process the
        // user may signal, and 0 the whole process group. Nothing may be sent once reaped() has
        // stored -1.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        // Without this wait the killed child would stay behind as a zombie until the test process
        // ends.
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // To be called once a request has collected the child's status: from then on the system may
    // give the id to another process, which the destructor would kill.
    void reaped() { pid_ = -1; }

private:
    pid_t pid_;
};

// An unreadable file gives an empty string, so counts taken from a log that does not exist come
// out as 0.
std::string read_file(const std::string& path) {
    std::string text;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    // The search resumes one character after the last match, so overlapping matches count as well:
    // "aa" is found twice in "aaa". The needle must not be empty, or every position would match.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) n++;
    return n;
}

// The asyncreq log lines of the test, read back from a file.
class LogCapture {
public:
    // The log file and log_mode are global, so only one capture can be in use at a time. Lines
    // written before it was made are not in its file, and the pool tests rely on this when they
    // count workers.
    LogCapture() {
        open_log_file(dir_.file("log").c_str());
        log_mode = LOG_ASYNCREQ;
    }
    // The file stays open: a worker may still be inside a log call (posting
    // its last completion) when the test ends, and closing it under that call
    // would be a use after free. Lines after this go nowhere that matters.
    ~LogCapture() { log_mode = 0; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const {
        // Log lines may still sit in the stream's buffer; they have to reach the file before it is
        // read through a second descriptor.
        if (log_file != nullptr)
            fflush(log_file);
        return read_file(dir_.file("log"));
    }
    int count(const std::string& needle) const { return count_of(text(), needle); }

private:
    TempDir dir_;
};

// Completions of a batch of requests; the loop stops after the last one.
struct Batch {
    // Set to the number of requests before the first of them is posted; batch_done counts it down
    // and stops the loop at zero.
    int remaining = 0;
    std::vector<AsyncReqInfo*> completed;
    int off_dispatch = 0; // completions that ran on another thread
};

void batch_done(void* arg) {
    auto* req = static_cast<AsyncReqInfo*>(arg);
    auto* batch = static_cast<Batch*>(req->client_data);
    // Completions belong on the dispatch thread. The Batch has no lock, which is enough only as
    // long as that holds, and run_requests checks the count afterwards.
    if (!is_dispatch_thread())
        batch->off_dispatch++;
    batch->completed.push_back(req);
    // Only the last completion cancels the loop; an earlier cancel would let the caller's Batch
    // and requests go out of scope while workers still use them.
    if (--batch->remaining == 0)
        cancel_event_loop();
}

// Posts every request from the dispatch thread and runs the loop until all completed.
void run_requests(const std::vector<AsyncReqInfo*>& reqs) {
    // The batch can live on the stack because the loop below does not return before every request
    // has completed. The list must not be empty: with no completion, nothing would cancel the
    // loop.
    Batch batch;
    batch.remaining = static_cast<int>(reqs.size());
    for (auto* req : reqs) {
        // Any completion function or client data the caller had set is replaced. Tests that need
        // their own, such as the chains, post directly instead.
        req->done = batch_done;
        req->client_data = &batch;
        async_req_post(req);
    }
    run_event_loop();
    EXPECT_EQ(batch.completed.size(), reqs.size());
    EXPECT_EQ(batch.off_dispatch, 0);
}

void run_request(AsyncReqInfo& req) { run_requests({&req}); }

// A request record with the type set and every other field zero.
AsyncReqInfo make_req(int32_t type) {
    // The value initialisation matters: tests rely on null pointers, zero flags and a zero result
    // in the fields they do not set.
    AsyncReqInfo req{};
    req.type = type;
    return req;
}

// A send or receive of `size` bytes at `buf` on `sock`.
AsyncReqInfo sio_req(int32_t type, int sock, void* buf, size_t size) {
    // The buffer is only pointed at, so it has to stay alive and in place until the request has
    // completed.
    AsyncReqInfo req = make_req(type);
    req.u.sio.sock = sock;
    req.u.sio.bufp = buf;
    req.u.sio.bufsz = size;
    return req;
}

// A connect of `sock` to the address at `addr` (any sockaddr_* record).
template <class Addr> AsyncReqInfo connect_req(int sock, Addr* addr) {
    AsyncReqInfo req = make_req(AsyncReqConnect);
    req.u.con.sock = sock;
    req.u.con.addr = reinterpret_cast<sockaddr*>(addr);
    // The length is that of the whole record, also for a sockaddr_un whose path is shorter than
    // its array.
    req.u.con.addrlen = sizeof(*addr);
    return req;
}

// The descriptor must be open. On a closed one fcntl returns -1, which has every bit set, so
// callers check the descriptor first.
bool is_cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Runs fn on the dispatch thread once the loop has started.
void post_fn(std::function<void()>* fn) {
    // The event carries only the pointer, so the function object must live until the event has
    // run; callers keep it in a local variable across run_event_loop.
    post_event([](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, fn);
}

// ---------------------------------------------------------------------------
// Files

class AsyncReqFile : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        ASSERT_FALSE(dir.path().empty());
        dir.write("data", "0123456789");
        name = dir.file("data");
        // The link holds the full path of the file, so its own size as seen by lstat is
        // name.size(), while a stat through it gives the 10 bytes of the file.
        ASSERT_EQ(symlink(name.c_str(), dir.file("link").c_str()), 0);
    }
    TempDir dir;
    std::string name;
};

// Each case runs one request on a freshly written file and compares result, error and bytes. For
// the read types, only the length of data counts, as the buffer size. The write at offset 12 of a
// 10-byte file leaves a gap: bytes 10 and 11 read as zeros and the file grows to 14 bytes.
TEST_F(AsyncReqFile, ReadWriteAndPositionedIo) {
    struct Case {
        const char* what;
        int32_t type;
        int open_flags;
        int64_t offset;
        std::string data; // written by the write types; size read by the read types
        ssize_t rval;
        int error;
        std::string expect; // what was read, or the file's contents after a write
    };
    const Case cases[] = {
        {"read from the start", AsyncReqRead, O_RDONLY, 0, "xxxx", 4, 0, "0123"},
        {"read past the end stops at the end", AsyncReqRead, O_RDONLY, 0, std::string(20, 'x'), 10, 0, "0123456789"},
        {"positioned read", AsyncReqSeekRead, O_RDONLY, 6, "xxxxxx", 4, 0, "6789"},
        {"positioned read at the end", AsyncReqSeekRead, O_RDONLY, 10, "xx", 0, 0, ""},
        {"read of a write-only descriptor", AsyncReqRead, O_WRONLY, 0, "xx", -1, EBADF, ""},
        {"write", AsyncReqWrite, O_WRONLY, 0, "ab", 2, 0, "ab23456789"},
        {"positioned write extends the file", AsyncReqSeekWrite, O_WRONLY, 12, "XY", 2, 0,
         std::string("0123456789\0\0XY", 14)},
        {"write to a read-only descriptor", AsyncReqWrite, O_RDONLY, 0, "ab", -1, EBADF, "0123456789"},
        {"positioned read at a negative offset", AsyncReqSeekRead, O_RDONLY, -1, "xx", -1, EINVAL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases change the file, so each starts again from the same ten digits.
        dir.write("data", "0123456789");
        Fd fd(open(name.c_str(), c.open_flags | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        // A copy, because the cases are const and the read types overwrite the buffer.
        std::string buf = c.data;
        AsyncReqInfo req = make_req(c.type);
        req.u.fio.fd = fd.get();
        req.u.fio.offset = c.offset;
        req.u.fio.bufp = buf.data();
        req.u.fio.bufsz = buf.size();
        req.error = 12345; // the worker clears it
        run_request(req);
        EXPECT_EQ(req.u.fio.rval, c.rval);
        EXPECT_EQ(req.error, c.error);
        bool is_read = c.type == AsyncReqRead || c.type == AsyncReqSeekRead;
        // A failed read has rval -1, which would become a huge length in substr.
        if (is_read && c.rval >= 0) {
            EXPECT_EQ(buf.substr(0, static_cast<size_t>(c.rval)), c.expect);
        }
        // Checked after failed writes as well: the file must then still hold its old contents.
        if (!is_read) {
            EXPECT_EQ(read_file(name), c.expect);
        }
    }
}

TEST_F(AsyncReqFile, OpenCloseRemove) {
    struct Case {
        const char* what;
        int32_t type;
        const char* file; // under the test directory
        int flags;
        int permission;
        int error;
    };
    // umask can only be read by setting it, so it is set to 0 for a moment and put back at once.
    // The value is needed below to work out the mode of a created file.
    const mode_t mask = umask(0);
    umask(mask);
    const Case cases[] = {
        {"open an existing file", AsyncReqOpen, "data", O_RDONLY, 0, 0},
        {"open creates with the permission", AsyncReqOpen, "new", O_WRONLY | O_CREAT | O_EXCL, 0640, 0},
        {"open a missing file", AsyncReqOpen, "missing", O_RDONLY, 0, ENOENT},
        {"exclusive create of an existing file", AsyncReqOpen, "data", O_WRONLY | O_CREAT | O_EXCL, 0600, EEXIST},
        {"remove a file", AsyncReqRemove, "data", 0, 0, 0},
        {"remove a missing file", AsyncReqRemove, "missing", 0, 0, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts "data" back after the case that removes it. Removing "new" as well keeps the O_EXCL
        // case from failing because of a file left by an earlier run.
        dir.write("data", "0123456789");
        unlink(dir.file("new").c_str());
        std::string path = dir.file(c.file);
        AsyncReqInfo req = make_req(c.type);
        req.u.fio.file_name = path.data();
        req.u.fio.flags = c.flags;
        req.u.fio.permission = c.permission;
        run_request(req);
        EXPECT_EQ(req.error, c.error);
        if (c.error != 0) {
            EXPECT_EQ(req.u.fio.rval, -1);
            continue;
        }
        struct stat st {};
        if (c.type == AsyncReqRemove) {
            EXPECT_EQ(req.u.fio.rval, 0);
            EXPECT_NE(lstat(path.c_str(), &st), 0);
            continue;
        }
        // The opened descriptor comes back in rval and belongs to the requester; Fd closes it at
        // the end of the pass.
        Fd fd(static_cast<int>(req.u.fio.rval));
        ASSERT_GE(fd.get(), 0);
        // Programs the agent starts must not inherit what a client opened.
        EXPECT_TRUE(is_cloexec(fd.get()));
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        if (c.flags & O_CREAT) {
            // The system clears the umask bits from the requested mode: 0640 stays 0640 under a
            // umask of 022 but becomes 0600 under 077.
            EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(c.permission) & ~mask);
        }
    }

    // Close reports its own result; the descriptor is gone afterwards.
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The plain descriptor is not held in an Fd, because the request itself closes it and an owner
    // would close the same number a second time.
    AsyncReqInfo req = make_req(AsyncReqClose);
    req.u.fio.fd = fd;
    run_request(req);
    EXPECT_EQ(req.u.fio.rval, 0);
    EXPECT_EQ(req.error, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // The same record is posted again with the number that is now closed. The failure must replace
    // both the 0 and the cleared error left by the first run.
    run_request(req);
    EXPECT_EQ(req.u.fio.rval, -1);
    EXPECT_EQ(req.error, EBADF);
}

TEST_F(AsyncReqFile, StatTypes) {
    Fd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    std::string link = dir.file("link");
    std::string missing = dir.file("missing");
    struct Case {
        const char* what;
        int32_t type;
        const char* path;
        int fd;
        int error;
        mode_t kind; // S_IFREG, S_IFLNK or 0 for a failure
        off_t size;
    };
    // The same link gives two answers: stat reports the regular file of 10 bytes, lstat the link
    // with the length of its target path. Descriptor 999 is expected not to be open in the test
    // process.
    const Case cases[] = {
        {"stat of a file", AsyncReqStat, name.c_str(), -1, 0, S_IFREG, 10},
        {"stat follows a link", AsyncReqStat, link.c_str(), -1, 0, S_IFREG, 10},
        {"lstat of a link", AsyncReqLstat, link.c_str(), -1, 0, S_IFLNK, static_cast<off_t>(name.size())},
        {"fstat of a descriptor", AsyncReqFstat, nullptr, fd.get(), 0, S_IFREG, 10},
        {"stat of a missing file", AsyncReqStat, missing.c_str(), -1, ENOENT, 0, 0},
        {"lstat of a missing file", AsyncReqLstat, missing.c_str(), -1, ENOENT, 0, 0},
        {"fstat of a closed descriptor", AsyncReqFstat, nullptr, 999, EBADF, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = c.path != nullptr ? c.path : "";
        AsyncReqInfo req = make_req(c.type);
        // The fstat cases pass a null name, which shows that this type works from the descriptor
        // alone.
        req.u.fio.file_name = c.path != nullptr ? path.data() : nullptr;
        req.u.fio.fd = c.fd;
        // Leftovers of an earlier use of the record must not survive a failure.
        std::memset(&req.u.fio.statbuf, 0xa5, sizeof(req.u.fio.statbuf));
        run_request(req);
        EXPECT_EQ(req.error, c.error);
        if (c.error != 0) {
            EXPECT_EQ(req.u.fio.rval, -1);
            // On failure the status must have been cleared, not left with the 0xa5 bytes put in
            // above.
            EXPECT_EQ(req.u.fio.statbuf.st_size, 0);
            EXPECT_EQ(req.u.fio.statbuf.st_mode, 0u);
            continue;
        }
        EXPECT_EQ(req.u.fio.rval, 0);
        EXPECT_EQ(req.u.fio.statbuf.st_mode & S_IFMT, c.kind);
        EXPECT_EQ(req.u.fio.statbuf.st_size, c.size);
    }
}

// The flags of one request select several steps, and the cases show two rules: a failed step does
// not stop those after it, and the error reported is that of the last step that failed. With a
// read-only descriptor and the name "missing", truncation gives EINVAL, the mode is still changed,
// and setting the times by name gives ENOENT, which is the result.
TEST_F(AsyncReqFile, SetStatStepsAndLastError) {
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    struct Case {
        const char* what;
        int32_t type;
        bool read_only;     // FSetStat on a read-only descriptor, so truncation fails
        const char* target; // the named file
        int flags;
        int error;
        const char* check; // file looked at afterwards, or null
        off_t size;        // its size (-1: not checked)
        mode_t mode;       // its permission bits (0: not checked)
        time_t mtime;      // its modification time (0: not checked)
    };
    const int all = AsyncReqSetSize | AsyncReqSetOwner | AsyncReqSetMode | AsyncReqSetTimes;
    const Case cases[] = {
        {"fsetstat truncates", AsyncReqFSetStat, false, "data", AsyncReqSetSize, 0, "data", 3, 0644, 0},
        {"fsetstat mode", AsyncReqFSetStat, false, "data", AsyncReqSetMode, 0, "data", 10, 0600, 0},
        {"fsetstat times by name", AsyncReqFSetStat, false, "data", AsyncReqSetTimes, 0, "data", 10, 0644, 2000},
        {"fsetstat owner", AsyncReqFSetStat, false, "data", AsyncReqSetOwner, 0, "data", 10, 0644, 0},
        {"fsetstat: failed truncation, mode still changed", AsyncReqFSetStat, true, "data",
         AsyncReqSetSize | AsyncReqSetMode, EINVAL, "data", 10, 0600, 0},
        {"fsetstat: the last failing step wins", AsyncReqFSetStat, true, "missing",
         AsyncReqSetSize | AsyncReqSetMode | AsyncReqSetTimes, ENOENT, "data", 10, 0600, 0},
        {"setstat size, mode and times", AsyncReqSetStat, false, "data",
         AsyncReqSetSize | AsyncReqSetMode | AsyncReqSetTimes, 0, "data", 3, 0600, 2000},
        {"setstat owner", AsyncReqSetStat, false, "data", AsyncReqSetOwner, 0, "data", 10, 0644, 0},
        {"setstat of a missing file", AsyncReqSetStat, false, "missing", all, ENOENT, nullptr, -1, 0, 0},
        {"setstat: truncating a directory fails, its times still change", AsyncReqSetStat, false, "sub",
         AsyncReqSetSize | AsyncReqSetTimes, EISDIR, "sub", -1, 0755, 2000},
        {"setstat without flags does nothing", AsyncReqSetStat, false, "data", 0, 0, "data", 10, 0644, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("data", "0123456789");
        // Opening an existing file with O_CREAT leaves its mode alone, so rewriting the data does
        // not undo the 0600 of an earlier case.
        ASSERT_EQ(chmod(name.c_str(), 0644), 0);
        std::string target = dir.file(c.target);
        // The descriptor refers to "data" in every case, while the name follows the case. In the
        // FSetStat case that names "missing", the two differ, which shows which steps go by
        // descriptor and which by name.
        Fd fd(open(name.c_str(), (c.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        AsyncReqInfo req = make_req(c.type);
        req.u.fio.fd = fd.get();
        req.u.fio.file_name = target.data();
        req.u.fio.set_stat_flags = c.flags;
        // All fields are filled in for every case, so a step that ran without its flag would show
        // up as a changed size, mode or time.
        req.u.fio.statbuf.st_size = 3;
        req.u.fio.statbuf.st_mode = S_IFREG | 0600;
        // Giving the file to its present user and group is allowed without privileges, so the
        // owner steps can succeed in an ordinary account.
        req.u.fio.statbuf.st_uid = getuid();
        req.u.fio.statbuf.st_gid = getgid();
        req.u.fio.statbuf.st_atim.tv_sec = 1000;
        // The largest valid nanosecond part. It must be dropped and not rounded: 2000 s and
        // 999999999 ns is stored as exactly 2000 s.
        req.u.fio.statbuf.st_atim.tv_nsec = 999999999;
        req.u.fio.statbuf.st_mtim.tv_sec = 2000;
        req.u.fio.statbuf.st_mtim.tv_nsec = 999999999;
        run_request(req);
        EXPECT_EQ(req.error, c.error);
        if (c.check == nullptr)
            continue;
        struct stat st {};
        ASSERT_EQ(stat(dir.file(c.check).c_str(), &st), 0);
        if (c.size >= 0) {
            EXPECT_EQ(st.st_size, c.size);
        }
        if (c.mode != 0) {
            EXPECT_EQ(st.st_mode & 0777, c.mode);
        }
        if (c.mtime != 0) {
            // Whole seconds only.
            EXPECT_EQ(st.st_mtim.tv_sec, c.mtime);
            EXPECT_EQ(st.st_mtim.tv_nsec, 0);
            EXPECT_EQ(st.st_atim.tv_sec, 1000);
        }
    }
}

// ---------------------------------------------------------------------------
// Directories and roots

void free_entries(std::vector<DirFileNode>& files) {
    // Path and status of each entry are separate allocations that the requester owns after a
    // ReadDir. Clearing the entry leaves no pointer to freed memory in it.
    for (auto& f : files) {
        loc_free(f.path);
        loc_free(f.statbuf);
        f = DirFileNode{};
    }
}

// Each file is named so that its length equals its size, which lets the loop check the status of
// an entry from its name alone. The four entries arrive in batches, and eof is set only when a
// batch could not be filled: batches of two give 2, 2 and 0 entries, with the end noticed in the
// third.
TEST_F(AsyncReqFile, DirectoryBatches) {
    TempDir d;
    d.write("a", "1");
    d.write("bb", "22");
    d.write("ccc", "333");
    // Its stat fails, so the entry comes without status.
    ASSERT_EQ(symlink(d.file("nowhere").c_str(), d.file("dangling").c_str()), 0);

    struct Case {
        const char* what;
        std::vector<int> batches; // max_files of each ReadDir
        std::vector<int> counts;  // entries filled by each
        std::vector<int> eofs;    // eof of each
    };
    const Case cases[] = {
        {"one batch larger than the directory", {10}, {4}, {1}},
        {"batches of two", {2, 2, 2}, {2, 2, 0}, {0, 0, 1}},
        {"batches of three", {3, 3}, {3, 1}, {0, 1}},
        {"a batch of nothing reads nothing", {0, 10}, {0, 4}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = d.path();
        AsyncReqInfo req = make_req(AsyncReqOpenDir);
        req.u.dio.path = path.data();
        run_request(req);
        ASSERT_EQ(req.error, 0);
        ASSERT_NE(req.u.dio.dir, nullptr);

        std::vector<std::string> names;
        for (size_t i = 0; i < c.batches.size(); i++) {
            SCOPED_TRACE(i);
            // One zeroed entry more than the request may fill, so that the loop over the entries
            // finds a null path at the end even when the batch is full.
            std::vector<DirFileNode> files(static_cast<size_t>(c.batches[i]) + 1);
            // The record is reused on purpose: it still holds the dir that the open stored, and
            // the read and close requests work on that.
            req.type = AsyncReqReadDir;
            req.u.dio.max_files = c.batches[i];
            req.u.dio.files = files.data();
            // Neither 0 nor 1, so the check below fails if the request does not set eof at all.
            req.u.dio.eof = 7;
            run_request(req);
            EXPECT_EQ(req.error, 0);
            EXPECT_EQ(req.u.dio.eof, c.eofs[i]);
            int filled = 0;
            for (auto& f : files) {
                if (f.path == nullptr)
                    break;
                filled++;
                names.push_back(f.path);
                std::string n = f.path;
                if (n == "dangling") {
                    EXPECT_EQ(f.statbuf, nullptr);
                } else {
                    ASSERT_NE(f.statbuf, nullptr) << n;
                    EXPECT_EQ(f.statbuf->st_size, static_cast<off_t>(n.size())) << n;
                }
            }
            EXPECT_EQ(filled, c.counts[i]);
            free_entries(files);
        }
        // Directory order is up to the file system, so the names are sorted before the comparison.
        // Together the batches must give each entry once, without "." and "..".
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a", "bb", "ccc", "dangling"}));

        req.type = AsyncReqCloseDir;
        run_request(req);
        EXPECT_EQ(req.error, 0);
        EXPECT_EQ(req.u.dio.rval, 0);
    }
}

TEST_F(AsyncReqFile, OpenDirFailures) {
    struct Case {
        const char* what;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"missing directory", dir.file("missing"), ENOENT},
        {"a file is not a directory", name, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = c.path;
        AsyncReqInfo req = make_req(AsyncReqOpenDir);
        req.u.dio.path = path.data();
        run_request(req);
        EXPECT_EQ(req.error, c.error);
        EXPECT_EQ(req.u.dio.dir, nullptr);
    }

    // What follows a failed open finds no directory and fails instead of crashing.
    const int32_t after_failure[] = {AsyncReqReadDir, AsyncReqCloseDir};
    for (int32_t type : after_failure) {
        SCOPED_TRACE(type);
        DirFileNode files[2] = {};
        // A zeroed record has a null dir, just as after a failed open, and both types must answer
        // it with EBADF.
        AsyncReqInfo req = make_req(type);
        req.u.dio.files = files;
        req.u.dio.max_files = 2;
        run_request(req);
        EXPECT_EQ(req.error, EBADF);
        EXPECT_EQ(files[0].path, nullptr);
    }
}

// The result is a linked list that the requester frees piece by piece: name, status, then the
// node. Here it holds the single node "/".
TEST_F(AsyncReqFile, Roots) {
    AsyncReqInfo req = make_req(AsyncReqRoots);
    run_request(req);
    EXPECT_EQ(req.error, 0);
    RootDevNode* root = req.u.root.lst;
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->devname, "/");
    ASSERT_NE(root->statbuf, nullptr);
    EXPECT_TRUE(S_ISDIR(root->statbuf->st_mode));
    EXPECT_EQ(root->next, nullptr);
    loc_free(root->devname);
    loc_free(root->statbuf);
    loc_free(root);
}

// ---------------------------------------------------------------------------
// Sockets

// A socket bound to a free loopback port, given in `addr`; a stream socket
// listens. Closed (-1) if any step failed.
Fd loopback_socket(int type, sockaddr_in* addr) {
    // The port stays 0 for bind, which makes the system pick a free one, and getsockname then
    // writes the chosen port into addr. If no socket could be made, bind fails on -1 and the same
    // branch covers it.
    Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) != 0 ||
        (type == SOCK_STREAM && listen(fd.get(), 4) != 0) ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(addr), &len) != 0) {
        fd.reset();
    }
    return fd;
}

class AsyncReqSocket : public ::testing::Test {
protected:
    void SetUp() override { test_ini_framework(); }
};

// Sends and receives are both made as requests, one after the other. The send can finish before
// any receive is posted because the socket buffer holds the few bytes.
TEST_F(AsyncReqSocket, SendAndRecvOnSocketPair) {
    struct Case {
        const char* what;
        std::string sent; // sent on one end before the receive (empty: the end is closed)
        size_t bufsz;
        int flags;
        ssize_t rval;
        std::string received;
    };
    // The second case leaves "lo" unread in the socket, and both ends are closed with the pass. In
    // the last one nothing is sent; closing the end makes the receive return 0, which is end of
    // stream and no error.
    const Case cases[] = {
        {"all of a small message", "hello", 64, 0, 5, "hello"},
        {"cut to the buffer", "hello", 3, 0, 3, "hel"},
        {"peek leaves the data", "abc", 64, MSG_PEEK, 3, "abc"},
        {"end of stream after the peer closed", "", 64, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Fd a(sv[0]), b(sv[1]);
        std::string out = c.sent;
        if (!c.sent.empty()) {
            AsyncReqInfo send_req = sio_req(AsyncReqSend, a.get(), out.data(), out.size());
            run_request(send_req);
            EXPECT_EQ(send_req.error, 0);
            EXPECT_EQ(send_req.u.sio.rval, static_cast<ssize_t>(out.size()));
        } else {
            a.reset();
        }
        std::string in(c.bufsz, '\0');
        AsyncReqInfo recv_req = sio_req(AsyncReqRecv, b.get(), in.data(), in.size());
        recv_req.u.sio.flags = c.flags;
        run_request(recv_req);
        EXPECT_EQ(recv_req.error, 0);
        // An ASSERT rather than an EXPECT, because a result of -1 must not reach the substr below.
        ASSERT_EQ(recv_req.u.sio.rval, c.rval);
        EXPECT_EQ(in.substr(0, static_cast<size_t>(c.rval)), c.received);
        if (c.flags & MSG_PEEK) {
            char again[8];
            // The same bytes are read once more without waiting, which works only if the request
            // left them in the socket.
            EXPECT_EQ(recv(b.get(), again, sizeof(again), MSG_DONTWAIT), c.rval);
        }
    }
}

// One socket pair with a closed end, one open descriptor that is no socket and one closed number
// cover the failures. Each must come back as rval -1 together with the errno of the call.
TEST_F(AsyncReqSocket, SocketCallFailures) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    // The peer is closed before the cases run, so a send on the other end gives EPIPE. Such a send
    // may also raise SIGPIPE, which would kill the test process, so the case passes only if the
    // signal does no harm.
    b.reset();
    Fd file(open("/dev/null", O_RDWR | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    char buf[8] = "abc";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    struct Case {
        const char* what;
        int32_t type;
        int sock;
        int error;
    };
    const Case cases[] = {
        {"recv on a file", AsyncReqRecv, file.get(), ENOTSOCK},
        {"send on a file", AsyncReqSend, file.get(), ENOTSOCK},
        {"send to a closed peer", AsyncReqSend, a.get(), EPIPE},
        {"recvfrom on a file", AsyncReqRecvFrom, file.get(), ENOTSOCK},
        {"sendto on a file", AsyncReqSendTo, file.get(), ENOTSOCK},
        {"recv on a closed descriptor", AsyncReqRecv, 999, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AsyncReqInfo req = sio_req(c.type, c.sock, buf, 3);
        // Keeps a case from blocking its worker for good should a call not fail as expected.
        req.u.sio.flags = MSG_DONTWAIT;
        if (c.type == AsyncReqSendTo) {
            req.u.sio.addr = reinterpret_cast<sockaddr*>(&to);
            req.u.sio.addrlen = sizeof(to);
        }
        run_request(req);
        EXPECT_EQ(req.error, c.error);
        EXPECT_EQ(req.u.sio.rval, -1);
    }
}

TEST_F(AsyncReqSocket, AcceptAndConnectOverLoopback) {
    struct Case {
        const char* what;
        bool with_peer_address;
    };
    const Case cases[] = {
        {"accept without the peer address", false},
        {"accept with the peer address", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sockaddr_in addr{};
        Fd listener = loopback_socket(SOCK_STREAM, &addr);
        ASSERT_GE(listener.get(), 0);
        Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(client.get(), 0);

        sockaddr_in peer{};
        AsyncReqInfo acc = make_req(AsyncReqAccept);
        acc.u.acc.sock = listener.get();
        if (c.with_peer_address) {
            acc.u.acc.addr = reinterpret_cast<sockaddr*>(&peer);
            acc.u.acc.addrlen = sizeof(peer);
        }
        AsyncReqInfo con = connect_req(client.get(), &addr);
        // Both requests are in progress together: the accept is posted first and may block its
        // worker until the connect, on another worker, reaches the listener.
        run_requests({&acc, &con});

        EXPECT_EQ(con.error, 0);
        EXPECT_EQ(con.u.con.rval, 0);
        ASSERT_EQ(acc.error, 0);
        // The new connection's descriptor belongs to the requester from here on.
        Fd accepted(acc.u.acc.rval);
        ASSERT_GE(accepted.get(), 0);
        EXPECT_TRUE(is_cloexec(accepted.get()));
        if (c.with_peer_address) {
            // The length is both input and output: it goes in as the room at addr and comes back
            // as the size of the address stored there.
            EXPECT_EQ(acc.u.acc.addrlen, sizeof(sockaddr_in));
            EXPECT_EQ(peer.sin_family, AF_INET);
            EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
        }
        // The two ends are connected to each other.
        ASSERT_EQ(send(client.get(), "ping", 4, 0), 4);
        char buf[8] = {};
        EXPECT_EQ(recv(accepted.get(), buf, sizeof(buf), 0), 4);
        EXPECT_STREQ(buf, "ping");
    }
}

TEST_F(AsyncReqSocket, ConnectAndAcceptFailures) {
    sockaddr_in addr{};
    Fd listener = loopback_socket(SOCK_STREAM, &addr);
    ASSERT_GE(listener.get(), 0);
    // Binding a listener and closing it again gives a port that was just free, so a connect to it
    // is refused at once and need not wait for a timeout.
    sockaddr_in closed_port = addr;
    listener.reset(); // nothing listens on that port any more

    struct Case {
        const char* what;
        int32_t type;
        int error;
    };
    const Case cases[] = {
        {"connect to a port nobody listens on", AsyncReqConnect, ECONNREFUSED},
        {"accept on a socket that does not listen", AsyncReqAccept, EINVAL},
    };
    // Opened here so that the log holds just these two requests; each failure must be logged once
    // under its type, with the error number.
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(sock.get(), 0);
        AsyncReqInfo req = make_req(c.type);
        if (c.type == AsyncReqConnect) {
            // Assigning the whole record replaces the one made above, type included.
            req = connect_req(sock.get(), &closed_port);
        } else {
            req.u.acc.sock = sock.get();
        }
        run_request(req);
        EXPECT_EQ(req.error, c.error);
        EXPECT_EQ(c.type == AsyncReqConnect ? req.u.con.rval : req.u.acc.rval, -1);
    }
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "AsyncReqConnect: req "), 1);
    EXPECT_EQ(count_of(text, "AsyncReqAccept: req "), 1);
    EXPECT_NE(text.find(", error " + std::to_string(ECONNREFUSED)), std::string::npos);
}

TEST_F(AsyncReqSocket, AcceptAndConnectOverUnixSocket) {
    TempDir dir;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir.file("sock");
    // The path and its terminating zero must fit into the fixed array, because the copy below does
    // not check.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    Fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

    AsyncReqInfo acc = make_req(AsyncReqAccept);
    acc.u.acc.sock = listener.get();
    AsyncReqInfo con = connect_req(client.get(), &addr);
    run_requests({&acc, &con});
    EXPECT_EQ(con.error, 0);
    ASSERT_EQ(acc.error, 0);
    Fd accepted(acc.u.acc.rval);
    ASSERT_GE(accepted.get(), 0);

    // A receive that waits on the worker until the other end sends.
    char buf[16] = {};
    AsyncReqInfo rd = sio_req(AsyncReqRecv, accepted.get(), buf, sizeof(buf));
    char msg[] = "over unix";
    AsyncReqInfo wr = sio_req(AsyncReqSend, client.get(), msg, sizeof(msg));
    // The receive is posted before anything was sent. The message is counted with its terminating
    // zero, 10 bytes in all, so the text received is a complete string.
    run_requests({&rd, &wr});
    EXPECT_EQ(rd.error, 0);
    EXPECT_EQ(rd.u.sio.rval, static_cast<ssize_t>(sizeof(msg)));
    EXPECT_STREQ(buf, "over unix");
}

TEST_F(AsyncReqSocket, DatagramsWithAddresses) {
    sockaddr_in a_addr{}, b_addr{};
    Fd a = loopback_socket(SOCK_DGRAM, &a_addr);
    Fd b = loopback_socket(SOCK_DGRAM, &b_addr);
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);

    struct Case {
        const char* what;
        std::string datagram;
        bool with_address;
    };
    const Case cases[] = {
        {"receive with the sender's address", "datagram one", true},
        {"receive without an address", "two", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = c.datagram;
        AsyncReqInfo to = sio_req(AsyncReqSendTo, a.get(), out.data(), out.size());
        to.u.sio.addr = reinterpret_cast<sockaddr*>(&b_addr);
        to.u.sio.addrlen = sizeof(b_addr);

        // Zeroed so that the received bytes end in a zero and can be compared as a string; a
        // datagram itself carries no terminator.
        char in[64] = {};
        sockaddr_in from{};
        AsyncReqInfo rf = sio_req(AsyncReqRecvFrom, b.get(), in, sizeof(in));
        if (c.with_address) {
            rf.u.sio.addr = reinterpret_cast<sockaddr*>(&from);
            rf.u.sio.addrlen = sizeof(from);
        }
        // As with accept, the receive goes first and waits for the datagram that the second
        // request sends.
        run_requests({&rf, &to});
        EXPECT_EQ(to.error, 0);
        EXPECT_EQ(to.u.sio.rval, static_cast<ssize_t>(out.size()));
        EXPECT_EQ(rf.error, 0);
        ASSERT_EQ(rf.u.sio.rval, static_cast<ssize_t>(out.size()));
        EXPECT_EQ(std::string(in), c.datagram);
        if (c.with_address) {
            EXPECT_EQ(rf.u.sio.addrlen, sizeof(sockaddr_in));
            // Both ports are in network order, so they compare without conversion. The port is the
            // one the system chose for the sending socket.
            EXPECT_EQ(from.sin_port, a_addr.sin_port);
            EXPECT_EQ(from.sin_addr.s_addr, a_addr.sin_addr.s_addr);
        }
    }
}

// ---------------------------------------------------------------------------
// Select waits

struct BigSet {
    // Room for descriptors beyond FD_SETSIZE.
    explicit BigSet(int nfds) : words(std::max(async_req_fd_words(nfds), sizeof(fd_set) / sizeof(unsigned long))) {}
    fd_set* get() { return reinterpret_cast<fd_set*>(words.data()); }
    // The words start as zeros, which is an empty set. A plain fd_set ends at descriptor 1023;
    // with 64-bit words, descriptor 1500 needs at least 24 of them where an fd_set has 16.
    std::vector<unsigned long> words;
};

// Builds one socket for each state: with a byte waiting, quiet, and hung up. Each case then gives
// the wanted sets and what must be left in them. As with select, a descriptor ready for reading
// and for writing counts twice, a timeout empties the sets, and an error leaves them as they were.
TEST_F(AsyncReqSocket, SelectLikeSelect) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd with_data(sv[0]), writer(sv[1]);
    ASSERT_EQ(send(writer.get(), "x", 1, 0), 1);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd quiet(sv[0]), quiet_peer(sv[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd hung_up(sv[0]);
    // The other end is a plain descriptor and not an Fd, so closing it here does not lead to a
    // second close later.
    close(sv[1]);
    // Descriptors above FD_SETSIZE - 1 are waited for like any other.
    Fd high(fcntl(with_data.get(), F_DUPFD_CLOEXEC, 1500));
    // F_DUPFD_CLOEXEC gives the lowest free number from 1500 up, so the process's limit on open
    // descriptors must be higher than that.
    ASSERT_GE(high.get(), 1500);
    int closed = quiet_peer.get() + 1000;
    // Makes sure that the number chosen really is unused; the case for EBADF depends on it.
    ASSERT_EQ(fcntl(closed, F_GETFD), -1);

    struct Case {
        const char* what;
        std::vector<int> rd, wr, ex; // wanted
        long timeout_ns;
        int error;
        int rval;
        std::vector<int> rd_out, wr_out, ex_out;
    };
    const Case cases[] = {
        {"readable socket", {with_data.get()}, {}, {}, 0, 0, 1, {with_data.get()}, {}, {}},
        {"readable and writable count twice",
         {with_data.get(), quiet.get()},
         {with_data.get()},
         {},
         0,
         0,
         2,
         {with_data.get()},
         {with_data.get()},
         {}},
        {"nothing ready within the timeout", {quiet.get()}, {}, {quiet.get()}, 10000000, 0, 0, {}, {}, {}},
        {"no descriptors waits out the timeout", {}, {}, {}, 1000000, 0, 0, {}, {}, {}},
        {"a hang-up makes a socket readable", {hung_up.get()}, {}, {}, 0, 0, 1, {hung_up.get()}, {}, {}},
        {"a hang-up is no exceptional condition", {}, {}, {hung_up.get()}, 10000000, 0, 0, {}, {}, {}},
        {"descriptor above 1023", {high.get()}, {}, {}, 0, 0, 1, {high.get()}, {}, {}},
        {"descriptor that is not open", {closed}, {}, {}, 0, EBADF, -1, {closed}, {}, {}},
        {"bad timeout", {quiet.get()}, {}, {}, 1000000000, EINVAL, -1, {quiet.get()}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int nfds = 0;
        // nfds is the highest wanted descriptor plus one, as select expects it, or 0 when a case
        // wants none.
        for (const auto* v : {&c.rd, &c.wr, &c.ex}) {
            for (int fd : *v) nfds = std::max(nfds, fd + 1);
        }
        BigSet rd(nfds), wr(nfds), ex(nfds);
        for (int fd : c.rd) async_req_fd_set(fd, rd.get());
        for (int fd : c.wr) async_req_fd_set(fd, wr.get());
        for (int fd : c.ex) async_req_fd_set(fd, ex.get());
        AsyncReqInfo req = make_req(AsyncReqSelect);
        req.u.select.nfds = nfds;
        req.u.select.readfds = rd.get();
        req.u.select.writefds = wr.get();
        req.u.select.errorfds = ex.get();
        req.u.select.timeout.tv_sec = c.timeout_ns / 1000000000;
        // The nanoseconds are not reduced by the whole seconds. For all cases but one they are
        // below a second and tv_sec is 0; the bad timeout of 1000000000 becomes 1 s plus
        // 1000000000 ns, one more than the allowed maximum, and must give EINVAL.
        req.u.select.timeout.tv_nsec = c.timeout_ns;
        run_request(req);
        EXPECT_EQ(req.error, c.error);
        EXPECT_EQ(req.u.select.rval, c.rval);
        // Turns a set back into a sorted list, so that a failed comparison prints descriptors and
        // not words of bits.
        auto members = [nfds](BigSet& s) {
            std::vector<int> v;
            for (int fd = 0; fd < nfds; fd++) {
                if (async_req_fd_isset(fd, s.get()))
                    v.push_back(fd);
            }
            return v;
        };
        EXPECT_EQ(members(rd), c.rd_out);
        EXPECT_EQ(members(wr), c.wr_out);
        EXPECT_EQ(members(ex), c.ex_out);
    }
}

TEST_F(AsyncReqSocket, SelectKeepsWaitingPastAHangUpItWasNotAskedAbout) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd hung_up(sv[0]);
    close(sv[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    // The hung-up socket is wanted for exceptional conditions only; the wait
    // must end when the other one becomes readable, not at the hang-up.
    fd_set rd, ex;
    FD_ZERO(&rd);
    FD_ZERO(&ex);
    FD_SET(a.get(), &rd);
    FD_SET(hung_up.get(), &ex);
    AsyncReqInfo req = make_req(AsyncReqSelect);
    // writefds stays null from make_req, which stands for an empty set.
    req.u.select.nfds = std::max(a.get(), hung_up.get()) + 1;
    req.u.select.readfds = &rd;
    req.u.select.errorfds = &ex;
    // Far longer than the test should take: a wait that misses the readable socket ends with rval
    // 0 and fails the check.
    req.u.select.timeout.tv_sec = 60;
    char x[] = "x";
    AsyncReqInfo wr = sio_req(AsyncReqSend, b.get(), x, 1);
    // The send goes out only after the wait has begun on its worker.
    Batch batch;
    batch.remaining = 2;
    // The batch is filled in by hand because run_requests would post both at once, and here the
    // send has to come later.
    req.done = batch_done;
    req.client_data = &batch;
    wr.done = batch_done;
    wr.client_data = &batch;
    std::function<void()> send_later = [&] { async_req_post(&wr); };
    async_req_post(&req);
    // The delay is in microseconds, so 20 ms. batch, wr and send_later are all locals that outlive
    // the loop.
    post_event_with_delay([](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &send_later, 20000);
    run_event_loop();
    EXPECT_EQ(req.error, 0);
    EXPECT_EQ(req.u.select.rval, 1);
    EXPECT_TRUE(FD_ISSET(a.get(), &rd));
    // The hung-up socket was wanted but had nothing to report, so its bit must be cleared in the
    // result.
    EXPECT_FALSE(FD_ISSET(hung_up.get(), &ex));
}

TEST_F(AsyncReqSocket, SelectWithFdSetsAndNullSets) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    // The usual fd_set and macros work for low descriptors; a null set is empty.
    fd_set wr;
    FD_ZERO(&wr);
    // A new socket with an empty send buffer is writable at once, so the ten seconds are only an
    // upper limit.
    FD_SET(a.get(), &wr);
    AsyncReqInfo req = make_req(AsyncReqSelect);
    req.u.select.nfds = a.get() + 1;
    req.u.select.writefds = &wr;
    req.u.select.timeout.tv_sec = 10;
    run_request(req);
    EXPECT_EQ(req.error, 0);
    EXPECT_EQ(req.u.select.rval, 1);
    EXPECT_TRUE(FD_ISSET(a.get(), &wr));

    // A wait that ends when the peer sends, while the dispatch thread goes on.
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(a.get(), &rd);
    // The whole record is set anew, which also drops the pointer to the write set of the first
    // part.
    req = make_req(AsyncReqSelect);
    req.u.select.nfds = a.get() + 1;
    req.u.select.readfds = &rd;
    req.u.select.timeout.tv_sec = 60;
    char x[] = "x";
    AsyncReqInfo wr_req = sio_req(AsyncReqSend, b.get(), x, 1);
    run_requests({&req, &wr_req});
    EXPECT_EQ(req.error, 0);
    EXPECT_EQ(req.u.select.rval, 1);
    EXPECT_TRUE(FD_ISSET(a.get(), &rd));
}

// ---------------------------------------------------------------------------
// Child processes

TEST(AsyncReqWaitpidTest, ReapsChildren) {
    test_ini_framework();
    struct Case {
        const char* what;
        int exit_code; // -1: killed by SIGKILL instead
        int options;
        bool running; // still running when waited for (WNOHANG)
    };
    const Case cases[] = {
        {"exit status", 7, 0, false},
        {"killed by a signal", -1, 0, false},
        {"no status yet with WNOHANG", 0, WNOHANG, true},
        {"threads are reported with __WALL", 3, __WALL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int gate[2];
        // The pipe serves as a gate: the child's read returns 0 once every write end is closed,
        // and nothing is ever written to it.
        ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
        Fd gate_rd(gate[0]), gate_wr(gate[1]);
        // Worker threads may exist by now, and a forked child has only the calling thread. It
        // therefore does no more than a few system calls before it ends.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Waits until the parent closes the gate, then ends as asked.
            char b;
            // The child inherits its own copy of the write end. Left open, that copy would keep
            // its read from ever seeing the end of the pipe.
            gate_wr.reset();
            while (read(gate_rd.get(), &b, 1) < 0 && errno == EINTR) {
            }
            if (c.exit_code < 0)
                raise(SIGKILL);
            // _exit rather than exit, so that the child runs none of the parent's exit handlers
            // and does not write out its buffered output a second time.
            _exit(c.exit_code);
        }
        Child child(pid);
        gate_rd.reset();
        if (!c.running)
            gate_wr.reset();
        AsyncReqInfo req = make_req(AsyncReqWaitpid);
        req.u.wpid.pid = pid;
        req.u.wpid.options = c.options;
        run_request(req);
        EXPECT_EQ(req.error, 0);
        if (c.running) {
            // With WNOHANG a result of 0 means that the child has not ended. It is still blocked
            // on the gate, and Child kills and reaps it at the end of the pass.
            EXPECT_EQ(req.u.wpid.rval, 0);
            continue;
        }
        ASSERT_EQ(req.u.wpid.rval, pid);
        // The request has collected the status, so the destructor must leave this id alone.
        child.reaped();
        if (c.exit_code < 0) {
            ASSERT_TRUE(WIFSIGNALED(req.u.wpid.status));
            EXPECT_EQ(WTERMSIG(req.u.wpid.status), SIGKILL);
        } else {
            ASSERT_TRUE(WIFEXITED(req.u.wpid.status));
            EXPECT_EQ(WEXITSTATUS(req.u.wpid.status), c.exit_code);
        }
    }

    // Not a child of this process.
    AsyncReqInfo req = make_req(AsyncReqWaitpid);
    // A process is never its own child, so the wait fails with ECHILD at once.
    req.u.wpid.pid = getpid();
    run_request(req);
    EXPECT_EQ(req.error, ECHILD);
    EXPECT_EQ(req.u.wpid.rval, -1);
}

// ---------------------------------------------------------------------------
// User functions and unsupported types

int user_return(void* data) {
    auto* v = static_cast<int*>(data);
    // errno is set last, so that nothing can change it before the worker looks at it.
    errno = v[1];
    return v[0];
}

TEST(AsyncReqUserTest, ResultsAndErrors) {
    test_ini_framework();
    struct Case {
        const char* what;
        int rval;
        int errno_set;
        int error;
    };
    // Only a result of -1 makes errno count: 0 with EINTR and -2 with EIO are both reported
    // without an error. When -1 comes with errno 0, the request gets ERR_OTHER, so a failure never
    // looks like a success.
    const Case cases[] = {
        {"a result", 42, 0, 0},
        {"a result with errno left over", 0, EINTR, 0},
        {"failure with EINTR", -1, EINTR, EINTR},
        {"failure with ENOENT", -1, ENOENT, ENOENT},
        {"failure that does not say why", -1, 0, ERR_OTHER},
        {"other negative results are no failure", -2, EIO, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int data[2] = {c.rval, c.errno_set};
        AsyncReqInfo req = make_req(AsyncReqUser);
        req.u.user.func = user_return;
        req.u.user.data = data;
        run_request(req);
        EXPECT_EQ(req.u.user.rval, c.rval);
        EXPECT_EQ(req.error, c.error);
    }
}

// An unsupported type must still complete through its done function. If it were dropped, the loop
// in run_request would not end.
TEST(AsyncReqUserTest, UnsupportedTypes) {
    test_ini_framework();
    const int32_t types[] = {AsyncReqConnectPipe, 26, 1000, -2};
    for (int32_t type : types) {
        SCOPED_TRACE(type);
        AsyncReqInfo req = make_req(type);
        run_request(req);
        EXPECT_EQ(req.error, ENOSYS);
    }
}

// ---------------------------------------------------------------------------
// The worker pool

// Lets user functions block on workers until the test opens the gate.
struct Gate {
    std::mutex lock;
    std::condition_variable cond;
    int arrived = 0;
    // Until that many functions are inside pass(), nobody gets through, so reaching it proves that
    // they all run on different threads at the same time.
    int expected = 0; // the gate opens once this many have arrived
    bool open = false;
    std::vector<pthread_t> threads;

    // Runs on the workers. The last one expected opens the gate and wakes the others; the gate
    // then stays open. Waiting with a condition covers wake-ups that come too early as well as a
    // gate that is open already, as it is for the last arrival itself.
    static int pass(void* data) {
        auto* g = static_cast<Gate*>(data);
        std::unique_lock<std::mutex> hold(g->lock);
        // Recorded under the lock because several workers append here. The tests read the list
        // after the loop has ended.
        g->threads.push_back(pthread_self());
        if (++g->arrived >= g->expected)
            g->open = true;
        g->cond.notify_all();
        g->cond.wait(hold, [g] { return g->open; });
        return 0;
    }
};

// `n` user requests that wait at one gate until all of them are running, so
// that each needs a worker of its own.
struct GatedReqs {
    Gate gate;
    std::vector<AsyncReqInfo> reqs;

    // Every request keeps a pointer to the gate member, so the object must stay where it was built
    // and not be copied or moved.
    explicit GatedReqs(int n) : reqs(static_cast<size_t>(n)) {
        gate.expected = n;
        for (auto& r : reqs) {
            r = make_req(AsyncReqUser);
            r.u.user.func = Gate::pass;
            r.u.user.data = &gate;
        }
    }

    // Posts them all and runs the loop until all completed.
    void run() {
        std::vector<AsyncReqInfo*> v;
        for (auto& r : reqs) v.push_back(&r);
        run_requests(v);
    }
};

// One turn of the loop, so that the clock has its own worker before a test
// counts workers (it would otherwise take the first idle one).
void start_clock() {
    // Runs as soon as the loop turns and stops it again, so the loop does no other work here.
    std::function<void()> stop = [] { cancel_event_loop(); };
    post_fn(&stop);
    run_event_loop();
}

// The log of each test opens after the clock started, so the clock's worker
// is not among the workers the log shows being added.
class AsyncReqPool : public ::testing::Test {
protected:
    void SetUp() override {
        test_ini_framework();
        start_clock();
    }
};

// The count of 1 also requires that no idle worker is left in the pool when the log opens. The
// first request then adds a worker that goes idle; of the next two, one takes that worker and the
// other needs a new one, so the total is 2.
TEST_F(AsyncReqPool, IdleWorkerServesFirstRequestNewWorkerTheSecond) {
    LogCapture log;
    GatedReqs first(1);
    first.run();
    EXPECT_EQ(log.count("worker_thread_add"), 1);

    GatedReqs two(2); // both must be running at once, so they cannot share a worker
    two.run();
    EXPECT_EQ(log.count("worker_thread_add"), 2);
    ASSERT_EQ(two.gate.threads.size(), 2u);
    int reused = 0;
    // pthread_t values must be compared with pthread_equal, as the standard does not promise that
    // == works on them.
    for (pthread_t t : two.gate.threads) reused += pthread_equal(t, first.gate.threads[0]) ? 1 : 0;
    EXPECT_EQ(reused, 1);
}

struct Chain {
    AsyncReqInfo req;
    int left;
    // Appended to by workers without a lock. That works because the chain has only one request on
    // its way at any time, and the test reads the list after the loop.
    std::vector<pthread_t> threads;
};

int record_thread(void* data) {
    static_cast<Chain*>(data)->threads.push_back(pthread_self());
    return 0;
}

void chain_done(void* arg) {
    auto* chain = static_cast<Chain*>(static_cast<AsyncReqInfo*>(arg)->client_data);
    // With left at 6 the request runs six times: once from the test's own post and five times from
    // here. The final completion posts nothing and ends the loop.
    if (--chain->left == 0) {
        cancel_event_loop();
        return;
    }
    // The same record goes out again from its own completion.
    async_req_post(&chain->req);
}

TEST_F(AsyncReqPool, RequestsInSequenceReuseOneWorker) {
    LogCapture log;
    Chain chain;
    chain.req = make_req(AsyncReqUser);
    chain.req.done = chain_done;
    chain.req.client_data = &chain;
    chain.req.u.user.func = record_thread;
    chain.req.u.user.data = &chain;
    chain.left = 6;
    async_req_post(&chain.req);
    run_event_loop();
    ASSERT_EQ(chain.threads.size(), 6u);
    // The worker of each round must be idle again by the time the completion posts the next one,
    // otherwise a second thread would show up here.
    for (pthread_t t : chain.threads) EXPECT_TRUE(pthread_equal(t, chain.threads[0]));
    EXPECT_EQ(log.count("worker_thread_add"), 1);
    EXPECT_EQ(log.count("async_req_complete: req "), 6);
}

// A user function that blocks until the dispatch thread opens its latch.
struct Latch {
    std::mutex lock;
    std::condition_variable cond;
    bool open = false;
    // The worker that ran the wait, for the test to compare once the loop has ended.
    pthread_t thread{};

    static int wait(void* data) {
        auto* l = static_cast<Latch*>(data);
        std::unique_lock<std::mutex> hold(l->lock);
        l->thread = pthread_self();
        // A latch that is open beforehand lets the function through at once; the idle-order test
        // uses that for its third request.
        l->cond.wait(hold, [l] { return l->open; });
        return 0;
    }
    // The flag changes under the lock, so a worker that is just about to wait cannot miss it.
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        cond.notify_all();
    }
};

struct IdleOrder {
    Latch a, b, c;
    AsyncReqInfo ra, rb, rc;
};

// a and b block, so they hold two workers. The event releases a, its completion releases b, and
// b's completion posts c. Both workers are idle by then, with a's the longer, so c must run on the
// thread of a.
TEST_F(AsyncReqPool, IdleWorkersServeOldestFirst) {
    IdleOrder o;
    auto setup = [&o](AsyncReqInfo& r, Latch& l) {
        r = make_req(AsyncReqUser);
        r.u.user.func = Latch::wait;
        r.u.user.data = &l;
        r.client_data = &o;
    };
    setup(o.ra, o.a);
    setup(o.rb, o.b);
    setup(o.rc, o.c);
    // c has nothing to wait for; only the thread it runs on matters. No worker runs yet, so the
    // flag needs no lock.
    o.c.open = true;
    // a ends first, then b; the worker of a has been idle longer and takes c.
    o.ra.done = [](void* arg) { static_cast<IdleOrder*>(static_cast<AsyncReqInfo*>(arg)->client_data)->b.release(); };
    o.rb.done = [](void* arg) {
        // By the time b's completion runs, a has been finished for longer, which settles the order
        // of the idle workers before c is posted.
        async_req_post(&static_cast<IdleOrder*>(static_cast<AsyncReqInfo*>(arg)->client_data)->rc);
    };
    o.rc.done = [](void*) { cancel_event_loop(); };
    async_req_post(&o.ra);
    async_req_post(&o.rb);
    std::function<void()> go = [&o] { o.a.release(); };
    post_fn(&go);
    run_event_loop();
    // Different threads are the precondition of the test: on a shared worker the next check would
    // prove nothing.
    EXPECT_FALSE(pthread_equal(o.a.thread, o.b.thread));
    EXPECT_TRUE(pthread_equal(o.c.thread, o.a.thread));
}

int note_thread(void* data) {
    *static_cast<pthread_t*>(data) = pthread_self();
    return 0;
}

// x blocks on its latch until it is released; y and z only note their threads in ty and tz.
struct WakeOrder {
    Latch x;
    AsyncReqInfo rx, ry, rz;
    pthread_t ty{}, tz{};
};

// The oldest idle worker has long been asleep when the next request comes; a
// worker that has just finished is awake. The request still goes to the
// oldest, and it runs there, whoever wakes it.
TEST_F(AsyncReqPool, SleepingOldestIdleWorkerServesWhileAnotherIsAwake) {
    WakeOrder o;
    o.rx = make_req(AsyncReqUser);
    o.rx.u.user.func = Latch::wait;
    o.rx.u.user.data = &o.x;
    o.ry = make_req(AsyncReqUser);
    o.ry.u.user.func = note_thread;
    o.ry.u.user.data = &o.ty;
    o.rz = make_req(AsyncReqUser);
    o.rz.u.user.func = note_thread;
    o.rz.u.user.data = &o.tz;
    for (AsyncReqInfo* r : {&o.rx, &o.ry, &o.rz}) r->client_data = &o;
    // y ends at once and its worker goes idle; x is released 20 ms later, by
    // when y's worker sleeps, and x's completion posts z.
    o.ry.done = [](void* arg) {
        auto* w = static_cast<WakeOrder*>(static_cast<AsyncReqInfo*>(arg)->client_data);
        // The release is delayed and not made at once, so that the worker of y has the time to
        // fall asleep before x's completion posts z.
        post_event_with_delay([](void* p) { static_cast<WakeOrder*>(p)->x.release(); }, w, 20000);
    };
    o.rx.done = [](void* arg) {
        async_req_post(&static_cast<WakeOrder*>(static_cast<AsyncReqInfo*>(arg)->client_data)->rz);
    };
    o.rz.done = [](void*) { cancel_event_loop(); };
    async_req_post(&o.rx);
    async_req_post(&o.ry);
    run_event_loop();
    EXPECT_FALSE(pthread_equal(o.x.thread, o.ty));
    // y finished well before x, so its worker is the oldest idle one and must serve z although x's
    // worker has only just finished.
    EXPECT_TRUE(pthread_equal(o.tz, o.ty));
}

struct AwakeChain {
    AsyncReqInfo req;
    int left;          // completions still to come
    uint64_t delay_us; // how long each completion waits before it posts again
    // Raised on the worker, while accepted and refused change on the dispatch thread. The one
    // request is never on its way twice, so the counts need no lock.
    int runs = 0;      // times the request ran
    int accepted = 0;  // posts an awake worker took
    int refused = 0;   // posts refused, then made the ordinary way
};

int count_awake_run(void* data) {
    auto* chain = static_cast<AwakeChain*>(data);
    chain->runs++;
    return 0;
}

void awake_chain_post(void* arg) {
    auto* chain = static_cast<AwakeChain*>(arg);
    // True means that the request is on its way and must not be touched or posted again; false
    // means that nothing was posted, so the ordinary post is the only one. Either way it runs
    // once.
    if (async_req_post_to_awake(&chain->req)) {
        chain->accepted++;
        return;
    }
    chain->refused++;
    async_req_post(&chain->req);
}

void awake_chain_done(void* arg) {
    auto* chain = static_cast<AwakeChain*>(static_cast<AsyncReqInfo*>(arg)->client_data);
    // Six completions lead to five posts from here: the first request was posted by the test and
    // the last completion posts none.
    if (--chain->left == 0) {
        cancel_event_loop();
        return;
    }
    if (chain->delay_us == 0)
        awake_chain_post(chain);
    else
        post_event_with_delay(awake_chain_post, chain, chain->delay_us);
}

// A request posted again only to an awake worker: taken, it runs once;
// refused, it is not posted at all, so that the caller may do the work
// another way. A worker that has been idle for 20 ms sleeps
// and is not taken.
TEST_F(AsyncReqPool, PostToAnAwakeWorkerRunsOnceOrNotAtAll) {
    struct Case {
        const char* name;
        uint64_t delay_us;
        bool all_refused;
    };
    const Case cases[] = {
        {"posted again from the completion", 0, false},
        {"posted again 20 ms later", 20000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AwakeChain chain;
        chain.req = make_req(AsyncReqUser);
        chain.req.done = awake_chain_done;
        chain.req.client_data = &chain;
        chain.req.u.user.func = count_awake_run;
        chain.req.u.user.data = &chain;
        chain.left = 6;
        chain.delay_us = c.delay_us;
        async_req_post(&chain.req);
        run_event_loop();
        // Six runs for six completions: a request posted twice or lost would change this count or
        // leave the loop waiting.
        EXPECT_EQ(chain.runs, 6);
        EXPECT_EQ(chain.accepted + chain.refused, 5);
        if (c.all_refused) {
            EXPECT_EQ(chain.accepted, 0);
        }
    }
}

TEST_F(AsyncReqPool, PostFromAnotherThreadStartsItsWorkerOnTheDispatchThread) {
    LogCapture log;
    GatedReqs one(1);
    AsyncReqInfo& req = one.reqs[0];
    // Filled in by hand because run_requests would post from this thread, and the post has to come
    // from another one.
    Batch batch;
    batch.remaining = 1;
    req.done = batch_done;
    req.client_data = &batch;
    std::thread poster([&] { async_req_post(&req); });
    // The post has returned before anything is checked, and the loop has not run since.
    poster.join();
    // No worker is idle and the dispatch thread has not run yet: nothing started.
    {
        std::lock_guard<std::mutex> hold(one.gate.lock);
        EXPECT_EQ(one.gate.arrived, 0);
    }
    EXPECT_EQ(log.count("async_req_post: req "), 1);
    EXPECT_EQ(log.count("worker_thread_add"), 0);
    run_event_loop();
    EXPECT_EQ(batch.completed.size(), 1u);
    // Posted from another thread, the request still completes on the dispatch thread.
    EXPECT_EQ(batch.off_dispatch, 0);
    EXPECT_EQ(one.gate.arrived, 1);
    EXPECT_EQ(log.count("worker_thread_add"), 1);
}

// Runs on the dispatch thread until the log shows the expected worker exits.
struct ExitWatch {
    const LogCapture* log;
    int exits;
};

void watch_exits(void* arg) {
    auto* w = static_cast<ExitWatch*>(arg);
    // Reads the log again every millisecond until enough workers have gone. They exit only after
    // the completions were delivered, so the loop must run on for a while; more exits than
    // expected also end the wait, and the test then compares the exact number.
    if (w->log->count("worker_thread_exit") >= w->exits) {
        cancel_event_loop();
        return;
    }
    post_event_with_delay(watch_exits, w, 1000);
}

TEST_F(AsyncReqPool, AtMost32WorkersStayIdle) {
    struct Case {
        const char* what;
        int concurrent; // requests running at the same time
        int exits;      // workers that exit when they all complete
    };
    const Case cases[] = {
        {"40 at once", 40, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        GatedReqs reqs(c.concurrent);
        // All requests wait at one gate, so each one needs a thread of its own before any can
        // finish.
        reqs.run();
        EXPECT_EQ(log.count("worker_thread_add"), c.concurrent);

        ExitWatch watch{&log, c.exits};
        post_event(watch_exits, &watch);
        run_event_loop();
        std::string text = log.text();
        EXPECT_EQ(count_of(text, "worker_thread_exit"), c.exits);
        // 40 workers and the clock make 41 threads. Eight exit, and 33 remain: the 32 idle workers
        // and the clock.
        EXPECT_NE(text.find("running threads " + std::to_string(c.concurrent + 1 - c.exits)), std::string::npos);

        // The idle ones serve as many requests at once without a new thread; one more needs one.
        GatedReqs more(33);
        more.run();
        // The 33 requests take the 32 idle workers and one new thread, which raises the count from
        // 40 to 41.
        EXPECT_EQ(log.count("worker_thread_add"), c.concurrent + 1);
    }
}

TEST_F(AsyncReqPool, ThreadShortageFailsTheRequestNotTheProcess) {
    size_t stack = 0;
    // The attributes are global and used for every thread, so the size is saved here and must be
    // put back before anything else needs a worker.
    ASSERT_EQ(pthread_attr_getstacksize(&pthread_create_attr, &stack), 0);
    // No such stack can be mapped, so the thread cannot be made.
    ASSERT_EQ(pthread_attr_setstacksize(&pthread_create_attr, static_cast<size_t>(1) << 46), 0);
    AsyncReqInfo req = make_req(AsyncReqUser);
    req.u.user.func = [](void*) { return 5; };
    // Completes although no thread could be started: the done function is still called, with the
    // error in the record.
    run_request(req);
    EXPECT_EQ(req.error, EAGAIN);
    EXPECT_EQ(req.u.user.rval, 0); // never ran

    ASSERT_EQ(pthread_attr_setstacksize(&pthread_create_attr, stack), 0);
    // The same record is posted again and works, so the failed attempt left neither the record nor
    // the pool in a bad state.
    run_request(req);
    EXPECT_EQ(req.error, 0);
    EXPECT_EQ(req.u.user.rval, 5);
}

struct ClockWatch {
    // Despite its name, this is the last value seen: watch_clock updates it with every change.
    uint32_t first;
    int changes;
};

void watch_clock(void* arg) {
    auto* w = static_cast<ClockWatch*>(arg);
    uint32_t now = events_timer_ms;
    if (now != w->first) {
        w->first = now;
        // Two changes are needed, so a clock that was set once and then stopped would keep the
        // loop running instead of passing.
        if (++w->changes == 2) {
            cancel_event_loop();
            return;
        }
    }
    post_event_with_delay(watch_clock, w, 5000);
}

TEST_F(AsyncReqPool, ClockFollowsTheWallClockInMilliseconds) {
    ClockWatch watch{events_timer_ms, 0};
    post_event(watch_clock, &watch);
    run_event_loop();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The wall clock in milliseconds, cut to 32 bits like events_timer_ms. Such a counter starts
    // again from 0 about every 49.7 days.
    uint32_t wall = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000);
    // Wrap-safe distance; a wrong clock or unit is off by far more than this.
    uint32_t behind = wall - events_timer_ms;
    // Unsigned subtraction stays right across the wrap: a wall value of 5 and a timer of
    // 4294967290 are 11 ms apart. The wall clock is read after the loop, so the timer should not
    // be ahead; if it were, the difference would be huge and the check would fail.
    EXPECT_LT(behind, 10000u);
}

struct ShutdownWatch {
    int calls = 0;
    // Taken inside the completion of the shutdown, so it shows what had been logged at that moment
    // and not what followed later.
    std::string log_at_end;
    const LogCapture* log = nullptr;
};

TEST_F(AsyncReqPool, ShutdownReapsEveryWorker) {
    LogCapture log;
    GatedReqs reqs(3);
    reqs.run(); // three idle workers and the clock

    ShutdownWatch watch;
    watch.log = &log;
    std::function<void()> start = [&] {
        EXPECT_EQ(shutdown_start(
                      [](void* arg) {
                          auto* w = static_cast<ShutdownWatch*>(arg);
                          w->calls++;
                          w->log_at_end = w->log->text();
                      },
                      &watch),
                  0);
    };
    post_fn(&start);
    // Nothing in this test cancels the loop: it returns by itself once the shutdown is complete.
    run_event_loop();
    EXPECT_EQ(watch.calls, 1);
    // The three workers and the clock's, which exits with the others although its start came
    // before the log was opened.
    EXPECT_EQ(count_of(watch.log_at_end, "worker_thread_exit"), 4);
    EXPECT_NE(watch.log_at_end.find("running threads 0"), std::string::npos);
}

// Requests kept going on many workers at once, each posted again from its
// completion, then a shutdown: every request completes every time and every
// worker is reaped.
TEST_F(AsyncReqPool, ManyWorkersPassingRequestsOnThenShutdown) {
    constexpr int kChains = 12;
    constexpr int kRounds = 300;
    struct Loop {
        AsyncReqInfo req;
        int left;
    };
    // Static, because the completion has no captures and could not reach a local variable
    // otherwise. It is set anew below so that a repeated run of the test starts right.
    static int chains_left;
    chains_left = kChains;
    LogCapture log;
    // Made at full size at once: the requests and client_data hold pointers into the vector, so it
    // must not grow afterwards.
    std::vector<Loop> loops(kChains);
    for (Loop& l : loops) {
        l.req = make_req(AsyncReqUser);
        l.req.u.user.func = [](void*) { return 0; };
        l.req.client_data = &l;
        l.left = kRounds;
        l.req.done = [](void* arg) {
            auto* loop = static_cast<Loop*>(static_cast<AsyncReqInfo*>(arg)->client_data);
            EXPECT_EQ(loop->req.error, 0);
            // Each chain runs 300 times, 3600 requests in all. The last completion of the last
            // chain ends the loop, so no request is on its way when the shutdown starts.
            if (--loop->left > 0) {
                async_req_post(&loop->req);
                return;
            }
            if (--chains_left == 0)
                cancel_event_loop();
        };
        async_req_post(&l.req);
    }
    run_event_loop();
    for (const Loop& l : loops) EXPECT_EQ(l.left, 0);

    ShutdownWatch watch;
    watch.log = &log;
    std::function<void()> start = [&] {
        EXPECT_EQ(shutdown_start(
                      [](void* arg) {
                          auto* w = static_cast<ShutdownWatch*>(arg);
                          w->calls++;
                          w->log_at_end = w->log->text();
                      },
                      &watch),
                  0);
    };
    post_fn(&start);
    run_event_loop();
    EXPECT_EQ(watch.calls, 1);
    // Every worker added, and the clock's, has exited.
    EXPECT_EQ(count_of(watch.log_at_end, "worker_thread_exit"), count_of(watch.log_at_end, "worker_thread_add") + 1);
    // The number of workers depends on timing, so the test compares exits with additions and
    // expects no thread to be left.
    EXPECT_NE(watch.log_at_end.find("running threads 0"), std::string::npos);
}

TEST_F(AsyncReqPool, ShutdownWaitsForBusyWorkers) {
    LogCapture log;
    // A receive that only ends when the test sends, after the shutdown has started.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    char buf[4];
    AsyncReqInfo rd = sio_req(AsyncReqRecv, a.get(), buf, sizeof(buf));
    int done_calls = 0;
    rd.client_data = &done_calls;
    // Only counts and does not cancel the loop, which must go on until the shutdown has finished.
    rd.done = [](void* arg) { (*static_cast<int*>(static_cast<AsyncReqInfo*>(arg)->client_data))++; };
    int finished = 0;
    // Sent from an event that runs after the shutdown notification, so the
    // receive is still blocked on its worker when the pool is told to stop.
    std::function<void()> send_now = [&] { EXPECT_EQ(send(b.get(), "z", 1, 0), 1); };
    std::function<void()> start = [&] {
        // The order of these three steps is the test: the receive occupies a worker, the shutdown
        // starts while it is blocked, and the event posted last sends the byte that frees it. Sent
        // earlier, the byte could let the receive finish before the shutdown.
        async_req_post(&rd);
        EXPECT_EQ(shutdown_start([](void* arg) { (*static_cast<int*>(arg))++; }, &finished), 0);
        post_fn(&send_now);
    };
    post_fn(&start);
    run_event_loop();
    EXPECT_EQ(finished, 1);
    // The request was not dropped: its completion was delivered once, with the byte that arrived
    // during the shutdown.
    EXPECT_EQ(done_calls, 1);
    EXPECT_EQ(rd.error, 0);
    EXPECT_EQ(rd.u.sio.rval, 1);
    // The worker of the receive and the one of the clock.
    EXPECT_EQ(log.count("worker_thread_exit"), 2);
}

#if VYR_ENABLE_ASSERTS
TEST(AsyncReqDeathTest, RequestWithoutCompletionIsAProgrammingError) {
    // This style runs the test program afresh for the child instead of only forking, which matters
    // in a process that may already have threads. The request in the statement has a null done,
    // and the message of the failed assertion must contain that word.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            test_ini_framework();
            AsyncReqInfo req = make_req(AsyncReqUser);
            async_req_post(&req);
        },
        "done");
}
#endif

} // namespace
