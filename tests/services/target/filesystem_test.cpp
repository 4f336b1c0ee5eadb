// The FileSystem service over the wire against the real agent, with Python's
// os module as the oracle. Every file a test writes lives in its own
// temporary directory; the home directory is only read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/fd.h"
#include "tests/services/target/fs_wire.h"
#include "tests/support/temp_dir.h"

namespace {

using fs_test::code_of;
using fs_test::Fields;
using fs_test::is_fs_error;
using fs_test::py;
using target_test::b64;
using target_test::jstr;
using target_test::unb64;

// The low part is the service's own numbering, not the Linux errno throughout: EBADF is 9 on Linux
// but 0xb here, while ENOENT is 2 in both. A new code therefore cannot be had by adding 0x10000 to
// an errno.
constexpr long kEnoent = 0x10002;
constexpr long kEbadf = 0x1000b;
constexpr long kEnotempty = 0x10025;
constexpr long kEnametoolong = 0x10026;
constexpr long kEmsgsize = 0x10032;
// The error report of "JSON syntax error" carries its standard code.
constexpr long kJsonSyntax = 2;

// Open flags on the wire.
constexpr int kRead = 1, kWrite = 2, kCreate = 8, kTruncate = 0x10;

// The attribute object Python's os gives for a stat result.
const char kPyAttrs[] =
    "import os,pwd,json,sys\n"
    "def A(st): return '{\"Size\":%d,\"UID\":%d,\"GID\":%d,\"Permissions\":%d,\"ATime\":%d,\"MTime\":%d}'%("
    "st.st_size,st.st_uid,st.st_gid,st.st_mode,st.st_atime_ns//10**9*1000,st.st_mtime_ns//10**9*1000)\n";

// The expression is evaluated by Python after the helper, so it may use os and pwd. The result is
// compared as text, so member order and spacing must match the agent's JSON exactly. Times are
// floored to whole seconds and given in milliseconds: 1.9 s is 1900000000 ns, divided down to 1,
// then printed as 1000.
std::string py_attrs(const std::string& expr) { return py(std::string(kPyAttrs) + "print(A(" + expr + "))"); }

// Built from the string's whole length, so zero bytes inside the data are encoded too.
std::string bytes_of(const std::string& s) { return b64(std::vector<uint8_t>(s.begin(), s.end())); }
// The inverse of bytes_of. A field that does not decode, such as null, comes back as a marker
// text, so the failing comparison shows the reply itself.
std::string text_of(const std::string& json) {
    auto v = unb64(json);
    return v ? std::string(v->begin(), v->end()) : "<not base64: " + json + ">";
}

// Reads through Python and not through the agent, so a fault in the agent's read cannot hide one
// in its write. The path is pasted into a single-quoted Python literal and must hold no quote or
// backslash. Reading can move the access time, so times have to be checked before this is called.
std::string file_text(const std::string& path) {
    return py("import sys\nsys.stdout.write(open('" + path + "','rb').read().decode('latin-1'))");
}

// The fixture of all tests here. GoogleTest builds a new one for each test, so each starts with
// its own session and directory; the test that expects the first handle to be FS0 depends on this.
class FileSystemTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. That matters for the directory: with
    // an empty path, path("f") would be "/f" and the tests would work in the root directory.
    void SetUp() override {
        ASSERT_TRUE(s_.ok());
        ASSERT_FALSE(dir_.path().empty());
    }
    // Empties the directory before the members are destroyed. The error_code overloads turn a
    // failed open or removal into a value instead of an exception, and a directory that cannot be
    // opened gives an empty loop. remove_all deletes a symbolic link itself, so a link pointing
    // back to this directory is not followed.
    void TearDown() override {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec))
            std::filesystem::remove_all(e.path(), ec);
    }
    // Arguments are JSON text already: strings must pass through jstr, while numbers, booleans and
    // objects go in bare. The fields of the reply are JSON text as well, and an empty field in the
    // error place means success.
    Fields fs(const std::string& name, const Fields& args) { return s_.call("FileSystem", name, args); }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    // Opens a file and returns its handle ID as a JSON string.
    std::string open_file(const std::string& name, int flags) {
        // The reply holds the error and then the handle. The handle keeps its JSON quotes, as in
        // "\"FS0\"", so it can be passed on as an argument unchanged. If the reply has no fields
        // at all, at(0) throws and ends the test instead of reading out of bounds.
        Fields r = fs("open", {jstr(path(name)), std::to_string(flags), "{}"});
        EXPECT_EQ(r.size(), 2u);
        EXPECT_EQ(r.at(0), "") << name;
        return r.size() == 2 ? r[1] : "";
    }

    // Members are destroyed in reverse order, so the directory object goes first while the session
    // still exists.
    fs_test::AgentSession s_;
    vyr_test::TempDir dir_{"vyr-fs"};
};

TEST_F(FileSystemTest, OpenWriteReadWithOffsetsAndPosition) {
    const std::string h = open_file("f", kRead | kWrite | kCreate);
    struct Step {
        const char* op;   // "w" write or "r" read
        int64_t offset;   // negative: the current position
        std::string data; // written, or expected read
        size_t size;      // size asked by a read
        const char* eof;  // expected end-of-file field of a read
        std::string file; // the file's contents after the step
    };
    // The steps share one handle and build on each other. The two writes at -1 move the position
    // from 0 to 4, the read of three bytes moves it to 7, and the three reads with an offset leave
    // it there, so the next read at -1 gives "789". A read that is filled reports no end of file;
    // one that gets less than it asked for does. The last write starts two bytes past the end,
    // which leaves two zero bytes, and its literal needs the explicit length 13 because they would
    // end it early.
    const Step steps[] = {
        {"w", 0, "0123456789", 0, "", "0123456789"},
        // Positioned writes leave the position at 0.
        {"w", -1, "ab", 0, "", "ab23456789"},
        {"w", -1, "cd", 0, "", "abcd456789"},
        {"r", -1, "456", 3, "false", "abcd456789"},
        {"r", 2, "cd4", 3, "false", "abcd456789"},
        {"r", 8, "89", 10, "true", "abcd456789"},
        {"r", 10, "", 5, "true", "abcd456789"},
        {"r", -1, "789", 100, "true", "abcd456789"},
        {"r", -1, "", 100, "true", "abcd456789"},
        {"w", 12, "Z", 0, "", std::string("abcd456789\0\0Z", 13)},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(std::string(st.op) + " at " + std::to_string(st.offset) + ": " + st.data);
        if (st.op[0] == 'w') {
            // A reply of one empty field is success: write reports an error or nothing, and no
            // byte count.
            EXPECT_EQ(fs("write", {h, std::to_string(st.offset), bytes_of(st.data)}), Fields{""});
        } else {
            Fields r = fs("read", {h, std::to_string(st.offset), std::to_string(st.size)});
            ASSERT_EQ(r.size(), 3u);
            EXPECT_EQ(text_of(r[0]), st.data);
            EXPECT_EQ(r[1], "");
            EXPECT_EQ(r[2], st.eof);
        }
        // Checked after reads as well, so a step that changes the file when it should not is
        // caught at once.
        EXPECT_EQ(file_text(path("f")), st.file);
    }
    EXPECT_EQ(fs("close", {h}), Fields{""});
}

