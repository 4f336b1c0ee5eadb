// The "FileSystem" service. Handles, their request queues and all replies live
// on the dispatch thread; the blocking calls of queued commands run on the
// framework's workers, at most one per handle at a time.
#include "services/target/filesystem.h"
#include "services/target/filesystem_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/fd.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

constexpr unsigned kHashSize = 127; // buckets of handle_hash
constexpr int kDirBatch = 64;       // entries per "readdir" reply
constexpr size_t kWriteStep = 4096; // growth step of the write buffer
// The largest "read" and "write" of one command. A read asks for at most this
// many bytes (and reports end of file against it); the data of a larger write
// is read and dropped, and the write fails with EMSGSIZE.
constexpr size_t kMaxIoSize = size_t{16} << 20;
constexpr size_t kCopyPiece = 4096; // piece size of "copy"

// Open flags on the wire.
enum : unsigned long {
    FS_OPEN_READ = 1,
    FS_OPEN_WRITE = 2,
    FS_OPEN_APPEND = 4,
    FS_OPEN_CREATE = 8,
    FS_OPEN_TRUNCATE = 0x10,
    FS_OPEN_EXCLUSIVE = 0x20,
};

// The stat fields of a set-stat request.
void set_stat_request_attrs(AsyncReqInfo& r, const FileAttrs& attrs) {
    r.u.fio.set_stat_flags = attrs.flags;
    r.u.fio.statbuf.st_size = attrs.size;
    r.u.fio.statbuf.st_uid = static_cast<uid_t>(attrs.uid);
    r.u.fio.statbuf.st_gid = static_cast<gid_t>(attrs.gid);
    r.u.fio.statbuf.st_mode = static_cast<mode_t>(attrs.permissions);
    r.u.fio.statbuf.st_atim.tv_sec = static_cast<time_t>(attrs.atime / 1000);
    r.u.fio.statbuf.st_mtim.tv_sec = static_cast<time_t>(attrs.mtime / 1000);
}

struct OpenFileInfo;

// One queued command of a handle, with the buffers its request points into.
struct FileIoRequest {
    FileIoRequest(const char* tok, OpenFileInfo* h, int type);
    // Copying is off because `info` holds raw pointers into this object's own buffers and back to
    // the object itself. Moving the owning unique_ptr from queue to `running` is fine, since the
    // object keeps its address.
    FileIoRequest(const FileIoRequest&) = delete;
    FileIoRequest& operator=(const FileIoRequest&) = delete;
    ~FileIoRequest();

    std::string token;               // reply token
    OpenFileInfo* handle;            // null once the handle was dropped while this ran
    AsyncReqInfo info{};             // the request the worker runs
    std::string file_name;           // owner of info.u.fio.file_name / info.u.dio.path
    std::unique_ptr<uint8_t[]> data; // owner of info.u.fio.bufp
    std::vector<DirFileNode> files;  // owner of info.u.dio.files and the nodes' blocks
    int orphan_fd = -1;              // the dropped handle's descriptor, closed on completion
    DIR* orphan_dir = nullptr;       // the dropped handle's directory stream, closed on completion
};

using FileIoRequestPtr = std::unique_ptr<FileIoRequest>;

// A handle: an open file or directory, or the anchor of one path operation.
struct OpenFileInfo {
    unsigned long handle = 0;                      // number of the "FS" ID
    std::string path;                              // resolved path
    int fd = -1;                                   // descriptor, -1 when none
    // At most one of `fd` and `dir` is set, depending on whether an open or an opendir completed
    // on the handle. Until then, and on the temporary handles of path operations, neither is.
    DIR* dir = nullptr;                            // directory stream, null when none
    Channel* channel = nullptr;                    // the channel that made it
    OutputStream* out = nullptr;                   // where every reply of its requests goes
    std::deque<FileIoRequestPtr> queue;            // waiting requests, first in first out
    FileIoRequestPtr running;                      // the request on a worker, at most one
    // Both positions let the handle be erased without a search. List iterators stay valid while
    // other handles come and go.
    std::list<OpenFileInfo*>::iterator ring_pos;   // place in file_info_ring
    std::list<OpenFileInfo*>::iterator bucket_pos; // place in its bucket of handle_hash
};

std::list<OpenFileInfo*> file_info_ring;                     // every handle, new ones first
std::array<std::list<OpenFileInfo*>, kHashSize> handle_hash; // by number modulo kHashSize
unsigned long handle_cnt = 0;                                // where the search for a free number starts
std::vector<uint8_t> write_buf;                              // kept between "write" commands

void done_io_request(void* arg);

// `client_data` is the way back from the AsyncReqInfo that the completion callback gets to the
// request that owns it.
FileIoRequest::FileIoRequest(const char* tok, OpenFileInfo* h, int type) : token(tok), handle(h) {
    info.done = done_io_request;
    info.client_data = this;
    info.type = type;
}

