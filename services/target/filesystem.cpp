// The "FileSystem" service. Handles, their request queues and all replies live
// on the dispatch thread; the blocking calls of queued commands run on the
// framework's workers, at most one per handle at a time.
#include "services/target/filesystem.h"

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
#include "framework/errors_json.h"
#include "framework/fd.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

inline constexpr char kFileSystem[] = "FileSystem";

constexpr size_t kPathSize = 4096;  // path buffer, terminator included
constexpr unsigned kHashSize = 127; // buckets of handle_hash
constexpr int kDirBatch = 64;       // entries per "readdir" reply
constexpr size_t kWriteStep = 4096; // growth step of the write buffer
// The largest "read" and "write" of one command. A read asks for at most this
// many bytes (and reports end of file against it); the data of a larger write
// is read and dropped, and the write fails with EMSGSIZE.
constexpr size_t kMaxIoSize = size_t{16} << 20;
constexpr size_t kCopyPiece = 4096; // piece size of "copy"

// Attribute flags on the wire.
enum : int {
    ATTR_SIZE = 1,
    ATTR_UIDGID = 2,
    ATTR_PERMISSIONS = 4,
    ATTR_ACMODTIME = 8,
};

// Open flags on the wire.
enum : unsigned long {
    FS_OPEN_READ = 1,
    FS_OPEN_WRITE = 2,
    FS_OPEN_APPEND = 4,
    FS_OPEN_CREATE = 8,
    FS_OPEN_TRUNCATE = 0x10,
    FS_OPEN_EXCLUSIVE = 0x20,
};

// System errors with a code of their own in the service's error objects.
// clang-format off
#define FS_ERRNO_MAP(XX) \
    XX(ERR_EOF, 0x10001) XX(ENOENT, 0x10002) XX(EACCES, 0x10003) XX(EPERM, 0x10004) XX(ESRCH, 0x10005) \
    XX(EINTR, 0x10006) XX(EIO, 0x10007) XX(ENXIO, 0x10008) XX(E2BIG, 0x10009) XX(ENOEXEC, 0x1000a) \
    XX(EBADF, 0x1000b) XX(ECHILD, 0x1000c) XX(EAGAIN, 0x1000d) XX(ENOMEM, 0x1000e) XX(EFAULT, 0x1000f) \
    XX(EBUSY, 0x10010) XX(EEXIST, 0x10011) XX(EXDEV, 0x10012) XX(ENODEV, 0x10013) XX(ENOTDIR, 0x10014) \
    XX(EISDIR, 0x10015) XX(EINVAL, 0x10016) XX(ENFILE, 0x10017) XX(EMFILE, 0x10018) XX(ENOTTY, 0x10019) \
    XX(EFBIG, 0x1001a) XX(ENOSPC, 0x1001b) XX(ESPIPE, 0x1001c) XX(EROFS, 0x1001d) XX(EMLINK, 0x1001e) \
    XX(EPIPE, 0x1001f) XX(EDEADLK, 0x10020) XX(ENOLCK, 0x10021) XX(EDOM, 0x10022) XX(ERANGE, 0x10023) \
    XX(ENOSYS, 0x10024) XX(ENOTEMPTY, 0x10025) XX(ENAMETOOLONG, 0x10026) XX(ENOBUFS, 0x10027) \
    XX(EISCONN, 0x10028) XX(ENOSTR, 0x10029) XX(EPROTO, 0x1002a) XX(EBADMSG, 0x1002b) XX(ENODATA, 0x1002c) \
    XX(ETIME, 0x1002d) XX(ENOMSG, 0x1002e) XX(ETXTBSY, 0x1002f) XX(ELOOP, 0x10030) XX(ENOTBLK, 0x10031) \
    XX(EMSGSIZE, 0x10032) XX(EDESTADDRREQ, 0x10033) XX(EPROTOTYPE, 0x10033) XX(ENOTCONN, 0x10035) \
    XX(ECONNRESET, 0x10036) XX(ESHUTDOWN, 0x10036) XX(EOPNOTSUPP, 0x10038) XX(EAFNOSUPPORT, 0x10039) \
    XX(EPFNOSUPPORT, 0x1003a) XX(EADDRINUSE, 0x1003b) XX(ENOTSOCK, 0x1003c) XX(ENETUNREACH, 0x1003d) \
    XX(ENETRESET, 0x1003e) XX(ECONNABORTED, 0x1003f) XX(ETOOMANYREFS, 0x10040) XX(ETIMEDOUT, 0x10041) \
    XX(ECONNREFUSED, 0x10042) XX(ENETDOWN, 0x10043) XX(EHOSTUNREACH, 0x10044) XX(EHOSTDOWN, 0x10045) \
    XX(EINPROGRESS, 0x10046) XX(EALREADY, 0x10047) XX(ECANCELED, 0x10048) XX(EPROTONOSUPPORT, 0x10049) \
    XX(ESOCKTNOSUPPORT, 0x1004a) XX(EADDRNOTAVAIL, 0x1004b)