TEST_F(FileSystemTest, HugeReadSizesAreBoundedAndReachEndOfFile) {
    ASSERT_EQ(py("open('" + path("f") + "','wb').write(b'x'*5000)"), "");
    const std::string h = open_file("f", kRead);
    // The sizes are 2^40, the largest unsigned 64-bit number, which no signed 64-bit type holds,
    // and one more than 16 MiB. Each is far more than the 5000 bytes present, so each read must
    // return the whole file and report its end.
    for (const char* size : {"1099511627776", "18446744073709551615", "16777217"}) {
        SCOPED_TRACE(size);
        Fields r = fs("read", {h, "0", size});
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(text_of(r[0]), std::string(5000, 'x'));
        EXPECT_EQ(r[1], "");
        EXPECT_EQ(r[2], "true");
    }
    // Reading to the end in pieces of the bound is unaffected.
    const std::string big = path("big");
    ASSERT_EQ(py("open('" + big + "','wb').write(b'y'*(16*1024*1024+10))"), "");
    Fields o = fs("open", {jstr(big), "1", "{}"});
    ASSERT_EQ(o.size(), 2u);
    // At the current position the two reads follow each other. The file is 16 MiB and 10 bytes
    // long: the first read stops at the bound with no end of file, although more was asked for,
    // and the second returns the remaining 10 bytes and the end.
    Fields r = fs("read", {o[1], "-1", "18446744073709551615"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(unb64(r[0])->size(), 16u * 1024 * 1024);
    EXPECT_EQ(r[2], "false");
    r = fs("read", {o[1], "-1", "18446744073709551615"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(text_of(r[0]), std::string(10, 'y'));
    EXPECT_EQ(r[2], "true");
}

TEST_F(FileSystemTest, WriteLargerThanTheBoundFailsAndWritesNothing) {
    const std::string h = open_file("f", kWrite | kCreate);
    // One byte over the bound of 16 MiB. The size of 0 checked afterwards is that of the file as
    // open created it, so not even a first part of the data may be written.
    Fields r = fs("write", {h, "0", bytes_of(std::string((16u << 20) + 1, 'q'))});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_fs_error(r[0], kEmsgsize)) << r[0];
    EXPECT_EQ(py("import os\nprint(os.stat('" + path("f") + "').st_size)"), "0");
    // The channel goes on, and a write of exactly the bound works.
    EXPECT_EQ(fs("write", {h, "0", bytes_of(std::string(16u << 20, 'q'))}), Fields{""});
    EXPECT_EQ(py("import os\nprint(os.stat('" + path("f") + "').st_size)"), std::to_string(16u << 20));
}

TEST_F(FileSystemTest, TwoWritesOnOneHandleCompleteInOrder) {
    const std::string h = open_file("f", kWrite | kCreate | kTruncate);
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 20, 'b');
    // Both at the current position: the second must start after the first.
    const std::string t1 = s_.send("FileSystem", "write", {h, "-1", bytes_of(a)});
    // Sent without waiting for the first reply, so both requests can be pending in the agent
    // together. If they ran at the same time, both could start at position 0, or the b's could
    // land before the a's.
    const std::string t2 = s_.send("FileSystem", "write", {h, "-1", bytes_of(b)});
    std::string got;
    EXPECT_EQ(s_.next_reply(&got), Fields{""});
    // The tokens tie each reply to its request, so this checks the order of the replies as well as
    // their success.
    EXPECT_EQ(got, t1);
    EXPECT_EQ(s_.next_reply(&got), Fields{""});
    EXPECT_EQ(got, t2);
    // The length alone would not show swapped halves, so Python compares the whole content with 1
    // MiB of a followed by 1 MiB of b.
    EXPECT_EQ(py("d=open('" + path("f") + "','rb').read()\nprint(len(d), d==b'a'*(1<<20)+b'b'*(1<<20))"),
              "2097152 True");
}

TEST_F(FileSystemTest, CloseAnswersQueuedReadsWithBadHandleAfterItsReply) {
    ASSERT_EQ(py("open('" + path("f") + "','wb').write(b'data')"), "");
    const std::string h = open_file("f", kRead);
    const std::string tc = s_.send("FileSystem", "close", {h});
    // The handle is still valid when this is sent from the test's side, as the reply to the close
    // has not been read. The agent must judge the handle when the read's turn comes, not by what
    // was open when the test sent it.
    const std::string tr = s_.send("FileSystem", "read", {h, "0", "10"});
    std::string got;
    EXPECT_EQ(s_.next_reply(&got), Fields{""});
    EXPECT_EQ(got, tc);
    Fields r = s_.next_reply(&got);
    EXPECT_EQ(got, tr);
    ASSERT_EQ(r.size(), 3u);
    // A failed read has null for its data, which differs from the empty data of a read at the end
    // of the file. Its end-of-file field is false, so an error cannot be taken for the end.
    EXPECT_EQ(r[0], "null");
    EXPECT_TRUE(is_fs_error(r[1], kEbadf)) << r[1];
    EXPECT_EQ(r[2], "false");
}

TEST_F(FileSystemTest, RequestsQueuedBehindACloseGetTheBadHandleShapes) {
    ASSERT_EQ(py("import os\nopen('" + path("f") + "','wb').write(b'data')\nos.mkdir('" + path("d") + "')"), "");
    const std::string h = open_file("f", kRead | kWrite);
    Fields o = fs("opendir", {jstr(path("d"))});
    ASSERT_EQ(o.size(), 2u);
    // The beginning of an error object, matched as a prefix so that the message text is left open.
    // The comma after the code is part of it: without it, a longer number starting with the same
    // digits would match too.
    const std::string err = "{\"Service\":\"FileSystem\",\"Code\":" + std::to_string(kEbadf) + ",";
    struct Queued {
        const char* cmd;
        Fields args;
        std::vector<std::string> shape; // "E" stands for the EBADF error object
    };
    // Two handles are closed in turn, a file and a directory, each followed by requests that must
    // find it gone. The shapes differ by command: the error is the first field for write, fstat,
    // fsetstat and close but the second for read and readdir, and the other fields hold null, {},
    // [] or false. The second close of a handle is an error like the rest.
    const std::vector<Queued> queued = {
        {"close", {h}, {""}},
        {"read", {h, "0", "4"}, {"null", "E", "false"}},
        {"write", {h, "0", bytes_of("x")}, {"E"}},
        {"fstat", {h}, {"E", "{}"}},
        {"fsetstat", {h, R"({"Size":0})"}, {"E"}},
        {"close", {h}, {"E"}},
        {"close", {o[1]}, {""}},
        {"readdir", {o[1]}, {"[]", "E", "false"}},
        {"close", {o[1]}, {"E"}},
    };
    std::vector<std::string> tokens;
    // The whole list is sent before any reply is read; waiting for each reply would test requests
    // made after the close and not those queued behind it.
    for (const Queued& q : queued) tokens.push_back(s_.send("FileSystem", q.cmd, q.args));
    for (size_t i = 0; i < queued.size(); i++) {
        SCOPED_TRACE(std::string(queued[i].cmd) + " " + std::to_string(i));
        std::string got;
        Fields r = s_.next_reply(&got);
        EXPECT_EQ(got, tokens[i]);
        ASSERT_EQ(r.size(), queued[i].shape.size());
        for (size_t k = 0; k < r.size(); k++) {
            if (queued[i].shape[k] == "E")
                EXPECT_EQ(r[k].rfind(err, 0), 0u) << r[k];
            else
                EXPECT_EQ(r[k], queued[i].shape[k]);
        }
    }
    // The file was not truncated by the fsetstat that came after the close.
    EXPECT_EQ(file_text(path("f")), "data");
}

TEST_F(FileSystemTest, SystemErrorsGetTheirServiceCodes) {
    // The link named loop points to itself, so resolving it never ends and the system gives ELOOP.
    ASSERT_EQ(py("import os\nopen('" + path("f") + "','wb').write(b'data')\nos.mkdir('" + path("d") +
                 "')\nos.symlink('loop','" + path("loop") + "')"),
              "");
    struct Case {
        const char* cmd;
        Fields args;
        long code;
    };
    // In each of these replies the error is the first field, which is why the loop looks at r[0]
    // alone. For symlink the first argument is the link to make and the second its target, so the
    // existing f is what makes that case fail.
    const Case cases[] = {
        {"open", {jstr(path("f")), std::to_string(kWrite | kCreate | 0x20), "{}"}, 0x10011}, // EEXIST
        {"open", {jstr(path("d")), std::to_string(kWrite), "{}"}, 0x10015},                  // EISDIR
        {"stat", {jstr(path("f/x"))}, 0x10014},                                              // ENOTDIR
        {"stat", {jstr(path("loop"))}, 0x10030},                                             // ELOOP
        {"mkdir", {jstr(path("d")), "{}"}, 0x10011},                                         // EEXIST
        {"rmdir", {jstr(path("f"))}, 0x10014},                                               // ENOTDIR
        {"rename", {jstr(path("d")), jstr(path("d/inside"))}, 0x10016},                      // EINVAL
        {"opendir", {jstr(path("f"))}, 0x10014},                                             // ENOTDIR
        {"symlink", {jstr(path("f")), jstr(path("d"))}, 0x10011},                            // EEXIST
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args[0]);
        Fields r = fs(c.cmd, c.args);
        ASSERT_FALSE(r.empty());
        EXPECT_TRUE(is_fs_error(r[0], c.code)) << r[0];
    }
    // Errors of the calls on a live handle.
    const std::string ro = open_file("f", kRead);
    EXPECT_TRUE(is_fs_error(fs("write", {ro, "0", bytes_of("x")}).at(0), kEbadf));
    const std::string wo = open_file("f", kWrite);
    Fields r = fs("read", {wo, "0", "4"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "null");
    EXPECT_TRUE(is_fs_error(r[1], kEbadf)) << r[1];
    EXPECT_EQ(r[2], "false");
    // A directory can be opened for reading as a plain file; the failure comes with the first
    // read.
    Fields dir = fs("open", {jstr(path("d")), std::to_string(kRead), "{}"});
    ASSERT_EQ(dir.size(), 2u);
    r = fs("read", {dir[1], "-1", "4"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(is_fs_error(r[1], 0x10015)) << r[1]; // EISDIR
    EXPECT_EQ(file_text(path("f")), "data");
}

TEST_F(FileSystemTest, StatLstatFstatEqualPythonOs) {
    // The access and modification times differ, so a reply that swaps them fails. The link is
    // relative and its own size is that of its target's name, 1, against 5 for the file, which
    // tells lstat from stat.
    ASSERT_EQ(py("import os\nopen('" + path("f") + "','wb').write(b'12345')\nos.utime('" + path("f") +
                 "',(1600000000,1700000000))\nos.symlink('f','" + path("l") + "')\nos.mkdir('" + path("d") +
                 "')\nos.mkfifo('" + path("p") + "')"),
              "");
    struct Case {
        const char* cmd;
        std::string arg;
        std::string oracle;
    };
    // jstr adds quotes but does not escape, so a pair of backslashes in these strings is one
    // backslash in the decoded path, and the agent has to treat it as a separator. The empty path
    // stands for the home directory, and a path that is not absolute is joined to it.
    const Case cases[] = {
        {"stat", path("f"), "os.stat('" + path("f") + "')"},
        {"stat", path("l"), "os.stat('" + path("l") + "')"},
        {"lstat", path("l"), "os.lstat('" + path("l") + "')"},
        {"lstat", path("f"), "os.lstat('" + path("f") + "')"},
        {"stat", path("d"), "os.stat('" + path("d") + "')"},
        {"stat", path("p"), "os.stat('" + path("p") + "')"},
        {"stat", dir_.path() + "\\\\f", "os.stat('" + path("f") + "')"},
        {"stat", "", "os.stat(pwd.getpwuid(os.getuid()).pw_dir)"},
        // A directory that the other tests running meanwhile do not change.
        {"stat", ".\\\\..\\\\usr", "os.stat(pwd.getpwuid(os.getuid()).pw_dir + '/./../usr')"},
        {"lstat", "/", "os.lstat('/')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.arg);
        Fields r = fs(c.cmd, {jstr(c.arg == "" ? "" : c.arg)});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0], "");
        // The complete attribute object is compared, so a missing, extra or reordered member fails
        // as well as a wrong value.
        EXPECT_EQ(r[1], py_attrs(c.oracle));
    }
    // Opening the file does not change its times, and nothing reads it here, so fstat must give
    // the same attributes as a stat by path.
    const std::string h = open_file("f", kRead);
    Fields r = fs("fstat", {h});
    EXPECT_EQ(r, (Fields{"", py_attrs("os.stat('" + path("f") + "')")}));
    r = fs("stat", {jstr(path("missing"))});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(is_fs_error(r[0], kEnoent)) << r[0];
    // Where stat has nothing to report, the attributes are an empty object and not null.
    EXPECT_EQ(r[1], "{}");
}

TEST_F(FileSystemTest, SetstatAndFsetstatChangeWhatTheyAreGiven) {
    ASSERT_EQ(py("open('" + path("f") + "','wb').write(b'0123456789')"), "");
    const std::string f = path("f");
    const std::string st = "os.stat('" + f + "')";
    struct Case {
        bool by_handle;
        std::string attrs;
        std::string check; // Python expression printed after the change
        std::string expected;
    };
    // The cases run in order on one file and keep their effects: the size goes from 10 to 4 and
    // then to 2, and the last case, which gives no attributes, expects that 2 to stand.
    // Milliseconds below a second are dropped, so 1700000000123 becomes 1700000000 s. Permissions
    // are decimal in JSON: 416 is 0640 and 384 is 0600. Setting foreign owner IDs needs the
    // privilege to change owners, so the test depends on the account it runs under.
    const Case cases[] = {
        // One time alone zeroes the other.
        {false, R"({"MTime":1700000000123})", st + ".st_mtime_ns, " + st + ".st_atime_ns", "1700000000000000000 0"},
        {false, R"({"ATime":1600000000999})", st + ".st_atime_ns, " + st + ".st_mtime_ns", "1600000000000000000 0"},
        {false, R"({"Permissions":416})", "oct(" + st + ".st_mode & 0o7777)", "0o640"},
        {false, R"({"Size":4})", st + ".st_size", "4"},
        // One ID alone zeroes the other.
        {false, R"({"UID":4321})", st + ".st_uid, " + st + ".st_gid", "4321 0"},
        {false, R"({"GID":1234})", st + ".st_uid, " + st + ".st_gid", "0 1234"},
        {true, R"({"MTime":1500000000000})", st + ".st_mtime_ns, " + st + ".st_atime_ns", "1500000000000000000 0"},
        {true, R"({"Size":2,"Permissions":384})", st + ".st_size, oct(" + st + ".st_mode & 0o7777)", "2 0o600"},
        {true, R"({"UID":77,"GID":88,"ATime":1000,"MTime":2000})",
         st + ".st_uid, " + st + ".st_gid, " + st + ".st_atime_ns, " + st + ".st_mtime_ns",
         "77 88 1000000000 2000000000"},
        {false, "{}", st + ".st_size", "2"},
    };
    // Opened before the first change, so the cases by handle do not depend on the permissions and
    // owners that earlier cases have set.
    const std::string h = open_file("f", kRead | kWrite);
    for (const Case& c : cases) {
        SCOPED_TRACE((c.by_handle ? "fsetstat " : "setstat ") + c.attrs);
        Fields r = c.by_handle ? fs("fsetstat", {h, c.attrs}) : fs("setstat", {jstr(f), c.attrs});
        EXPECT_EQ(r, Fields{""});
        EXPECT_EQ(py("import os\nprint(" + c.check + ")"), c.expected);
    }
}

TEST_F(FileSystemTest, AttributeMemberOfAnotherNameFailsTheCommandNotTheChannel) {
    struct Case {
        const char* cmd;
        Fields args;
        size_t fields;
    };
    // Either the member's name is unknown or, in the last case, its value has the wrong type. The
    // files do not exist, so setstat would report ENOENT if it tried the path; the syntax error
    // shows that the attributes are decoded first.
    const Case cases[] = {
        {"open", {jstr(path("f")), "8", R"({"Mode":420})"}, 2},
        {"setstat", {jstr(path("f")), R"({"Size":1,"Mode":420})"}, 1},
        {"mkdir", {jstr(path("d")), R"({"Mode":493})"}, 1},
        {"open", {jstr(path("f")), "8", R"({"Permissions":"x"})"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args.back());
        Fields r = fs(c.cmd, c.args);
        ASSERT_EQ(r.size(), c.fields);
        EXPECT_EQ(code_of(r[0]), kJsonSyntax) << r[0];
        // This error starts with its code and has no Service member, unlike the errors of the file
        // system itself.
        EXPECT_EQ(r[0].rfind("{\"Code\":", 0), 0u) << r[0];
        EXPECT_NE(r[0].find("\"Format\":\"JSON syntax error\""), std::string::npos) << r[0];
        if (c.fields == 2) {
            EXPECT_EQ(r[1], "null");
        }
    }
    // Neither open with the create flag nor mkdir may have acted before its attributes were
    // rejected.
    EXPECT_EQ(py("import os\nprint(sorted(os.listdir('" + dir_.path() + "')))"), "[]");
    // A reply with the usual five fields shows that the channel still works after the malformed
    // arguments.
    EXPECT_EQ(fs("user", {}).size(), 5u);
    const std::string h = open_file("f", kWrite | kCreate);
    Fields r = fs("fsetstat", {h, R"({"Mode":1})"});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(code_of(r[0]), kJsonSyntax);
}

TEST_F(FileSystemTest, ReaddirListsAllEntriesInBatchesOf64) {
    // 149 files and one link make 150 entries, which fall into batches of 64, 64 and 22. Each
    // file's size equals its number, so attributes given to the wrong entry show up.
    ASSERT_EQ(py("import os\nfor i in range(149): open('" + dir_.path() +
                 "/e%03d'%i,'wb').write(b'x'*i)\nos.symlink('nowhere','" + path("dangling") + "')"),
              "");
    Fields o = fs("opendir", {jstr(dir_.path())});
    ASSERT_EQ(o.size(), 2u);
    ASSERT_EQ(o[0], "");
    std::vector<size_t> batches;
    std::set<std::string> names;
    std::string all;
    // Three calls are enough; the limit of ten ends the test if the end is never reported.
    for (int call = 0; call < 10; call++) {
        Fields r = fs("readdir", {o[1]});
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[1], "");
        all += r[0];
        const std::regex name_re("\"FileName\":\"([^\"]*)\"");
        size_t n = 0;
        for (auto it = std::sregex_iterator(r[0].begin(), r[0].end(), name_re); it != std::sregex_iterator(); ++it) {
            names.insert((*it)[1].str());
            n++;
        }
        batches.push_back(n);
        if (r[2] == "true")
            break;
        EXPECT_EQ(r[2], "false");
    }
    // The last 22 entries and the end come in the same reply, so no further call is needed to
    // learn of it.
    EXPECT_EQ(batches, (std::vector<size_t>{64, 64, 22}));
    // The set drops repeated names. With 150 entries in the batches, 150 different names mean that
    // none was listed twice or left out.
    EXPECT_EQ(names.size(), 150u);
    EXPECT_EQ(names.count("."), 0u);
    EXPECT_EQ(names.count(".."), 0u);
    // The link has no target to stat, so its entry carries the name alone, with no Attrs member,
    // and does not fail the batch.
    EXPECT_NE(all.find(R"({"FileName":"dangling"})"), std::string::npos);
    for (const char* name : {"e000", "e077", "e148"}) {
        SCOPED_TRACE(name);
        const std::string entry =
            R"({"FileName":")" + std::string(name) + R"(","Attrs":)" + py_attrs("os.stat('" + path(name) + "')") + "}";
        EXPECT_NE(all.find(entry), std::string::npos);
    }
    // Once the end was reported, further calls report it again with no entries.
    EXPECT_EQ(fs("readdir", {o[1]}), (Fields{"[]", "", "true"}));
    EXPECT_EQ(fs("close", {o[1]}), Fields{""});
    // The first close ended the handle, so this one is answered with an error; both outcomes have
    // one field.
    EXPECT_EQ(fs("close", {o[1]}).size(), 1u);
}

TEST_F(FileSystemTest, ReaddirOfADeepDirectoryStatsEachEntryItself) {
    // "<directory>/<name>" is longer than a path buffer; cut to 4095 bytes it
    // would name the decoy, a file of another size.
    const std::string made = py("import os\nd='" + dir_.path() +
                                "'\nwhile len(d) < 3950: d += '/' + 'd'*200\nos.makedirs(d)\nn='n'*250\n"
                                "decoy=(d+'/'+n)[:4095][len(d)+1:]\nfd=os.open(d, os.O_RDONLY)\n"
                                "os.write(os.open(n, os.O_CREAT|os.O_WRONLY, 0o644, dir_fd=fd), b'1234567')\n"
                                "os.write(os.open(decoy, os.O_CREAT|os.O_WRONLY, 0o644, dir_fd=fd), b'12')\n"
                                "print(d)\nprint(len(decoy))");
    // Python printed the directory on one line and the length of the decoy's name on the next.
    // That length is what remains of 4095 bytes after the directory and a slash: for a directory
    // of 3960 bytes it is 134, while the whole path of the other file would take 4211.
    const size_t nl = made.find('\n');
    ASSERT_NE(nl, std::string::npos) << made;
    const std::string deep = made.substr(0, nl);
    const size_t decoy_len = std::stoul(made.substr(nl + 1));
    // If the decoy's name were not shorter, both names would be the same file and the test would
    // prove nothing.
    ASSERT_LT(decoy_len, 250u);
    Fields o = fs("opendir", {jstr(deep)});
    ASSERT_EQ(o.size(), 2u);
    ASSERT_EQ(o[0], "");
    Fields r = fs("readdir", {o[1]});
    ASSERT_EQ(r.size(), 3u);
    // Size 7 belongs to the file with the long name. If the path were cut, this entry would show
    // the decoy's size of 2.
    EXPECT_NE(r[0].find(R"({"FileName":")" + std::string(250, 'n') + R"(","Attrs":{"Size":7,)"), std::string::npos)
        << r[0];
    EXPECT_NE(r[0].find(R"({"FileName":")" + std::string(decoy_len, 'n') + R"(","Attrs":{"Size":2,)"),
              std::string::npos)
        << r[0];
    EXPECT_EQ(fs("close", {o[1]}), Fields{""});
    // The files cannot be removed by their whole paths.
    EXPECT_EQ(
        py("import os\nfd=os.open('" + deep + "', os.O_RDONLY)\nfor n in os.listdir(fd): os.unlink(n, dir_fd=fd)"), "");
}

TEST_F(FileSystemTest, CopyKeepsTheTailAndTheTimes) {
    // The destination is longer than the source, so the copy replaces its first 3 bytes and leaves
    // the other 17: the file is not truncated.
    ASSERT_EQ(py("import os\nopen('" + path("src") + "','wb').write(b'abc')\nos.chmod('" + path("src") +
                 "',0o604)\nos.utime('" + path("src") + "',(1500000000,1600000000))\nopen('" + path("dst") +
                 "','wb').write(b'X'*20)"),
              "");
    EXPECT_EQ(fs("copy", {jstr(path("src")), jstr(path("dst")), "false", "true"}), Fields{""});
    // The mode is printed with the file type, so 0o100604 is a regular file with the source's
    // permissions 0604.
    EXPECT_EQ(py("import os\ns=os.stat('" + path("dst") + "')\nprint(s.st_atime_ns, s.st_mtime_ns, oct(s.st_mode))"),
              "1500000000000000000 1600000000000000000 0o100604");
    // Read after the times were checked, since reading moves the access time.
    EXPECT_EQ(file_text(path("dst")), "abc" + std::string(17, 'X'));
    // A new destination is created; without copying permissions it keeps 0775 less the umask.
    EXPECT_EQ(fs("copy", {jstr(path("src")), jstr(path("new")), "true", "false"}), Fields{""});
    EXPECT_EQ(file_text(path("new")), "abc");
    // The mask can be read only by setting another, so it is set to 0 and put back at once. The
    // expected mode takes the agent's mask to equal this process's: with 022, 0775 becomes 0755,
    // printed in decimal as 493 on both sides.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(py("import os\nprint(os.stat('" + path("new") + "').st_mode & 0o777)"), std::to_string(0775 & ~mask));
    Fields r = fs("copy", {jstr(path("missing")), jstr(path("x")), "false", "false"});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_fs_error(r[0], kEnoent));
    // A FIFO as the source does not hold the agent: it has no size to copy.
    ASSERT_EQ(py("import os\nos.mkfifo('" + path("fifo") + "')"), "");
    EXPECT_EQ(fs("copy", {jstr(path("fifo")), jstr(path("fromfifo")), "false", "false"}), Fields{""});
}

TEST_F(FileSystemTest, PathCommandsMatchPythonOs) {
    // The steps below build on each other: a becomes b, l points to b, and the listing at the end
    // accounts for what is left. A new step that creates or removes a name has to be matched
    // there.
    ASSERT_EQ(py("import os\nopen('" + path("a") + "','wb').write(b'A')\nos.mkdir('" + path("full") + "')\nopen('" +
                 path("full/x") + "','wb')\nos.symlink('" + dir_.path() + "','" + path("dirlink") + "')"),
              "");
    // rename
    EXPECT_EQ(fs("rename", {jstr(path("a")), jstr(path("b"))}), Fields{""});
    EXPECT_EQ(py("import os\nprint(os.path.exists('" + path("a") + "'), open('" + path("b") + "').read())"), "False A");
    // symlink and readlink, an absolute and a relative target
    EXPECT_EQ(fs("symlink", {jstr(path("l")), jstr(path("b"))}), Fields{""});
    EXPECT_EQ(fs("readlink", {jstr(path("l"))}), (Fields{"", jstr(path("b"))}));
    EXPECT_EQ(py("import os\nprint(os.readlink('" + path("l") + "'))"), path("b"));
    // A relative target is not stored as given: it is joined to the home directory, with its
    // backslash turned into a slash. The target need not exist.
    EXPECT_EQ(fs("symlink", {jstr(path("rel")), jstr("some\\\\where")}), Fields{""});
    EXPECT_EQ(py("import os,pwd\nh=pwd.getpwuid(os.getuid()).pw_dir\nprint(os.readlink('" + path("rel") +
                 "') == (h.rstrip('/') + '/some/where'))"),
              "True");
    Fields r = fs("readlink", {jstr(path("b"))});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(code_of(r[0]), 0x10016);
    // Without a target, readlink gives an empty JSON string, while a failed realpath gives null.
    EXPECT_EQ(r[1], "\"\"");
    // realpath through a link
    EXPECT_EQ(fs("realpath", {jstr(path("dirlink") + "/./l")}),
              (Fields{"", jstr(py("import os\nprint(os.path.realpath('" + path("dirlink/./l") + "'))"))}));
    r = fs("realpath", {jstr(path("missing"))});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(is_fs_error(r[0], kEnoent));
    EXPECT_EQ(r[1], "null");
    // mkdir with and without a mode
    const mode_t mask = umask(0);
    umask(mask);
    // 448 is 0700. An empty attribute object means the default of 0777, and the mask applies in
    // both cases.
    EXPECT_EQ(fs("mkdir", {jstr(path("m1")), R"({"Permissions":448})"}), Fields{""});
    EXPECT_EQ(fs("mkdir", {jstr(path("m2")), "{}"}), Fields{""});
    EXPECT_EQ(py("import os\nprint(os.stat('" + path("m1") + "').st_mode & 0o777, os.stat('" + path("m2") +
                 "').st_mode & 0o777)"),
              std::to_string(0700 & ~mask) + " " + std::to_string(0777 & ~mask));
    // rmdir of a full and of an empty directory
    r = fs("rmdir", {jstr(path("full"))});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_fs_error(r[0], kEnotempty)) << r[0];
    EXPECT_EQ(fs("rmdir", {jstr(path("m2"))}), Fields{""});
    // remove of a file and of an empty directory
    EXPECT_EQ(fs("remove", {jstr(path("b"))}), Fields{""});
    EXPECT_EQ(fs("remove", {jstr(path("m1"))}), Fields{""});
    r = fs("remove", {jstr(path("b"))});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_fs_error(r[0], kEnoent));
    // The link l is still listed although its target b was removed, since listing a directory does
    // not follow links.
    EXPECT_EQ(py("import os\nprint(sorted(os.listdir('" + dir_.path() + "')))"), "['dirlink', 'full', 'l', 'rel']");
}