FileIoRequest::~FileIoRequest() {
    for (DirFileNode& node : files) {
        loc_free(node.path);
        loc_free(node.statbuf);
    }
    // The root list is one member of a union, so it may be read only when the type says that it is
    // the one in use.
    if (info.type == AsyncReqRoots) {
        RootDevNode* r = info.u.root.lst;
        while (r != nullptr) {
            // The link is read before its node is freed.
            RootDevNode* next = r->next;
            loc_free(r->devname);
            loc_free(r->statbuf);
            loc_free(r);
            r = next;
        }
    }
}

// Different numbers can share a bucket: 3 and 130 both fall into bucket 3, as 130 % 127 is 3. That
// is why the full number is compared.
OpenFileInfo* find_open_file_info(unsigned long n) {
    for (OpenFileInfo* h : handle_hash[n % kHashSize])
        if (h->handle == n)
            return h;
    return nullptr;
}

// A handle ID names a live handle: "FS" and a non-empty decimal number with
// nothing after it.
OpenFileInfo* find_handle(const char* id) {
    // The digit test is needed because strtoul would also take leading blanks or a sign, as in
    // "FS-1". "FS12" gives 12, while "FS" and "FS12x" are refused, the latter by the check of
    // `end`.
    if (id[0] != 'F' || id[1] != 'S' || id[2] < '0' || id[2] > '9')
        return nullptr;
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(id + 2, &end, 10);
    // errno was cleared above, so a nonzero value here means that the number did not fit an
    // unsigned long.
    if (errno != 0 || *end != 0)
        return nullptr;
    return find_open_file_info(n);
}

// Reads a handle ID argument and its separator.
OpenFileInfo* read_handle_arg(InputStream* inp) {
    char id[256];
    const int len = json_read_string(inp, id, sizeof(id));
    // The separator is consumed before the length is judged, so the caller can go on reading
    // arguments after a bad ID. A length of 256 or more means the text did not fit the buffer, and
    // a cut ID could name the wrong handle.
    json_test_char(inp, 0);
    if (len < 0 || len >= static_cast<int>(sizeof(id)))
        return nullptr;
    return find_handle(id);
}

OpenFileInfo* create_open_file_info(Channel* c, std::string path) {
    // The search starts after the last number given out, so the number of a closed handle is not
    // used again until the counter wraps around. An old ID held by a client then fails instead of
    // reaching a newer file.
    unsigned long n = handle_cnt;
    while (find_open_file_info(n) != nullptr) n++;
    handle_cnt = n + 1;
    auto* h = new OpenFileInfo;
    h->handle = n;
    h->path = std::move(path);
    h->channel = c;
    h->out = &c->out;
    file_info_ring.push_front(h);
    h->ring_pos = file_info_ring.begin();
    auto& bucket = handle_hash[n % kHashSize];
    bucket.push_front(h);
    h->bucket_pos = bucket.begin();
    return h;
}

// Deleting the handle also destroys what `queue` and `running` still own. A request that a worker
// is using must therefore be taken out of `running` before this call.
void unlink_and_free(OpenFileInfo* h) {
    handle_hash[h->handle % kHashSize].erase(h->bucket_pos);
    file_info_ring.erase(h->ring_pos);
    delete h;
}

// Does nothing while a request is running, which keeps a handle's requests in order and one at a
// time. The completion calls this again to start the next one.
void post_next(OpenFileInfo* h) {
    if (h->running || h->queue.empty())
        return;
    // The request becomes `running` before it is posted, because done_io_request expects to find
    // it there.
    h->running = std::move(h->queue.front());
    h->queue.pop_front();
    async_req_post(&h->running->info);
}

// Takes over the request. On an idle handle it goes to a worker at once, so its buffers and fields
// must be complete before the call.
void queue_request(OpenFileInfo* h, FileIoRequestPtr req) {
    h->queue.push_back(std::move(req));
    post_next(h);
}

// What a command answers when its handle is bad (or was closed before it ran).
void write_bad_handle_reply(OutputStream* out, const char* token, int type) {
    protocol_begin_reply(out, token);
    switch (type) {
    case AsyncReqRead:
    case AsyncReqSeekRead:
        json_write_binary(out, nullptr, 0);
        write_stream(out, 0);
        fs_write_errno(out, EBADF);
        json_write_boolean(out, 0);
        write_stream(out, 0);
        break;
    case AsyncReqFstat:
        fs_write_errno(out, EBADF);
        fs_write_attrs(out, FileAttrs{});
        write_stream(out, 0);
        break;
    case AsyncReqReadDir:
        write_stream(out, '[');
        write_stream(out, ']');
        write_stream(out, 0);
        fs_write_errno(out, EBADF);
        json_write_boolean(out, 0);
        write_stream(out, 0);
        break;
    default:
        fs_write_errno(out, EBADF);
        break;
    }
    protocol_end_reply(out);
}