// clang-format on

// The service code of an error, 0 when it has none.
int fs_error_code(int err) {
    switch (get_error_code(err)) {
#define FS_ERRNO_CASE(e, code)                                                                                         \
    case e:                                                                                                            \
        return code;
        FS_ERRNO_MAP(FS_ERRNO_CASE)
#undef FS_ERRNO_CASE
    }
    return 0;
}

// An error field: a service error object for a mapped code, a plain error
// object for others, nothing for 0; then the zero separator.
void write_fs_errno(OutputStream* out, int err) {
    const int code = err != 0 ? fs_error_code(err) : 0;
    if (code != 0)
        write_service_error(out, err, kFileSystem, code);
    else
        write_errno(out, err);
}

// Every reply starts here.
void write_reply_head(OutputStream* out, const char* token) { protocol_begin_reply(out, token); }

void write_reply_end(OutputStream* out) { write_stream(out, MARKER_EOM); }

// A reply whose only field is the error.
void write_error_reply(OutputStream* out, const char* token, int err) {
    write_reply_head(out, token);
    write_fs_errno(out, err);
    write_reply_end(out);
}

// A reply of the error and one string (null when `text` is).
void write_string_reply(OutputStream* out, const char* token, int err, const char* text) {
    write_reply_head(out, token);
    write_fs_errno(out, err);
    json_write_string(out, text);
    write_stream(out, 0);
    write_reply_end(out);
}

// Attributes as read from and written to the wire.
struct FileAttrs {
    int flags = 0;
    int64_t size = 0;
    long uid = 0;
    long gid = 0;
    long permissions = 0;
    uint64_t atime = 0; // milliseconds since the epoch
    uint64_t mtime = 0;
};

FileAttrs attrs_of_stat(const struct stat& st) {
    FileAttrs a;
    a.flags = ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME;
    a.size = st.st_size;
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    a.permissions = st.st_mode;
    a.atime = static_cast<uint64_t>(st.st_atim.tv_sec) * 1000;
    a.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000;
    return a;
}

void read_file_attrs_member(InputStream* inp, const char* name, void* arg) {
    FileAttrs* a = static_cast<FileAttrs*>(arg);
    if (std::strcmp(name, "Size") == 0) {
        a->size = json_read_int64(inp);
        a->flags |= ATTR_SIZE;
    } else if (std::strcmp(name, "UID") == 0) {
        a->uid = json_read_long(inp);
        a->flags |= ATTR_UIDGID;
    } else if (std::strcmp(name, "GID") == 0) {
        a->gid = json_read_long(inp);
        a->flags |= ATTR_UIDGID;
    } else if (std::strcmp(name, "Permissions") == 0) {
        a->permissions = json_read_long(inp);
        a->flags |= ATTR_PERMISSIONS;
    } else if (std::strcmp(name, "ATime") == 0) {
        a->atime = json_read_uint64(inp);
        a->flags |= ATTR_ACMODTIME;
    } else if (std::strcmp(name, "MTime") == 0) {
        a->mtime = json_read_uint64(inp);
        a->flags |= ATTR_ACMODTIME;
    } else {
        exception(ERR_JSON_SYNTAX);
    }
}

