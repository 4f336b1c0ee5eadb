// The wire side of the "FileSystem" service: its error objects, the
// attributes object, path arguments and the replies that several commands
// share.
#include "services/target/filesystem_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"

namespace {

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
    // Each pair of the map expands to one case, so ENOENT returns 0x10002. The errno values must
    // differ from one another: adding an alias such as EWOULDBLOCK, equal to EAGAIN on Linux,
    // would make a duplicate case label and not compile.
    switch (get_error_code(err)) {
#define FS_ERRNO_CASE(e, code)                                                                                         \
    case e:                                                                                                            \
        return code;
        FS_ERRNO_MAP(FS_ERRNO_CASE)
#undef FS_ERRNO_CASE
    }
    return 0;
}

// Called by json_read_struct for each member, with `arg` being the FileAttrs to fill. Each branch
// must consume its value from the stream, and sets the flag that tells later code the field was
// really sent and is not just a default 0.
void read_file_attrs_member(InputStream* inp, const char* name, void* arg) {
    FileAttrs* a = static_cast<FileAttrs*>(arg);
    if (std::strcmp(name, "Size") == 0) {
        a->size = json_read_int64(inp);
        a->flags |= FS_ATTR_SIZE;
    } else if (std::strcmp(name, "UID") == 0) {
        // UID and GID share one flag, so either member sets it; one that was not sent keeps its
        // initial 0.
        a->uid = json_read_long(inp);
        a->flags |= FS_ATTR_UIDGID;
    } else if (std::strcmp(name, "GID") == 0) {
        a->gid = json_read_long(inp);
        a->flags |= FS_ATTR_UIDGID;
    } else if (std::strcmp(name, "Permissions") == 0) {
        a->permissions = json_read_long(inp);
        a->flags |= FS_ATTR_PERMISSIONS;
    } else if (std::strcmp(name, "ATime") == 0) {
        a->atime = json_read_uint64(inp);
        a->flags |= FS_ATTR_ACMODTIME;
    } else if (std::strcmp(name, "MTime") == 0) {
        a->mtime = json_read_uint64(inp);
        a->flags |= FS_ATTR_ACMODTIME;
    } else {
        // Leaves the parse in the middle of the object. The trap in fs_read_attrs_arg catches this
        // and drops the rest of the message.
        exception(ERR_JSON_SYNTAX);
    }
}

// Drops what is left of the message being handled, markers included up to
// its end, so that the channel stays in step after a bad argument.
void skip_message(InputStream* inp) {
    // The end marker itself is consumed too, so a caller must not test for it afterwards.
    while (read_stream(inp) != MARKER_EOM) {
    }
}

// A path argument without its separator, resolved as fs_read_path_arg says.
int read_path(InputStream* inp, std::string* path) {
    char buf[kFsPathSize];
    const int len = json_read_string(inp, buf, sizeof(buf));
    // Cleared before the checks, so each error return below leaves an empty path and not a stale
    // one.
    path->clear();
    // One byte is kept for the terminator: 4095 characters fit, 4096 do not.
    if (len >= static_cast<int>(sizeof(buf)))
        return ENAMETOOLONG;
    // strlen stops at the first zero while `len` counts all characters: "a", zero, "b" gives 1
    // against 3.
    if (len > 0 && std::strlen(buf) != static_cast<size_t>(len))
        return EINVAL;
    std::string p = len > 0 ? std::string(buf, static_cast<size_t>(len)) : std::string();
    // Done before the test for a leading slash, so that "\tmp" counts as the absolute path "/tmp"
    // and is not joined to the home directory.
    for (char& ch : p)
        if (ch == '\\')
            ch = '/';
    if (p.empty() || p[0] != '/') {
        const char* home = get_user_home();
        if (home == nullptr)
            return ENOENT;
        std::string joined = home;
        if (!p.empty()) {
            // A home of "/" already ends in the separator: "a" becomes "/a", not "//a". With
            // "/home/u" the result is "/home/u/a".
            if (joined != "/")
                joined += '/';
            joined += p;
        }
        // The argument was converted above; this pass is for backslashes in the home directory
        // itself.
        for (char& ch : joined)
            if (ch == '\\')
                ch = '/';
        p = std::move(joined);
    }
    // Joining can outgrow the limit even when the argument fitted: a home of 10 characters, a
    // slash and 4090 more make 4101.
    if (p.size() >= kFsPathSize)
        return ENAMETOOLONG;
    *path = std::move(p);
    return 0;
}

} // namespace

// The code only selects the form of the error object; the unchanged `err` is passed on either way.
// Zero takes the plain branch, which must still run because it writes the separator.
void fs_write_errno(OutputStream* out, int err) {
    const int code = err != 0 ? fs_error_code(err) : 0;
    if (code != 0)
        write_service_error(out, err, kFileSystem, code);
    else
        write_errno(out, err);
}

void fs_write_error_reply(OutputStream* out, const char* token, int err) {
    protocol_begin_reply(out, token);
    fs_write_errno(out, err);
    protocol_end_reply(out);
}