// Answers the requests still queued as for a bad handle, then unlinks and
// frees the handle. Its descriptor is not closed here.
void terminate_open_file_info(OpenFileInfo* h) {
    // Replies go out in queue order. The caller must have emptied `running` beforehand, since
    // unlink_and_free deletes whatever is left in the handle.
    while (!h->queue.empty()) {
        FileIoRequestPtr req = std::move(h->queue.front());
        h->queue.pop_front();
        write_bad_handle_reply(h->out, req->token.c_str(), req->info.type);
    }
    unlink_and_free(h);
}

// Releases what an orphaned request holds or produced: its channel is gone,
// so the handle's descriptor or directory stream, or the one it opened, would
// otherwise leak.
void release_orphan(FileIoRequest* req) {
    AsyncReqInfo& r = req->info;
    // These two were handed over by channel_close_listener and are closed whether or not the
    // request itself succeeded.
    if (req->orphan_fd >= 0)
        close(req->orphan_fd);
    if (req->orphan_dir != nullptr)
        closedir(req->orphan_dir);
    // A failed request opened nothing, so its result fields are not looked at.
    if (r.error != 0)
        return;
    if (r.type == AsyncReqOpen && r.u.fio.rval >= 0)
        close(static_cast<int>(r.u.fio.rval));
    if (r.type == AsyncReqOpenDir && r.u.dio.dir != nullptr)
        closedir(r.u.dio.dir);
}

// Takes the finished request back from the worker, sends its reply and then either ends the handle
// or starts its next request. Path operations, root listings, failed opens and successful closes
// end the handle; other completions keep it.
void done_io_request(void* arg) {
    FileIoRequestPtr req(static_cast<FileIoRequest*>(static_cast<AsyncReqInfo*>(arg)->client_data));
    OpenFileInfo* h = req->handle;
    // The channel closed while the worker was busy, so there is neither a handle nor a stream to
    // reply to.
    if (h == nullptr) {
        release_orphan(req.get());
        return;
    }
    // Both `req` and `h->running` own the same object at this point. Releasing the handle's
    // pointer avoids a double delete and leaves the slot free for post_next.
    assert(h->running.get() == req.get() && "completion of a request that was not running");
    (void)h->running.release();
    AsyncReqInfo& r = req->info;
    const int err = r.error;
    OutputStream* out = h->out;
    const char* token = req->token.c_str();
    switch (r.type) {
    case AsyncReqRead:
    case AsyncReqSeekRead: {
        protocol_begin_reply(out, token);
        // A failed read and one that met the end of the file both count as 0 bytes.
        const size_t n = err == 0 && r.u.fio.rval > 0 ? static_cast<size_t>(r.u.fio.rval) : 0;
        if (err == 0)
            json_write_binary(out, req->data.get(), n);
        else
            json_write_binary(out, nullptr, 0);
        write_stream(out, 0);
        fs_write_errno(out, err);
        // End of file means fewer bytes than the request asked for after capping. Asking for 100
        // and getting 40 reports true; asking for 0 reports false, as 0 is not less than 0.
        json_write_boolean(out, err == 0 && n < r.u.fio.bufsz);
        write_stream(out, 0);
        protocol_end_reply(out);
        break;
    }
    case AsyncReqWrite:
    case AsyncReqSeekWrite: {
        int e = err;
        // A short write is reported as a full device: with 4096 bytes given and 1000 written, the
        // client gets ENOSPC and not the count.
        if (e == 0 && static_cast<size_t>(r.u.fio.rval) < r.u.fio.bufsz)
            e = ENOSPC;
        fs_write_error_reply(out, token, e);
        break;
    }
    case AsyncReqFSetStat:
        fs_write_error_reply(out, token, err);
        break;
    case AsyncReqClose:
    case AsyncReqCloseDir:
        // The system releases the descriptor even when close reports an
        // error, so the handle must not close it again.
        h->fd = -1;
        h->dir = nullptr;
        fs_write_error_reply(out, token, err);
        // Requests that were queued behind the close are answered as for a bad handle by the
        // terminate call.
        if (err == 0) {
            req.reset();
            terminate_open_file_info(h);
            return;
        }
        break;
    case AsyncReqOpen:
    case AsyncReqOpenDir:
        // The handle was created before the open ran. On failure the client never learns its
        // number, and the handle goes away again.
        if (err != 0) {
            fs_write_string_reply(out, token, err, nullptr);
            req.reset();
            terminate_open_file_info(h);
            return;
        }
        if (r.type == AsyncReqOpen)
            h->fd = static_cast<int>(r.u.fio.rval);
        else
            h->dir = r.u.dio.dir;
        // This is the first time the client sees the ID. For handle 7 it is "FS7".
        fs_write_string_reply(out, token, 0, ("FS" + std::to_string(h->handle)).c_str());
        break;
    case AsyncReqStat:
    case AsyncReqLstat:
    case AsyncReqFstat:
        fs_write_stat_reply(out, token, err, err == 0 ? fs_attrs_of_stat(r.u.fio.statbuf) : FileAttrs{});
        // Stat and lstat ran on a temporary handle that has now served its purpose. An fstat ran
        // on the client's own handle, which stays open.
        if (r.type != AsyncReqFstat) {
            req.reset();
            terminate_open_file_info(h);
            return;
        }
        break;
    case AsyncReqSetStat:
    case AsyncReqRemove:
        fs_write_error_reply(out, token, err);
        req.reset();
        terminate_open_file_info(h);
        return;
    case AsyncReqReadDir: {
        protocol_begin_reply(out, token);
        write_stream(out, '[');
        bool first = true;
        // The batch may be only partly filled; the first node without a path ends it. Entries read
        // before an error are still listed, next to that error.
        for (const DirFileNode& node : req->files) {
            if (node.path == nullptr)
                break;
            if (!first)
                write_stream(out, ',');
            first = false;
            fs_write_dir_entry(out, node.path, node.statbuf);
        }
        write_stream(out, ']');
        write_stream(out, 0);
        fs_write_errno(out, err);
        json_write_boolean(out, r.u.dio.eof != 0);
        write_stream(out, 0);
        protocol_end_reply(out);
        break;
    }
    case AsyncReqRoots: {
        protocol_begin_reply(out, token);
        write_stream(out, '[');
        for (const RootDevNode* root = r.u.root.lst; root != nullptr; root = root->next) {
            if (root != r.u.root.lst)
                write_stream(out, ',');
            fs_write_dir_entry(out, root->devname, root->statbuf);
        }
        write_stream(out, ']');
        write_stream(out, 0);
        fs_write_errno(out, err);
        protocol_end_reply(out);
        // `token` and `r` point into the request, so neither may be used after the reset, here or
        // in the other branches.
        req.reset();
        terminate_open_file_info(h);
        return;
    }
    default:
        assert(false && "a request type this service never posts");
        break;
    }
    // Reached only by requests that leave the handle alive. The finished request frees its buffers
    // before the next one is posted.
    req.reset();
    post_next(h);
}