// Drops what is left of the message being handled, markers included up to
// its end, so that the channel stays in step after a bad argument.
void skip_message(InputStream* inp) {
    while (read_stream(inp) != MARKER_EOM) {
    }
}

// Reads an attribute argument and its separator. A member of an unknown name,
// or a malformed object, fails the command instead of the channel: the rest of
// the message is skipped and the error (JSON syntax error) returned.
int read_file_attrs_arg(InputStream* inp, FileAttrs* a) {
    *a = FileAttrs{};
    const int err = trap_run([&] {
        json_read_struct(inp, read_file_attrs_member, a);
        json_test_char(inp, 0);
    });
    if (err != 0)
        skip_message(inp);
    return err;
}

void write_file_attrs(OutputStream* out, const FileAttrs& a) {
    bool first = true;
    auto member = [&](const char* name) {
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, name);
        write_stream(out, ':');
    };
    write_stream(out, '{');
    if (a.flags & ATTR_SIZE) {
        member("Size");
        json_write_int64(out, a.size);
    }
    if (a.flags & ATTR_UIDGID) {
        member("UID");
        json_write_long(out, a.uid);
        member("GID");
        json_write_long(out, a.gid);
    }
    if (a.flags & ATTR_PERMISSIONS) {
        member("Permissions");
        json_write_long(out, a.permissions);
    }
    if (a.flags & ATTR_ACMODTIME) {
        member("ATime");
        json_write_uint64(out, a.atime);
        member("MTime");
        json_write_uint64(out, a.mtime);
    }
    write_stream(out, '}');
}

// Reads a path argument (without its separator) and resolves it: empty means
// the home directory, backslashes become slashes, a relative path is joined to
// the home directory. Returns 0, or the error of a path that cannot be used:
// ENAMETOOLONG when it does not fit the path buffer (a cut path would name
// another file), EINVAL when it holds a zero character (the system would see
// only the part before it), ENOENT for an empty or relative path when the
// agent's user has no home directory.
int read_path(InputStream* inp, std::string* path) {
    char buf[kPathSize];
    const int len = json_read_string(inp, buf, sizeof(buf));
    path->clear();
    if (len >= static_cast<int>(sizeof(buf)))
        return ENAMETOOLONG;
    if (len > 0 && std::strlen(buf) != static_cast<size_t>(len))
        return EINVAL;
    std::string p = len > 0 ? std::string(buf, static_cast<size_t>(len)) : std::string();
    for (char& ch : p)
        if (ch == '\\')
            ch = '/';
    if (p.empty() || p[0] != '/') {
        const char* home = get_user_home();
        if (home == nullptr)
            return ENOENT;
        std::string joined = home;
        if (!p.empty()) {
            if (joined != "/")
                joined += '/';
            joined += p;
        }
        for (char& ch : joined)
            if (ch == '\\')
                ch = '/';
        p = std::move(joined);
    }
    if (p.size() >= kPathSize)
        return ENAMETOOLONG;
    *path = std::move(p);
    return 0;
}

// A path argument and its separator.
int read_path_arg(InputStream* inp, std::string* path) {
    const int err = read_path(inp, path);
    json_test_char(inp, 0);
    return err;
}

// The arguments of a command that takes one path.
int read_path_args(InputStream* inp, std::string* path) {
    const int err = read_path_arg(inp, path);
    json_test_char(inp, MARKER_EOM);
    return err;
}