TEST_F(FileSystemTest, UserAndRoots) {
    // The reply has no error field. The four IDs are bare numbers, in the order real user,
    // effective user, real group, effective group, and the home directory is a JSON string.
    Fields r = fs("user", {});
    EXPECT_EQ(r, (Fields{py("import os\nprint(os.getuid())"), py("import os\nprint(os.geteuid())"),
                         py("import os\nprint(os.getgid())"), py("import os\nprint(os.getegid())"),
                         jstr(py("import os,pwd\nprint(pwd.getpwuid(os.getuid()).pw_dir)"))}));
    r = fs("roots", {});
    // Here the error comes last, after the list, where stat has it first.
    EXPECT_EQ(r, (Fields{R"([{"FileName":"/","Attrs":)" + py_attrs("os.stat('/')") + "}]", ""}));
}

TEST_F(FileSystemTest, MissingFileIsTheServiceCodeOfEnoentWithNull) {
    // No create flag is given, so the missing file is an error; the handle field is then null, for
    // opendir as well.
    Fields r = fs("open", {jstr(path("missing")), std::to_string(kRead), "{}"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(is_fs_error(r[0], kEnoent)) << r[0];
    EXPECT_NE(r[0].find("\"Format\":\"No such file or directory\""), std::string::npos) << r[0];
    EXPECT_EQ(r[1], "null");
    r = fs("opendir", {jstr(path("missing"))});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(is_fs_error(r[0], kEnoent)) << r[0];
    EXPECT_EQ(r[1], "null");
}

TEST_F(FileSystemTest, HandleNumbersCountTemporaryHandles) {
    ASSERT_EQ(py("open('" + path("f") + "','wb')"), "");
    // The numbers depend on each call made before, so a call added to this test shifts those that
    // follow it. Commands on a path take a number even though they return no handle, and even when
    // the file is missing.
    EXPECT_EQ(open_file("f", kRead), "\"FS0\"");
    ASSERT_EQ(fs("stat", {jstr(path("f"))}).size(), 2u); // FS1
    EXPECT_EQ(open_file("f", kRead), "\"FS2\"");
    ASSERT_EQ(fs("open", {jstr(path("missing")), "1", "{}"}).size(), 2u); // FS3
    ASSERT_EQ(fs("lstat", {jstr(path("f"))}).size(), 2u);                 // FS4
    ASSERT_EQ(fs("setstat", {jstr(path("f")), "{}"}), Fields{""});        // FS5
    ASSERT_EQ(fs("roots", {}).size(), 2u);                                // FS6
    ASSERT_EQ(fs("remove", {jstr(path("missing"))}).size(), 1u);          // FS7
    EXPECT_EQ(open_file("f", kRead), "\"FS8\"");
    // Path errors found before any request take no number.
    ASSERT_EQ(fs("stat", {jstr(std::string(5000, 'a'))}).size(), 2u);
    // FS8 was the last number used. FS9 here shows that the path of 5000 characters was rejected
    // before a number was taken.
    EXPECT_EQ(fs("opendir", {jstr(dir_.path())}), (Fields{"", "\"FS9\""}));
    // A closed handle's number is not taken again soon: the count moves on.
    EXPECT_EQ(fs("close", {"\"FS0\""}), Fields{""});
    // The close itself takes no number either, so the count goes from 9 to 10.
    EXPECT_EQ(open_file("f", kRead), "\"FS10\"");
}

TEST_F(FileSystemTest, BadHandlesGetTheirShapes) {
    ASSERT_EQ(py("open('" + path("f") + "','wb')"), "");
    // FS0 must be open for the near misses below to mean something: if the prefix or the digits
    // were parsed loosely, "fs0", "X0" or "FS 0" would reach this live handle and succeed.
    const std::string file = open_file("f", kRead); // FS0, a file, not a directory
    for (const std::string& id : {jstr("FS999"), jstr("FS"), jstr("FS1x"), jstr("fs0"), jstr("X0"), jstr(""),
                                  jstr("FS-1"), jstr("FS 0"), std::string("null"), jstr(std::string(300, '1'))}) {
        SCOPED_TRACE(id);
        Fields r = fs("read", {id, "0", "10"});
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0], "null");
        EXPECT_TRUE(is_fs_error(r[1], kEbadf)) << r[1];
        EXPECT_EQ(r[2], "false");
        for (const char* cmd : {"close", "fsetstat", "write"}) {
            SCOPED_TRACE(cmd);
            // Each command gets its full list of arguments, so the handle is the one thing wrong
            // with the call.
            Fields args = {id};
            if (std::string(cmd) == "write")
                args = {id, "0", bytes_of("data")};
            if (std::string(cmd) == "fsetstat")
                args.push_back("{}");
            r = fs(cmd, args);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_TRUE(is_fs_error(r[0], kEbadf)) << r[0];
        }
        r = fs("fstat", {id});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_TRUE(is_fs_error(r[0], kEbadf)) << r[0];
        EXPECT_EQ(r[1], "{}");
        r = fs("readdir", {id});
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0], "[]");
        EXPECT_TRUE(is_fs_error(r[1], kEbadf)) << r[1];
        EXPECT_EQ(r[2], "false");
    }
    // A file handle has no directory stream.
    Fields r = fs("readdir", {file});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "[]");
    EXPECT_TRUE(is_fs_error(r[1], kEbadf)) << r[1];
    // The refused readdir leaves the handle usable for file commands.
    EXPECT_EQ(fs("fstat", {file}).at(0), "");
}