// A request on a handle whose descriptor (or stream) the worker will use.
FileIoRequestPtr fd_request(const char* token, OpenFileInfo* h, int type) {
    auto req = std::make_unique<FileIoRequest>(token, h, type);
    req->info.u.fio.fd = h->fd;
    return req;
}

// A path request on a new temporary handle.
void queue_path_request(const char* token, Channel* c, std::string path, int type, const FileAttrs* attrs = nullptr) {
    OpenFileInfo* h = create_open_file_info(c, path);
    auto req = std::make_unique<FileIoRequest>(token, h, type);
    req->file_name = std::move(path);
    // The pointer is taken only after the string has reached its final place, because moving a
    // short string can move its characters too.
    req->info.u.fio.file_name = req->file_name.data();
    req->info.u.fio.fd = -1;
    if (attrs != nullptr)
        set_stat_request_attrs(req->info, *attrs);
    queue_request(h, std::move(req));
}

// Without the write flag the file is opened read-only, even if the read flag is missing too. Wire
// flags 0x1A (write, create and truncate) become O_WRONLY | O_CREAT | O_TRUNC.
int open_flags_of(unsigned long flags) {
    int f = O_RDONLY;
    if ((flags & FS_OPEN_READ) && (flags & FS_OPEN_WRITE))
        f = O_RDWR;
    else if (flags & FS_OPEN_WRITE)
        f = O_WRONLY;
    if (flags & FS_OPEN_APPEND)
        f |= O_APPEND;
    if (flags & FS_OPEN_CREATE)
        f |= O_CREAT;
    if (flags & FS_OPEN_TRUNCATE)
        f |= O_TRUNC;
    if (flags & FS_OPEN_EXCLUSIVE)
        f |= O_EXCL;
    return f;
}

