// What the files of the "FileSystem" service share: the attributes as the
// wire carries them, and the writers of its replies and readers of its
// arguments (filesystem_wire.cpp). Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct InputStream;
struct OutputStream;
struct stat;

inline constexpr char kFileSystem[] = "FileSystem";

inline constexpr size_t kFsPathSize = 4096; // path buffer, terminator included

// Attribute flags on the wire.
enum : int {
    FS_ATTR_SIZE = 1,
    FS_ATTR_UIDGID = 2,
    FS_ATTR_PERMISSIONS = 4,
    FS_ATTR_ACMODTIME = 8,
};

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

// The attributes of a stat buffer, every flag set.
FileAttrs fs_attrs_of_stat(const struct stat& st);

// The error field of a reply: a service error object for a code of the
// service's table, a plain error object for others, nothing for 0; then the
// zero separator.
void fs_write_errno(OutputStream* out, int err);
// A reply whose only field is the error.
void fs_write_error_reply(OutputStream* out, const char* token, int err);
// A reply of the error and one string (null when `text` is).
void fs_write_string_reply(OutputStream* out, const char* token, int err, const char* text);
// A reply of the error and the attributes.
void fs_write_stat_reply(OutputStream* out, const char* token, int err, const FileAttrs& attrs);
// An attributes object.
void fs_write_attrs(OutputStream* out, const FileAttrs& a);
// A directory entry object: its name, and its attributes when `st` is given.
void fs_write_dir_entry(OutputStream* out, const char* name, const struct stat* st);

// Reads an attribute argument and its separator. A member of an unknown
// name, or a malformed object, fails the command instead of the channel: the
// rest of the message is skipped and ERR_JSON_SYNTAX (or the reader's error)
// returned.
int fs_read_attrs_arg(InputStream* inp, FileAttrs* a);
// A command's last argument, its attributes. Their error wins over `err`, the
// error of the arguments before them; the end of the message is not looked
// for after bad attributes, as their reader skipped it.
int fs_read_last_attrs_arg(InputStream* inp, FileAttrs* attrs, int err);
// A path argument and its separator, resolved: empty means the home
// directory, backslashes become slashes, a relative path is joined to the
// home directory. Returns 0, or ENAMETOOLONG when it does not fit the path
// buffer (a cut path would name another file), EINVAL when it holds a zero
// character (the system would see only the part before it), ENOENT for an
// empty or relative path when the agent's user has no home directory.
int fs_read_path_arg(InputStream* inp, std::string* path);
// The arguments of a command that takes one path.
int fs_read_path_args(InputStream* inp, std::string* path);
// The arguments of a command that takes two paths; the first error wins.
int fs_read_two_path_args(InputStream* inp, std::string* first, std::string* second);