// The arguments of a command that takes two paths; the first error wins.
int read_two_path_args(InputStream* inp, std::string* first, std::string* second) {
    const int err = read_path_arg(inp, first);
    const int err2 = read_path_arg(inp, second);
    json_test_char(inp, MARKER_EOM);
    return err != 0 ? err : err2;
}

// A command's last argument, its attributes. Their error wins over `err`, the
// error of the arguments before them; the end of the message is not looked
// for after bad attributes, as their reader skipped it.
int read_last_attrs_arg(InputStream* inp, FileAttrs* attrs, int err) {
    const int attr_err = read_file_attrs_arg(inp, attrs);
    if (attr_err != 0)
        return attr_err;
    json_test_char(inp, MARKER_EOM);
    return err;
}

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
    DIR* dir = nullptr;                            // directory stream, null when none
    Channel* channel = nullptr;                    // the channel that made it
    OutputStream* out = nullptr;                   // where every reply of its requests goes
    std::deque<FileIoRequestPtr> queue;            // waiting requests, first in first out
    FileIoRequestPtr running;                      // the request on a worker, at most one
    std::list<OpenFileInfo*>::iterator ring_pos;   // place in file_info_ring
    std::list<OpenFileInfo*>::iterator bucket_pos; // place in its bucket of handle_hash
};

std::list<OpenFileInfo*> file_info_ring;                     // every handle, new ones first
std::array<std::list<OpenFileInfo*>, kHashSize> handle_hash; // by number modulo kHashSize
unsigned long handle_cnt = 0;                                // where the search for a free number starts
std::vector<uint8_t> write_buf;                              // kept between "write" commands

void done_io_request(void* arg);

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
    if (info.type == AsyncReqRoots) {
        RootDevNode* r = info.u.root.lst;
        while (r != nullptr) {
            RootDevNode* next = r->next;
            loc_free(r->devname);
            loc_free(r->statbuf);
            loc_free(r);
            r = next;
        }
    }
}

OpenFileInfo* find_open_file_info(unsigned long n) {
    for (OpenFileInfo* h : handle_hash[n % kHashSize])
        if (h->handle == n)
            return h;
    return nullptr;
}

// A handle ID names a live handle: "FS" and a non-empty decimal number with
// nothing after it.
OpenFileInfo* find_handle(const char* id) {
    if (id[0] != 'F' || id[1] != 'S' || id[2] < '0' || id[2] > '9')
        return nullptr;
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(id + 2, &end, 10);
    if (errno != 0 || *end != 0)
        return nullptr;
    return find_open_file_info(n);
}

// Reads a handle ID argument and its separator.
OpenFileInfo* read_handle_arg(InputStream* inp) {
    char id[256];
    const int len = json_read_string(inp, id, sizeof(id));
    json_test_char(inp, 0);
    if (len < 0 || len >= static_cast<int>(sizeof(id)))
        return nullptr;
    return find_handle(id);
}