void command_open(const char* token, Channel* c) {
    std::string path;
    int err = fs_read_path_arg(&c->inp, &path);
    const unsigned long flags = json_read_ulong(&c->inp);
    json_test_char(&c->inp, 0);
    FileAttrs attrs;
    // The path's error is passed along and not answered at once, so that the flags and attributes
    // are still taken off the channel before the reply is written.
    err = fs_read_last_attrs_arg(&c->inp, &attrs, err);
    if (err != 0) {
        fs_write_string_reply(&c->out, token, err, nullptr);
        return;
    }
    OpenFileInfo* h = create_open_file_info(c, path);
    auto req = std::make_unique<FileIoRequest>(token, h, AsyncReqOpen);
    req->file_name = std::move(path);
    req->info.u.fio.file_name = req->file_name.data();
    req->info.u.fio.flags = open_flags_of(flags);
    // The mode matters only if the file gets created. Without permissions from the client it is
    // 0775, which the process's umask may reduce.
    req->info.u.fio.permission = (attrs.flags & FS_ATTR_PERMISSIONS) ? static_cast<int>(attrs.permissions) : 0775;
    queue_request(h, std::move(req));
}

void command_close(const char* token, Channel* c) {
    OpenFileInfo* h = read_handle_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    if (h == nullptr) {
        write_bad_handle_reply(&c->out, token, AsyncReqClose);
        return;
    }
    // A directory stream has to be closed by closedir, so it gets its own request type. Either way
    // the close waits behind requests already queued on the handle.
    if (h->dir != nullptr) {
        auto req = std::make_unique<FileIoRequest>(token, h, AsyncReqCloseDir);
        req->info.u.dio.dir = h->dir;
        queue_request(h, std::move(req));
        return;
    }
    queue_request(h, fd_request(token, h, AsyncReqClose));
}

void command_read(const char* token, Channel* c) {
    OpenFileInfo* h = read_handle_arg(&c->inp);
    const int64_t offset = json_read_int64(&c->inp);
    json_test_char(&c->inp, 0);
    const uint64_t asked = json_read_uint64(&c->inp);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    if (h == nullptr) {
        write_bad_handle_reply(&c->out, token, AsyncReqRead);
        return;
    }
    // A request for 20 MiB is cut to 16 MiB. The client sees a full read without end of file and
    // can ask for the rest.
    const size_t size = asked < kMaxIoSize ? static_cast<size_t>(asked) : kMaxIoSize;
    // A negative offset means the file's current position; 0 and above read from that offset.
    auto req = fd_request(token, h, offset >= 0 ? AsyncReqSeekRead : AsyncReqRead);
    req->data.reset(new uint8_t[size > 0 ? size : 1]);
    req->info.u.fio.offset = offset;
    req->info.u.fio.bufp = req->data.get();
    req->info.u.fio.bufsz = size;
    queue_request(h, std::move(req));
}

// Reads a binary argument into write_buf; returns its length, or sets
// *too_big (and drops the bytes beyond the bound) when it exceeds kMaxIoSize.
size_t read_write_data(InputStream* inp, bool* too_big) {
    JsonReadBinaryState state;
    json_read_binary_start(&state, inp);
    size_t len = 0;
    *too_big = false;
    for (;;) {
        // Grows the buffer while less than one step is free. From empty it becomes 4096 bytes; if
        // 100 of them are filled, 3996 remain and it grows to 8192. It never passes kMaxIoSize.
        if (write_buf.size() - len < kWriteStep && write_buf.size() < kMaxIoSize)
            write_buf.resize(std::min(write_buf.size() + kWriteStep, kMaxIoSize));
        // The buffer is full only at kMaxIoSize, since it would have grown otherwise. Data of
        // exactly that length ends with the first empty scratch read and is accepted; one more
        // byte sets *too_big. Reading goes on to the end so that the next argument can be found.
        if (len == write_buf.size()) {
            uint8_t scratch[kWriteStep];
            if (json_read_binary_data(&state, scratch, sizeof(scratch)) == 0)
                break;
            *too_big = true;
            continue;
        }
        const size_t n = json_read_binary_data(&state, write_buf.data() + len, write_buf.size() - len);
        if (n == 0)
            break;
        len += n;
    }
    json_read_binary_end(&state);
    return len;
}

// The data is read from the channel before the handle is judged, because the arguments behind it
// must be consumed even when the write is refused.
void command_write(const char* token, Channel* c) {
    OpenFileInfo* h = read_handle_arg(&c->inp);
    const int64_t offset = json_read_int64(&c->inp);
    json_test_char(&c->inp, 0);
    bool too_big = false;
    const size_t len = read_write_data(&c->inp, &too_big);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    if (h == nullptr) {
        write_bad_handle_reply(&c->out, token, AsyncReqWrite);
        return;
    }
    if (too_big) {
        fs_write_error_reply(&c->out, token, EMSGSIZE);
        return;
    }
    auto req = fd_request(token, h, offset >= 0 ? AsyncReqSeekWrite : AsyncReqWrite);
    // The bytes are copied because write_buf is shared by all handles: another write command can
    // overwrite it while this request still waits or runs.
    req->data.reset(new uint8_t[len > 0 ? len : 1]);
    if (len > 0)
        std::memcpy(req->data.get(), write_buf.data(), len);
    req->info.u.fio.offset = offset;
    req->info.u.fio.bufp = req->data.get();
    req->info.u.fio.bufsz = len;
    queue_request(h, std::move(req));
}