TEST_F(FileSystemTest, TooLongPathFailsAndTouchesNothing) {
    // Cut to the 4096-byte buffer, this path would name the empty directory "d".
    ASSERT_EQ(py("import os\nos.mkdir('" + path("d") + "')\nopen('" + path("f") + "','wb').write(b'keep')"), "");
    // Repeated slashes count as one, so the path up to any of them still names "d". The padding
    // fills it to exactly 5000 characters with the final x, which a cut would lose.
    std::string longp = path("d");
    longp += std::string(5000 - longp.size() - 1, '/') + "x";
    ASSERT_EQ(longp.size(), 5000u);
    const std::string d_mode = py("import os\nprint(oct(os.stat('" + path("d") + "').st_mode))");
    std::string longf = path("f");
    longf += std::string(5000 - longf.size() - 1, '/') + "y";
    struct Case {
        const char* cmd;
        Fields args;
        size_t error_at;
    };
    // The long path is tried as the first and as the second argument of rename and copy, since
    // each path has to be checked before anything is changed. The modes, sizes and flags are
    // chosen to leave a mark if a cut path were used: Permissions 0, Size 0 or truncation.
    const Case cases[] = {
        {"remove", {jstr(longp)}, 0},
        {"rmdir", {jstr(longp)}, 0},
        {"mkdir", {jstr(longp), "{}"}, 0},
        {"open", {jstr(longp), std::to_string(kWrite | kCreate | kTruncate), "{}"}, 0},
        {"open", {jstr(longf), std::to_string(kWrite | kTruncate), "{}"}, 0},
        {"setstat", {jstr(longp), R"({"Permissions":0})"}, 0},
        {"setstat", {jstr(longf), R"({"Size":0})"}, 0},
        {"stat", {jstr(longp)}, 0},
        {"lstat", {jstr(longp)}, 0},
        {"opendir", {jstr(longp)}, 0},
        {"realpath", {jstr(longp)}, 0},
        {"readlink", {jstr(longp)}, 0},
        {"rename", {jstr(path("f")), jstr(longp)}, 0},
        {"rename", {jstr(longf), jstr(path("g"))}, 0},
        {"symlink", {jstr(longp), jstr(path("f"))}, 0},
        {"copy", {jstr(path("f")), jstr(longf), "false", "false"}, 0},
        {"copy", {jstr(path("f")), jstr(longp), "false", "false"}, 0},
        {"stat", {jstr("a" + std::string(4100, 'b'))}, 0},
        // Fits the buffer, but not once joined to the home directory.
        {"stat", {jstr(std::string(4090, 'b'))}, 0},
    };
    for (const Case& c : cases) {
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index; with a copy it would be meaningless.
        SCOPED_TRACE(std::string(c.cmd) + " " + std::to_string(&c - cases));
        Fields r = fs(c.cmd, c.args);
        ASSERT_GT(r.size(), c.error_at);
        EXPECT_TRUE(is_fs_error(r[c.error_at], kEnametoolong)) << r[c.error_at];
    }
    EXPECT_EQ(py("import os\nprint(sorted(os.listdir('" + dir_.path() + "')), os.listdir('" + path("d") +
                 "'), oct(os.stat('" + path("d") + "').st_mode), open('" + path("f") + "').read())"),
              "['d', 'f'] [] " + d_mode + " keep");
    // A zero character would cut the path too.
    Fields r = fs("remove", {jstr(path("f") + "\\u0000/x")});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(is_fs_error(r[0], 0x10016)) << r[0];
    EXPECT_EQ(file_text(path("f")), "keep");
}