OpenFileInfo* create_open_file_info(Channel* c, std::string path) {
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

void unlink_and_free(OpenFileInfo* h) {
    handle_hash[h->handle % kHashSize].erase(h->bucket_pos);
    file_info_ring.erase(h->ring_pos);
    delete h;
}

void post_next(OpenFileInfo* h) {
    if (h->running || h->queue.empty())
        return;
    h->running = std::move(h->queue.front());
    h->queue.pop_front();
    async_req_post(&h->running->info);
}

void queue_request(OpenFileInfo* h, FileIoRequestPtr req) {
    h->queue.push_back(std::move(req));
    post_next(h);
}

// A reply of the error and the attributes.
void write_stat_reply(OutputStream* out, const char* token, int err, const FileAttrs& attrs) {
    write_reply_head(out, token);
    write_fs_errno(out, err);
    write_file_attrs(out, attrs);
    write_stream(out, 0);
    write_reply_end(out);
}

// What a command answers when its handle is bad (or was closed before it ran).
void write_bad_handle_reply(OutputStream* out, const char* token, int type) {
    write_reply_head(out, token);
    switch (type) {
    case AsyncReqRead:
    case AsyncReqSeekRead:
        json_write_binary(out, nullptr, 0);
        write_stream(out, 0);
        write_fs_errno(out, EBADF);
        json_write_boolean(out, 0);
        write_stream(out, 0);
        break;
    case AsyncReqFstat:
        write_fs_errno(out, EBADF);
        write_file_attrs(out, FileAttrs{});
        write_stream(out, 0);
        break;
    case AsyncReqReadDir:
        write_stream(out, '[');
        write_stream(out, ']');
        write_stream(out, 0);
        write_fs_errno(out, EBADF);
        json_write_boolean(out, 0);
        write_stream(out, 0);
        break;
    default:
        write_fs_errno(out, EBADF);
        break;
    }
    write_reply_end(out);
}

// Answers the requests still queued as for a bad handle, then unlinks and
// frees the handle. Its descriptor is not closed here.
void terminate_open_file_info(OpenFileInfo* h) {
    while (!h->queue.empty()) {
        FileIoRequestPtr req = std::move(h->queue.front());
        h->queue.pop_front();
        write_bad_handle_reply(h->out, req->token.c_str(), req->info.type);
    }
    unlink_and_free(h);
}

void write_dir_entry(OutputStream* out, const char* name, const struct stat* st) {
    write_stream(out, '{');
    json_write_string(out, "FileName");
    write_stream(out, ':');
    json_write_string(out, name);
    if (st != nullptr) {
        write_stream(out, ',');
        json_write_string(out, "Attrs");
        write_stream(out, ':');
        write_file_attrs(out, attrs_of_stat(*st));
    }
    write_stream(out, '}');
}

// Releases what an orphaned request holds or produced: its channel is gone,
// so the handle's descriptor or directory stream, or the one it opened, would
// otherwise leak.
void release_orphan(FileIoRequest* req) {
    AsyncReqInfo& r = req->info;
    if (req->orphan_fd >= 0)
        close(req->orphan_fd);
    if (req->orphan_dir != nullptr)
        closedir(req->orphan_dir);
    if (r.error != 0)
        return;
    if (r.type == AsyncReqOpen && r.u.fio.rval >= 0)
        close(static_cast<int>(r.u.fio.rval));
    if (r.type == AsyncReqOpenDir && r.u.dio.dir != nullptr)
        closedir(r.u.dio.dir);
}

void done_io_request(void* arg) {
    FileIoRequestPtr req(static_cast<FileIoRequest*>(static_cast<AsyncReqInfo*>(arg)->client_data));
    OpenFileInfo* h = req->handle;
    if (h == nullptr) {
        release_orphan(req.get());
        return;
    }
    assert(h->running.get() == req.get() && "completion of a request that was not running");
    (void)h->running.release();
    AsyncReqInfo& r = req->info;
    const int err = r.error;
    OutputStream* out = h->out;
    const char* token = req->token.c_str();
    switch (r.type) {
    case AsyncReqRead:
    case AsyncReqSeekRead: {
        write_reply_head(out, token);
        const size_t n = err == 0 && r.u.fio.rval > 0 ? static_cast<size_t>(r.u.fio.rval) : 0;
        if (err == 0)
            json_write_binary(out, req->data.get(), n);
        else
            json_write_binary(out, nullptr, 0);
        write_stream(out, 0);
        write_fs_errno(out, err);
        json_write_boolean(out, err == 0 && n < r.u.fio.bufsz);
        write_stream(out, 0);
        write_reply_end(out);
        break;
    }
    case AsyncReqWrite:
    case AsyncReqSeekWrite: {
        int e = err;
        if (e == 0 && static_cast<size_t>(r.u.fio.rval) < r.u.fio.bufsz)
            e = ENOSPC;
        write_error_reply(out, token, e);
        break;
    }
    case AsyncReqFSetStat:
        write_error_reply(out, token, err);
        break;
    case AsyncReqClose:
    case AsyncReqCloseDir:
        // The system releases the descriptor even when close reports an
        // error, so the handle must not close it again.
        h->fd = -1;
        h->dir = nullptr;
        write_error_reply(out, token, err);
        if (err == 0) {
            req.reset();
            terminate_open_file_info(h);
            return;
        }
        break;
    case AsyncReqOpen:
    case AsyncReqOpenDir:
        if (err != 0) {
            write_string_reply(out, token, err, nullptr);
            req.reset();
            terminate_open_file_info(h);
            return;
        }
        if (r.type == AsyncReqOpen)
            h->fd = static_cast<int>(r.u.fio.rval);
        else
            h->dir = r.u.dio.dir;
        write_string_reply(out, token, 0, ("FS" + std::to_string(h->handle)).c_str());
        break;
    case AsyncReqStat:
    case AsyncReqLstat:
    case AsyncReqFstat:
        write_stat_reply(out, token, err, err == 0 ? attrs_of_stat(r.u.fio.statbuf) : FileAttrs{});
        if (r.type != AsyncReqFstat) {
            req.reset();
            terminate_open_file_info(h);
            return;
        }
        break;
    case AsyncReqSetStat:
    case AsyncReqRemove:
        write_error_reply(out, token, err);
        req.reset();
        terminate_open_file_info(h);
        return;
    case AsyncReqReadDir: {
        write_reply_head(out, token);
        write_stream(out, '[');
        bool first = true;
        for (const DirFileNode& node : req->files) {
            if (node.path == nullptr)
                break;
            if (!first)
                write_stream(out, ',');
            first = false;
            write_dir_entry(out, node.path, node.statbuf);
        }
        write_stream(out, ']');
        write_stream(out, 0);
        write_fs_errno(out, err);
        json_write_boolean(out, r.u.dio.eof != 0);
        write_stream(out, 0);
        write_reply_end(out);
        break;
    }
    case AsyncReqRoots: {
        write_reply_head(out, token);
        write_stream(out, '[');
        for (const RootDevNode* root = r.u.root.lst; root != nullptr; root = root->next) {
            if (root != r.u.root.lst)
                write_stream(out, ',');
            write_dir_entry(out, root->devname, root->statbuf);
        }
        write_stream(out, ']');
        write_stream(out, 0);
        write_fs_errno(out, err);
        write_reply_end(out);
        req.reset();
        terminate_open_file_info(h);
        return;
    }
    default:
        assert(false && "a request type this service never posts");
        break;
    }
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
    req->info.u.fio.file_name = req->file_name.data();
    req->info.u.fio.fd = -1;
    if (attrs != nullptr)
        set_stat_request_attrs(req->info, *attrs);
    queue_request(h, std::move(req));
}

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
    int err = read_path_arg(&c->inp, &path);
    const unsigned long flags = json_read_ulong(&c->inp);
    json_test_char(&c->inp, 0);
    FileAttrs attrs;
    err = read_last_attrs_arg(&c->inp, &attrs, err);
    if (err != 0) {
        write_string_reply(&c->out, token, err, nullptr);
        return;
    }
    OpenFileInfo* h = create_open_file_info(c, path);
    auto req = std::make_unique<FileIoRequest>(token, h, AsyncReqOpen);
    req->file_name = std::move(path);
    req->info.u.fio.file_name = req->file_name.data();
    req->info.u.fio.flags = open_flags_of(flags);
    req->info.u.fio.permission = (attrs.flags & ATTR_PERMISSIONS) ? static_cast<int>(attrs.permissions) : 0775;
    queue_request(h, std::move(req));
}