void stat_command(const char* token, Channel* c, int type) {
    std::string path;
    const int err = fs_read_path_args(&c->inp, &path);
    if (err != 0) {
        fs_write_stat_reply(&c->out, token, err, FileAttrs{});
        return;
    }
    queue_path_request(token, c, std::move(path), type);
}

void command_stat(const char* token, Channel* c) { stat_command(token, c, AsyncReqStat); }
void command_lstat(const char* token, Channel* c) { stat_command(token, c, AsyncReqLstat); }

void command_fstat(const char* token, Channel* c) {
    OpenFileInfo* h = read_handle_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    if (h == nullptr) {
        write_bad_handle_reply(&c->out, token, AsyncReqFstat);
        return;
    }
    queue_request(h, fd_request(token, h, AsyncReqFstat));
}

void command_setstat(const char* token, Channel* c) {
    std::string path;
    FileAttrs attrs;
    // The inner call runs first, as its result is an argument of the outer one. The path is thus
    // read before the attributes, in wire order.
    const int err = fs_read_last_attrs_arg(&c->inp, &attrs, fs_read_path_arg(&c->inp, &path));
    if (err != 0) {
        fs_write_error_reply(&c->out, token, err);
        return;
    }
    queue_path_request(token, c, std::move(path), AsyncReqSetStat, &attrs);
}

void command_fsetstat(const char* token, Channel* c) {
    OpenFileInfo* h = read_handle_arg(&c->inp);
    FileAttrs attrs;
    const int attr_err = fs_read_last_attrs_arg(&c->inp, &attrs, 0);
    // Both arguments have been read by now, and a bad handle takes precedence over bad attributes.
    if (h == nullptr) {
        write_bad_handle_reply(&c->out, token, AsyncReqFSetStat);
        return;
    }
    if (attr_err != 0) {
        fs_write_error_reply(&c->out, token, attr_err);
        return;
    }
    auto req = fd_request(token, h, AsyncReqFSetStat);
    // The request carries the path next to the descriptor. It is a copy owned by the request, so
    // it stays valid if the handle is freed while the worker runs.
    req->file_name = h->path;
    req->info.u.fio.file_name = req->file_name.data();
    set_stat_request_attrs(req->info, attrs);
    queue_request(h, std::move(req));
}

void command_opendir(const char* token, Channel* c) {
    std::string path;
    const int err = fs_read_path_args(&c->inp, &path);
    if (err != 0) {
        fs_write_string_reply(&c->out, token, err, nullptr);
        return;
    }
    OpenFileInfo* h = create_open_file_info(c, path);
    auto req = std::make_unique<FileIoRequest>(token, h, AsyncReqOpenDir);
    req->file_name = std::move(path);
    // Directory requests use the `dio` member of the union, so the path goes there and not into
    // `fio.file_name`.
    req->info.u.dio.path = req->file_name.data();
    queue_request(h, std::move(req));
}

void command_readdir(const char* token, Channel* c) {
    OpenFileInfo* h = read_handle_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    // A handle opened as a file has no directory stream and is answered like an unknown one.
    if (h == nullptr || h->dir == nullptr) {
        write_bad_handle_reply(&c->out, token, AsyncReqReadDir);
        return;
    }
    auto req = std::make_unique<FileIoRequest>(token, h, AsyncReqReadDir);
    req->file_name = h->path;
    // The vector gets its full size before its address is handed to the worker. Resizing it later
    // would leave the request pointing at freed memory.
    req->files.resize(kDirBatch);
    req->info.u.dio.path = req->file_name.data();
    req->info.u.dio.dir = h->dir;
    req->info.u.dio.files = req->files.data();
    req->info.u.dio.max_files = kDirBatch;
    queue_request(h, std::move(req));
}

void command_remove(const char* token, Channel* c) {
    std::string path;
    const int err = fs_read_path_args(&c->inp, &path);
    if (err != 0) {
        fs_write_error_reply(&c->out, token, err);
        return;
    }
    queue_path_request(token, c, std::move(path), AsyncReqRemove);
}

void command_roots(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    // The path only fills the handle's field; the request itself carries no file name.
    OpenFileInfo* h = create_open_file_info(c, "/");
    queue_request(h, std::make_unique<FileIoRequest>(token, h, AsyncReqRoots));
}

// The error of a system call that returned a negative result, else 0.
int error_of(int rval) { return rval < 0 ? errno : 0; }