// The targets of the agent's descriptors.
std::vector<std::string> agent_fd_targets(int pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    // If the process has ended, the directory cannot be opened and the list is empty, just as if
    // it held nothing. A caller that waits for zero descriptors must check separately that the
    // agent is alive.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char buf[4096];
            // readlink writes no terminating zero, so the string is built from the returned
            // length. The entries "." and ".." are not links and fail, as does a descriptor closed
            // meanwhile; both are skipped.
            const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof(buf));
            if (n > 0)
                out.emplace_back(buf, static_cast<size_t>(n));
        }
        closedir(d);
    }
    return out;
}

size_t fds_under(int pid, const std::string& prefix) {
    size_t n = 0;
    // Adds 1 for each target that begins with the prefix. A handle on the directory itself would
    // count too, while sockets and pipes without a name do not match.
    for (const std::string& t : agent_fd_targets(pid)) n += t.rfind(prefix, 0) == 0;
    return n;
}

TEST_F(FileSystemTest, ClosingTheChannelReleasesHandlesAndTheBlockedReadsDescriptor) {
    ASSERT_EQ(py("import os\nopen('" + path("f") + "','wb').write(b'x')\nos.mkdir('" + path("d") + "')\nos.mkfifo('" +
                 path("fifo") + "')"),
              "");
    // This side holds the FIFO open for writing, so the agent's open of it returns at once.
    Fd writer(open(path("fifo").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(writer.get(), 0);
    fs_test::AgentSession& s = s_;
    {
        // A second channel to the same agent, so it can be closed while the first goes on and is
        // used to observe the result.
        vyr_test::WireClient c2;
        ASSERT_TRUE(c2.connect_to(s.port()));
        auto call = [&](const std::string& tok, const std::string& name, const Fields& args) {
            return c2.command(tok, "FileSystem", name, args);
        };
        ASSERT_EQ(call("1", "open", {jstr(path("f")), "1", "{}"}).at(0), "");
        ASSERT_EQ(call("2", "open", {jstr(path("f")), "3", "{}"}).at(0), "");
        ASSERT_EQ(call("3", "opendir", {jstr(path("d"))}).at(0), "");
        Fields fifo = call("4", "open", {jstr(path("fifo")), "1", "{}"});
        ASSERT_EQ(fifo.size(), 2u);
        ASSERT_EQ(fifo[0], "");
        // A read that blocks, and two more queued behind it.
        Fields msg = {"C", "5", "FileSystem", "read", fifo[1], "-1", "100"};
        ASSERT_TRUE(c2.send(msg));
        // The same read goes out again under a new token; it stays queued because commands on one
        // handle run one after another.
        msg[1] = "6";
        ASSERT_TRUE(c2.send(msg));
        msg = {"C", "7", "FileSystem", "fstat", fifo[1]};
        ASSERT_TRUE(c2.send(msg));
        // Every command before the blocked read has been handled once this is answered.
        EXPECT_EQ(call("8", "user", {}).size(), 5u);
        // Two for f, which was opened twice, one for the directory and one for the FIFO. The
        // answer to "user" just before also shows that a blocked read does not hold up commands
        // that do not use its handle.
        EXPECT_EQ(fds_under(s.agent_pid(), dir_.path()), 4u);
        // Closed with three replies outstanding, so the agent has to deal with one running and two
        // queued requests that nobody will hear about.
        c2.close_now();
    }
    // The agent goes on serving the first channel. The idle handles'
    // descriptors go with the channel; only the FIFO's stays, held by the
    // blocked read. (The FIFO is written only then: a read that completed
    // before the close was seen would let the next queued read block.)
    EXPECT_EQ(fs("user", {}).size(), 5u);
    // The agent releases descriptors in its own time after the close, so the count is polled every
    // 10 ms up to the guard time. The value returned is counted afresh, so a timeout shows the
    // real number in the failure.
    auto wait_for_fds = [&](size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(vyr_test::kWireGuardMs);
        while (fds_under(s.agent_pid(), dir_.path()) != n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fds_under(s.agent_pid(), dir_.path());
    };
    ASSERT_EQ(wait_for_fds(1), 1u);
    std::vector<std::string> left = agent_fd_targets(s.agent_pid());
    EXPECT_NE(std::find(left.begin(), left.end(), path("fifo")), left.end());
    // The read asked for 100 bytes, but a read of a FIFO returns as soon as some are there, so
    // four are enough to finish it.
    ASSERT_EQ(write(writer.get(), "wake", 4), 4);
    EXPECT_EQ(wait_for_fds(0), 0u);
    // The orphaned read took what was written; nothing else reads the FIFO.
    char buf[8];
    // The descriptor is open for reading as well as writing. Without this flag, a read of the
    // empty FIFO would block the test for good; with it, the read returns -1, and a positive count
    // would mean that bytes were left over.
    fcntl(writer.get(), F_SETFL, O_NONBLOCK);
    EXPECT_EQ(read(writer.get(), buf, sizeof(buf)), -1);
    // Zero descriptors would also be seen if the agent had died, so this reply is what proves that
    // it survived the orphaned read.
    EXPECT_EQ(fs("user", {}).size(), 5u);
}

} // namespace