void command_close(const char* token, Channel* c) {
    OpenFileInfo* h = read_handle_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    if (h == nullptr) {
        write_bad_handle_reply(&c->out, token, AsyncReqClose);
        return;
    }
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
    const size_t size = asked < kMaxIoSize ? static_cast<size_t>(asked) : kMaxIoSize;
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
        if (write_buf.size() - len < kWriteStep && write_buf.size() < kMaxIoSize)
            write_buf.resize(std::min(write_buf.size() + kWriteStep, kMaxIoSize));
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
        write_error_reply(&c->out, token, EMSGSIZE);
        return;
    }
    auto req = fd_request(token, h, offset >= 0 ? AsyncReqSeekWrite : AsyncReqWrite);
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
    const int err = read_path_args(&c->inp, &path);
    if (err != 0) {
        write_stat_reply(&c->out, token, err, FileAttrs{});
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
    const int err = read_last_attrs_arg(&c->inp, &attrs, read_path_arg(&c->inp, &path));
    if (err != 0) {
        write_error_reply(&c->out, token, err);
        return;
    }
    queue_path_request(token, c, std::move(path), AsyncReqSetStat, &attrs);
}

void command_fsetstat(const char* token, Channel* c) {
    OpenFileInfo* h = read_handle_arg(&c->inp);
    FileAttrs attrs;
    const int attr_err = read_last_attrs_arg(&c->inp, &attrs, 0);
    if (h == nullptr) {
        write_bad_handle_reply(&c->out, token, AsyncReqFSetStat);
        return;
    }
    if (attr_err != 0) {
        write_error_reply(&c->out, token, attr_err);
        return;
    }
    auto req = fd_request(token, h, AsyncReqFSetStat);
    req->file_name = h->path;
    req->info.u.fio.file_name = req->file_name.data();
    set_stat_request_attrs(req->info, attrs);
    queue_request(h, std::move(req));
}