// Unlike remove, this makes its system call directly on the dispatch thread and needs no handle.
// The mkdir, realpath, rename, readlink, symlink and copy commands work the same way.
void command_rmdir(const char* token, Channel* c) {
    std::string path;
    int err = fs_read_path_args(&c->inp, &path);
    if (err == 0)
        err = error_of(rmdir(path.c_str()));
    fs_write_error_reply(&c->out, token, err);
}

void command_mkdir(const char* token, Channel* c) {
    std::string path;
    FileAttrs attrs;
    int err = fs_read_last_attrs_arg(&c->inp, &attrs, fs_read_path_arg(&c->inp, &path));
    if (err == 0) {
        // 0777 is the usual mkdir default, reduced by the umask.
        const mode_t mode = (attrs.flags & FS_ATTR_PERMISSIONS) ? static_cast<mode_t>(attrs.permissions) : 0777;
        err = error_of(mkdir(path.c_str(), mode));
    }
    fs_write_error_reply(&c->out, token, err);
}

void command_realpath(const char* token, Channel* c) {
    std::string path;
    int err = fs_read_path_args(&c->inp, &path);
    // canonicalize_file_name returns memory from malloc, hence std::free as the deleter. After an
    // error the pointer is null and the reply carries no path.
    std::unique_ptr<char, decltype(&std::free)> real(nullptr, &std::free);
    if (err == 0) {
        real.reset(canonicalize_file_name(path.c_str()));
        if (!real)
            err = errno;
    }
    fs_write_string_reply(&c->out, token, err, real.get());
}

void command_rename(const char* token, Channel* c) {
    std::string from;
    std::string to;
    int err = fs_read_two_path_args(&c->inp, &from, &to);
    if (err == 0)
        err = error_of(rename(from.c_str(), to.c_str()));
    fs_write_error_reply(&c->out, token, err);
}

void command_readlink(const char* token, Channel* c) {
    std::string path;
    int err = fs_read_path_args(&c->inp, &path);
    char link[kFsPathSize];
    link[0] = 0;
    if (err == 0) {
        // readlink does not terminate its result, so one byte of the buffer is kept back for the
        // zero.
        const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
        if (n < 0)
            err = errno;
        else
            link[n] = 0;
    }
    fs_write_string_reply(&c->out, token, err, err == 0 ? link : "");
}

void command_symlink(const char* token, Channel* c) {
    std::string link;
    std::string target;
    int err = fs_read_two_path_args(&c->inp, &link, &target);
    // The client sends the link first and the target second, while symlink takes the target first.
    if (err == 0)
        err = error_of(symlink(target.c_str(), link.c_str()));
    fs_write_error_reply(&c->out, token, err);
}

// Copies the bytes of `src` to `dst` (not truncated) up to the source's size;
// then the times, and on request the permissions and the owner. Returns the
// error of the first step that failed, 0 when all worked. Both files are
// opened without blocking, so that a FIFO named by a client cannot hold the
// dispatch thread.
int copy_file(const std::string& src, const std::string& dst, bool copy_owner, bool copy_permissions) {
    struct stat st {};
    // The size, times, mode and owner are taken before any reading, so the access time given to
    // the copy is the one from before the copy itself touched the source.
    if (stat(src.c_str(), &st) < 0)
        return errno;
    Fd in(open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0)
        return errno;
    // With O_NONBLOCK, opening a FIFO that has no reader for writing fails at once with ENXIO
    // where it would otherwise wait.
    Fd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0775));
    if (out.get() < 0)
        return errno;
    int err = 0;
    off_t done = 0;
    char piece[kCopyPiece];
    while (err == 0 && done < st.st_size) {
        const ssize_t rd = read(in.get(), piece, sizeof(piece));
        if (rd < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        // The source became shorter after its size was taken. The copy ends there without an
        // error.
        if (rd == 0)
            break;
        const ssize_t wr = write(out.get(), piece, static_cast<size_t>(rd));
        if (wr < 0)
            err = errno;
        else if (wr < rd)
            err = ENOSPC;
        done += rd;
    }
    // The descriptors leave their Fd owners so that the results of close can be checked; a delayed
    // write error may show up only there. An earlier error is kept over one from close.
    const int in_fd = in.release();
    const int out_fd = out.release();
    if (close(in_fd) < 0 && err == 0)
        err = errno;
    if (close(out_fd) < 0 && err == 0)
        err = errno;
    if (err != 0)
        return err;
    // The times are set after the last write and the close, as writing would change the
    // modification time again. utime works in whole seconds, so fractions are lost.
    utimbuf times{st.st_atim.tv_sec, st.st_mtim.tv_sec};
    if (utime(dst.c_str(), &times) < 0)
        return errno;
    if (copy_permissions && chmod(dst.c_str(), st.st_mode) < 0)
        return errno;
    if (copy_owner && chown(dst.c_str(), st.st_uid, st.st_gid) < 0)
        return errno;
    return 0;
}