// fs_write_errno ends its own field, so only the string needs a separator here.
void fs_write_string_reply(OutputStream* out, const char* token, int err, const char* text) {
    protocol_begin_reply(out, token);
    fs_write_errno(out, err);
    json_write_string(out, text);
    write_stream(out, 0);
    protocol_end_reply(out);
}

FileAttrs fs_attrs_of_stat(const struct stat& st) {
    FileAttrs a;
    a.flags = FS_ATTR_SIZE | FS_ATTR_UIDGID | FS_ATTR_PERMISSIONS | FS_ATTR_ACMODTIME;
    a.size = st.st_size;
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    // The whole st_mode is sent, file type bits included: a regular file with mode 0644 gives
    // octal 100644.
    a.permissions = st.st_mode;
    // Widened before multiplying, so the product is computed in 64 bits. Fractions of a second are
    // dropped: 1.9 s is sent as 1000.
    a.atime = static_cast<uint64_t>(st.st_atim.tv_sec) * 1000;
    a.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000;
    return a;
}

int fs_read_attrs_arg(InputStream* inp, FileAttrs* a) {
    *a = FileAttrs{};
    // The separator is tested inside the trap, so trailing junk after the object is also returned
    // as an error. On failure `a` may hold the members read so far and should not be used.
    const int err = trap_run([&] {
        json_read_struct(inp, read_file_attrs_member, a);
        json_test_char(inp, 0);
    });
    if (err != 0)
        skip_message(inp);
    return err;
}

// Writes just the groups whose flags are set, so flags of 0 give "{}" and FS_ATTR_SIZE with size 5
// gives {"Size":5}. The names must match those in read_file_attrs_member.
void fs_write_attrs(OutputStream* out, const FileAttrs& a) {
    bool first = true;
    auto member = [&](const char* name) {
        // The comma goes before each member but the first, since which group comes first depends
        // on the flags.
        if (!first)
            write_stream(out, ',');
        first = false;
        json_write_string(out, name);
        write_stream(out, ':');
    };
    write_stream(out, '{');
    if (a.flags & FS_ATTR_SIZE) {
        member("Size");
        json_write_int64(out, a.size);
    }
    if (a.flags & FS_ATTR_UIDGID) {
        member("UID");
        json_write_long(out, a.uid);
        member("GID");
        json_write_long(out, a.gid);
    }
    if (a.flags & FS_ATTR_PERMISSIONS) {
        member("Permissions");
        json_write_long(out, a.permissions);
    }
    if (a.flags & FS_ATTR_ACMODTIME) {
        member("ATime");
        json_write_uint64(out, a.atime);
        member("MTime");
        json_write_uint64(out, a.mtime);
    }
    write_stream(out, '}');
}

int fs_read_path_arg(InputStream* inp, std::string* path) {
    const int err = read_path(inp, path);
    // Read even when the path was refused, so that the stream stands at the next argument and the
    // command can still reply with the error.
    json_test_char(inp, 0);
    return err;
}

int fs_read_path_args(InputStream* inp, std::string* path) {
    const int err = fs_read_path_arg(inp, path);
    json_test_char(inp, MARKER_EOM);
    return err;
}

int fs_read_two_path_args(InputStream* inp, std::string* first, std::string* second) {
    const int err = fs_read_path_arg(inp, first);
    // The second path is read even after the first failed, to keep the stream in step. With ENOENT
    // from the first and EINVAL from the second, ENOENT is returned.
    const int err2 = fs_read_path_arg(inp, second);
    json_test_char(inp, MARKER_EOM);
    return err != 0 ? err : err2;
}

int fs_read_last_attrs_arg(InputStream* inp, FileAttrs* attrs, int err) {
    const int attr_err = fs_read_attrs_arg(inp, attrs);
    // Testing for the end marker here would read into the next message.
    if (attr_err != 0)
        return attr_err;
    json_test_char(inp, MARKER_EOM);
    return err;
}

// The attributes object is written on errors as well, so the reply keeps its shape; default
// attributes then appear as "{}".
void fs_write_stat_reply(OutputStream* out, const char* token, int err, const FileAttrs& attrs) {
    protocol_begin_reply(out, token);
    fs_write_errno(out, err);
    fs_write_attrs(out, attrs);
    write_stream(out, 0);
    protocol_end_reply(out);
}

// Writes no comma or separator around the object; the caller places those between entries. Without
// `st` the "Attrs" member is left out altogether, giving {"FileName":"a"}.
void fs_write_dir_entry(OutputStream* out, const char* name, const struct stat* st) {
    write_stream(out, '{');
    json_write_string(out, "FileName");
    write_stream(out, ':');
    json_write_string(out, name);
    if (st != nullptr) {
        write_stream(out, ',');
        json_write_string(out, "Attrs");
        write_stream(out, ':');
        fs_write_attrs(out, fs_attrs_of_stat(*st));
    }
    write_stream(out, '}');
}