void command_opendir(const char* token, Channel* c) {
    std::string path;
    const int err = read_path_args(&c->inp, &path);
    if (err != 0) {
        write_string_reply(&c->out, token, err, nullptr);
        return;
    }
    OpenFileInfo* h = create_open_file_info(c, path);
    auto req = std::make_unique<FileIoRequest>(token, h, AsyncReqOpenDir);
    req->file_name = std::move(path);
    req->info.u.dio.path = req->file_name.data();
    queue_request(h, std::move(req));
}

void command_readdir(const char* token, Channel* c) {
    OpenFileInfo* h = read_handle_arg(&c->inp);
    json_test_char(&c->inp, MARKER_EOM);
    if (h == nullptr || h->dir == nullptr) {
        write_bad_handle_reply(&c->out, token, AsyncReqReadDir);
        return;
    }
    auto req = std::make_unique<FileIoRequest>(token, h, AsyncReqReadDir);
    req->file_name = h->path;
    req->files.resize(kDirBatch);
    req->info.u.dio.path = req->file_name.data();
    req->info.u.dio.dir = h->dir;
    req->info.u.dio.files = req->files.data();
    req->info.u.dio.max_files = kDirBatch;
    queue_request(h, std::move(req));
}

void command_remove(const char* token, Channel* c) {
    std::string path;
    const int err = read_path_args(&c->inp, &path);
    if (err != 0) {
        write_error_reply(&c->out, token, err);
        return;
    }
    queue_path_request(token, c, std::move(path), AsyncReqRemove);
}

void command_roots(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    OpenFileInfo* h = create_open_file_info(c, "/");
    queue_request(h, std::make_unique<FileIoRequest>(token, h, AsyncReqRoots));
}

// The error of a system call that returned a negative result, else 0.
int error_of(int rval) { return rval < 0 ? errno : 0; }

void command_rmdir(const char* token, Channel* c) {
    std::string path;
    int err = read_path_args(&c->inp, &path);
    if (err == 0)
        err = error_of(rmdir(path.c_str()));
    write_error_reply(&c->out, token, err);
}

void command_mkdir(const char* token, Channel* c) {
    std::string path;
    FileAttrs attrs;
    int err = read_last_attrs_arg(&c->inp, &attrs, read_path_arg(&c->inp, &path));
    if (err == 0) {
        const mode_t mode = (attrs.flags & ATTR_PERMISSIONS) ? static_cast<mode_t>(attrs.permissions) : 0777;
        err = error_of(mkdir(path.c_str(), mode));
    }
    write_error_reply(&c->out, token, err);
}