void command_copy(const char* token, Channel* c) {
    std::string src;
    std::string dst;
    int err = fs_read_path_arg(&c->inp, &src);
    // The second path is read even if the first was bad, which keeps the remaining arguments in
    // step. If both are bad, the first error is reported.
    const int err2 = fs_read_path_arg(&c->inp, &dst);
    const bool copy_owner = json_read_boolean(&c->inp) != 0;
    json_test_char(&c->inp, 0);
    const bool copy_permissions = json_read_boolean(&c->inp) != 0;
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    if (err == 0)
        err = err2;
    if (err == 0)
        err = copy_file(src, dst, copy_owner, copy_permissions);
    fs_write_error_reply(&c->out, token, err);
}

void command_user(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream* out = &c->out;
    protocol_begin_reply(out, token);
    json_write_long(out, static_cast<long>(getuid()));
    write_stream(out, 0);
    json_write_long(out, static_cast<long>(geteuid()));
    write_stream(out, 0);
    json_write_long(out, static_cast<long>(getgid()));
    write_stream(out, 0);
    json_write_long(out, static_cast<long>(getegid()));
    write_stream(out, 0);
    json_write_string(out, get_user_home());
    write_stream(out, 0);
    protocol_end_reply(out);
}

// A closed channel's handles go without a reply: queued requests are dropped,
// a running one is orphaned (its completion releases what it holds), and the
// descriptor of an idle handle is closed here.
void channel_close_listener(Channel* c) {
    for (auto it = file_info_ring.begin(); it != file_info_ring.end();) {
        // The iterator moves on before the handle can be freed, because unlink_and_free erases its
        // ring entry.
        OpenFileInfo* h = *it++;
        if (h->channel != c)
            continue;
        trace(LOG_ALWAYS, "file handle left open by client: FS%lu", h->handle);
        h->queue.clear();
        if (h->running) {
            // The worker still uses the request's buffers, so it must outlive the handle.
            // done_io_request takes ownership again and, finding a null handle, releases it
            // without a reply.
            FileIoRequest* req = h->running.release();
            req->handle = nullptr;
            // A running close releases the descriptor itself.
            if (req->info.type != AsyncReqClose && req->info.type != AsyncReqCloseDir) {
                // The descriptor is not closed here, since its number could be reused for another
                // file while the worker still reads or writes through it. A pending open has -1
                // here; release_orphan closes what it produced.
                req->orphan_fd = h->fd;
                req->orphan_dir = h->dir;
            }
        } else {
            if (h->fd >= 0)
                close(h->fd);
            if (h->dir != nullptr)
                closedir(h->dir);
        }
        unlink_and_free(h);
    }
}

void ini_file_system() { add_channel_close_listener(channel_close_listener); }

} // namespace

void ini_file_system_service(Protocol* proto) {
    // The channel listener is added once per process, while the command handlers are added for
    // each protocol passed in. A second listener would only walk the ring again.
    static bool started = false;
    if (!started) {
        started = true;
        ini_file_system();
    }
    add_command_handler(proto, kFileSystem, "open", command_open);
    add_command_handler(proto, kFileSystem, "close", command_close);
    add_command_handler(proto, kFileSystem, "read", command_read);
    add_command_handler(proto, kFileSystem, "write", command_write);
    add_command_handler(proto, kFileSystem, "stat", command_stat);
    add_command_handler(proto, kFileSystem, "lstat", command_lstat);
    add_command_handler(proto, kFileSystem, "fstat", command_fstat);
    add_command_handler(proto, kFileSystem, "setstat", command_setstat);
    add_command_handler(proto, kFileSystem, "fsetstat", command_fsetstat);
    add_command_handler(proto, kFileSystem, "opendir", command_opendir);
    add_command_handler(proto, kFileSystem, "readdir", command_readdir);
    add_command_handler(proto, kFileSystem, "remove", command_remove);
    add_command_handler(proto, kFileSystem, "rmdir", command_rmdir);
    add_command_handler(proto, kFileSystem, "mkdir", command_mkdir);
    add_command_handler(proto, kFileSystem, "realpath", command_realpath);
    add_command_handler(proto, kFileSystem, "rename", command_rename);
    add_command_handler(proto, kFileSystem, "readlink", command_readlink);
    add_command_handler(proto, kFileSystem, "symlink", command_symlink);
    add_command_handler(proto, kFileSystem, "copy", command_copy);
    add_command_handler(proto, kFileSystem, "user", command_user);
    add_command_handler(proto, kFileSystem, "roots", command_roots);
}