void command_realpath(const char* token, Channel* c) {
    std::string path;
    int err = read_path_args(&c->inp, &path);
    std::unique_ptr<char, decltype(&std::free)> real(nullptr, &std::free);
    if (err == 0) {
        real.reset(canonicalize_file_name(path.c_str()));
        if (!real)
            err = errno;
    }
    write_string_reply(&c->out, token, err, real.get());
}

void command_rename(const char* token, Channel* c) {
    std::string from;
    std::string to;
    int err = read_two_path_args(&c->inp, &from, &to);
    if (err == 0)
        err = error_of(rename(from.c_str(), to.c_str()));
    write_error_reply(&c->out, token, err);
}

void command_readlink(const char* token, Channel* c) {
    std::string path;
    int err = read_path_args(&c->inp, &path);
    char link[kPathSize];
    link[0] = 0;
    if (err == 0) {
        const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
        if (n < 0)
            err = errno;
        else
            link[n] = 0;
    }
    write_string_reply(&c->out, token, err, err == 0 ? link : "");
}

void command_symlink(const char* token, Channel* c) {
    std::string link;
    std::string target;
    int err = read_two_path_args(&c->inp, &link, &target);
    if (err == 0)
        err = error_of(symlink(target.c_str(), link.c_str()));
    write_error_reply(&c->out, token, err);
}

// Copies the bytes of `src` to `dst` (not truncated) up to the source's size;
// then the times, and on request the permissions and the owner. Returns the
// error of the first step that failed, 0 when all worked. Both files are
// opened without blocking, so that a FIFO named by a client cannot hold the
// dispatch thread.
int copy_file(const std::string& src, const std::string& dst, bool copy_owner, bool copy_permissions) {
    struct stat st {};
    if (stat(src.c_str(), &st) < 0)
        return errno;
    Fd in(open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0)
        return errno;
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
        if (rd == 0)
            break;
        const ssize_t wr = write(out.get(), piece, static_cast<size_t>(rd));
        if (wr < 0)
            err = errno;
        else if (wr < rd)
            err = ENOSPC;
        done += rd;
    }
    const int in_fd = in.release();
    const int out_fd = out.release();
    if (close(in_fd) < 0 && err == 0)
        err = errno;
    if (close(out_fd) < 0 && err == 0)
        err = errno;
    if (err != 0)
        return err;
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
    int err = read_path_arg(&c->inp, &src);
    const int err2 = read_path_arg(&c->inp, &dst);
    const bool copy_owner = json_read_boolean(&c->inp) != 0;
    json_test_char(&c->inp, 0);
    const bool copy_permissions = json_read_boolean(&c->inp) != 0;
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    if (err == 0)
        err = err2;
    if (err == 0)
        err = copy_file(src, dst, copy_owner, copy_permissions);
    write_error_reply(&c->out, token, err);
}

void command_user(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    OutputStream* out = &c->out;
    write_reply_head(out, token);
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
    write_reply_end(out);
}

// A closed channel's handles go without a reply: queued requests are dropped,
// a running one is orphaned (its completion releases what it holds), and the
// descriptor of an idle handle is closed here.
void channel_close_listener(Channel* c) {
    for (auto it = file_info_ring.begin(); it != file_info_ring.end();) {
        OpenFileInfo* h = *it++;
        if (h->channel != c)
            continue;
        trace(LOG_ALWAYS, "file handle left open by client: FS%lu", h->handle);
        h->queue.clear();
        if (h->running) {
            FileIoRequest* req = h->running.release();
            req->handle = nullptr;
            // A running close releases the descriptor itself.
            if (req->info.type != AsyncReqClose && req->info.type != AsyncReqCloseDir) {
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
