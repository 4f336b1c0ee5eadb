// The SysMonitor service over the wire against the real agent: context
// objects of a stopped child compared member by member with what Python reads
// from /proc, thread and process lists, command lines, environments, errors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/target/fs_wire.h"
#include "tests/support/temp_dir.h"

namespace {

using fs_test::Fields;
using fs_test::py;
using target_test::jstr;

// The context object that the /proc directory `dir` should give, written by
// Python with the service's member order, conditions and factors.
std::string py_context(const std::string& dir, const std::string& id, const std::string& parent) {
    // The dict keeps insertion order and the dump has no spaces, so callers can compare the result
    // with the agent's reply as plain strings. The name ends at the last ")", since a command name
    // may hold one itself. After it, f[0] is field 3 of the stat line, which is why F(n) reads
    // f[n-3]: F(4), the parent, is f[1]. Tick counts are multiplied by 10, so 250 becomes 2500. A
    // priority of 20 becomes 5. The arguments are pasted between single quotes and must contain
    // none.
    return py(R"(import os,pwd,grp,json
d=')" + dir + R"('
o={}
for k,l in (('CWD','cwd'),('Root','root')):
    try: o[k]=os.readlink(d+'/'+l)
    except OSError: pass
try:
    o['Exe']=os.readlink(d+'/exe'); o['ExeType']=0
except OSError as e:
    if e.errno==2: o['ExeType']=1
    elif e.errno==13: o['ExeType']=2
st=os.stat(d+'/stat')
o['UID']=st.st_uid; o['UGID']=st.st_gid
try: o['UserName']=pwd.getpwuid(st.st_uid).pw_name
except KeyError: pass
try: o['GroupName']=grp.getgrgid(st.st_gid).gr_name
except KeyError: pass
t=open(d+'/stat','rb').read()[:1023].decode('latin-1')
i=t.rindex(')')
o['PID']=int(t[:t.index(' ')]); o['File']=t[t.index('(')+1:i]
f=t[i+1:].split()
F=lambda n:int(f[n-3])
o['State']=f[0]
if F(4)>0: o['PPID']=F(4)
o['PGRP']=F(5); o['Session']=F(6)
if F(7)>0: o['TTY']=F(7)
if F(8)>0: o['TGID']=F(8)
o['Flags']=F(9)
for k,n in (('MinFlt',10),('CMinFlt',11),('MajFlt',12),('CMajFlt',13)): o[k]=F(n)
for k,n in (('UTime',14),('STime',15),('CUTime',16),('CSTime',17)): o[k]=F(n)*10
o['Priority']=F(18)-15
if F(19)!=0: o['Nice']=F(19)
if F(21)!=0: o['ITRealValue']=F(21)*10
o['StartTime']=F(22)*10; o['VSize']=F(23); o['PSize']=os.sysconf('SC_PAGE_SIZE'); o['RSS']=F(24); o['RLimit']=F(25)
for k,n in (('CodeStart',26),('CodeEnd',27),('StackStart',28)):
    if F(n)!=0: o[k]=F(n)
for k,n in (('Signals',31),('SigBlock',32),('SigIgnore',33),('SigCatch',34)): o[k]=F(n)
if F(35)!=0: o['WChan']=F(35)
o['NSwap']=F(36); o['CNSwap']=F(37); o['ExitSignal']=F(38); o['Processor']=F(39)
o['RTPriority']=F(40); o['Policy']=F(41)
p=')" + parent +
              R"('
if p: o['ParentID']=p
o['ID']=')" + id +
              R"('
print(json.dumps(o,separators=(',',':')))
)");
}

// Gives an empty string when the link can't be read. readlink adds no terminating NUL, so the
// length has to come from its return value.
std::string cwd_of(int pid) {
    char buf[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The match on "Code" at position 0 rejects an error that starts with another member, such as
// "Service". The format is compared as raw JSON text with its closing quote, so a longer message
// with the same beginning does not pass.
bool is_error(const std::string& error, const char* format) {
    return error.rfind("{\"Code\":", 0) == 0 &&
           error.find("\"Format\":\"" + std::string(format) + "\"") != std::string::npos;
}

// A shell stopped by its own SIGSTOP, started through a link whose name holds
// ")" and spaces (so its command name does too), with an empty argument and
// an environment of its own. Killed and reaped when the record goes.
class StoppedChild {
public:
    // On any failure pid() stays or becomes -1, so a test must check that it is positive before
    // using it.
    explicit StoppedChild(const std::string& dir, int nice_value = 0) {
        link_ = dir + "/x) y )z";
        // An existing link is accepted so that a second child can be started from the same
        // directory.
        if (symlink("/bin/sh", link_.c_str()) != 0 && errno != EEXIST)
            return;
        // After the -c script, "sh" becomes $0 and "a", "", "b" the positional parameters. The
        // script ignores them; they exist only to be seen in the command line.
        const char* argv[] = {"x) y )z", "-c", "kill -STOP $$; exit 0", "sh", "a", "", "b", nullptr};
        const char* envp[] = {"A=1", "B=two words", "C=q\"uote", nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            // Set before execve, which keeps the nice value, so the shell already has it when it
            // stops.
            if (nice_value != 0)
                setpriority(PRIO_PROCESS, 0, nice_value);
            // The kernel takes the command name from the last part of this path, not from argv[0];
            // at 7 characters it fits the limit of 15 uncut.
            execve(link_.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            // _exit skips the exit handlers and stream flushing that the forked copy inherited
            // from the test program.
            _exit(127);
        }
        int status = 0;
        // WUNTRACED makes waitpid return on the stop, so the constructor ends only once the child
        // stands still. If it exited instead, this call has already reaped it, and -1 keeps the
        // destructor from signalling a number that may be reused.
        if (pid_ > 0 && (waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)))
            pid_ = -1;
    }
    ~StoppedChild() {
        // The guard matters: kill with -1 would signal every process the test is allowed to
        // signal.
        if (pid_ > 0) {
            // SIGKILL ends a stopped process without a SIGCONT first, so the wait below does not
            // hang.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int pid() const { return pid_; }

private:
    std::string link_;
    int pid_ = -1;
};

class SysMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_.ok());
        ASSERT_FALSE(dir_.path().empty());
        cwd_ = cwd_of(s_.agent_pid());
        ASSERT_FALSE(cwd_.empty());
    }
    // Whatever a test asked, the agent's working directory stays where it was.
    void TearDown() override { EXPECT_EQ(cwd_of(s_.agent_pid()), cwd_); }
    // In the returned fields, [0] is the error, empty on success, and [1] is the JSON result.
    Fields sm(const std::string& name, const std::string& id) { return s_.call("SysMonitor", name, {jstr(id)}); }

    // The fixture is built anew for each test, so each one talks to its own agent.
    fs_test::AgentSession s_;
    vyr_test::TempDir dir_{"vyr-sysmon"};
    std::string cwd_;
};

// Whole contexts can be compared because the child is stopped: its times and counters do not move
// between the agent's read and Python's.
TEST_F(SysMonitorTest, ContextOfAStoppedProcessAndItsThreadEqualProc) {
    StoppedChild child(dir_.path());
    ASSERT_GT(child.pid(), 0);
    const std::string p = std::to_string(child.pid());
    Fields r = sm("getContext", "P" + p);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], py_context("/proc/" + p, "P" + p, ""));
    // These literal checks do not depend on the oracle. A parser that stopped at the first ")"
    // would report the name as "x" and misread the state.
    EXPECT_NE(r[1].find(R"("File":"x) y )z","State":"T")"), std::string::npos) << r[1];
    EXPECT_NE(r[1].find(R"("Priority":5,)"), std::string::npos) << r[1];
    EXPECT_NE(r[1].find(R"("Exe":"/)"), std::string::npos) << r[1];
    // A thread ID is the process ID, a dot and the thread's number; the main thread's number
    // equals the process's. Its context also carries ParentID.
    r = sm("getContext", "P" + p + "." + p);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], py_context("/proc/" + p + "/task/" + p, "P" + p + "." + p, "P" + p));
}

TEST_F(SysMonitorTest, NiceValueIsReportedAndShiftsThePriority) {
    StoppedChild child(dir_.path(), 7);
    ASSERT_GT(child.pid(), 0);
    const std::string p = std::to_string(child.pid());
    Fields r = sm("getContext", "P" + p);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], py_context("/proc/" + p, "P" + p, ""));
    // With nice 7 the stat line shows priority 27, and 27 - 15 = 12.
    EXPECT_NE(r[1].find(R"("Priority":12,"Nice":7,)"), std::string::npos) << r[1];
}

TEST_F(SysMonitorTest, CommandLineEndsAtAnEmptyArgumentAndEnvironmentIsWhole) {
    StoppedChild child(dir_.path());
    ASSERT_GT(child.pid(), 0);
    const std::string id = "P" + std::to_string(child.pid());
    // The list stops before the empty argument, so "b" is missing too.
    EXPECT_EQ(sm("getCommandLine", id), (Fields{"", R"(["x) y )z","-c","kill -STOP $$; exit 0","sh","a"])"}));
    EXPECT_EQ(sm("getEnvironment", id), (Fields{"", R"(["A=1","B=two words","C=q\"uote"])"}));
    // The agent's own, read the same way as the oracle reads it.
    const std::string self = "P" + std::to_string(s_.agent_pid());
    // Each argument ends with a NUL, so the split leaves one empty piece at the end, which [:-1]
    // drops.
    const std::string args = py("import json\nprint(json.dumps(open('/proc/" + std::to_string(s_.agent_pid()) +
                                "/cmdline','rb').read().decode().split('\\0')[:-1],separators=(',',':')))");
    EXPECT_EQ(sm("getCommandLine", self), (Fields{"", args}));
}

TEST_F(SysMonitorTest, ChildrenOfTheRootAndThreadsOfAProcess) {
    std::promise<void> stop;
    std::shared_future<void> stopped = stop.get_future().share();
    std::vector<std::thread> threads;
    // The threads block on the shared future, so they stay alive while both the agent and the loop
    // below list them.
    for (int i = 0; i < 3; i++) threads.emplace_back([stopped] { stopped.wait(); });
    const int self = getpid();
    Fields r = sm("getChildren", "P" + std::to_string(self));
    std::set<std::string> expected;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                expected.insert("\"P" + std::to_string(self) + "." + e->d_name + "\"");
        closedir(d);
    }
    // Released and joined before the first ASSERT: a failed one returns from the test, and
    // destroying a joinable std::thread terminates the program.
    stop.set_value();
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    // Three waiting threads and the main one.
    ASSERT_GE(expected.size(), 4u);
    std::set<std::string> got;
    const std::regex id_re("\"[^\"]*\"");
    for (auto it = std::sregex_iterator(r[1].begin(), r[1].end(), id_re); it != std::sregex_iterator(); ++it)
        got.insert(it->str());
    // Compared as sets, so the order of either listing does not matter.
    EXPECT_EQ(got, expected);

    StoppedChild child(dir_.path());
    ASSERT_GT(child.pid(), 0);
    // An empty ID, P0 and one that does not parse all list the processes.
    for (const char* root : {"", "P0", "nonsense"}) {
        SCOPED_TRACE(root);
        r = sm("getChildren", root);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0], "");
        // Demands at least one entry and process IDs only: "P12" passes, "P12.12" and "P0" do not.
        EXPECT_TRUE(std::regex_match(r[1], std::regex(R"(\[("P[1-9][0-9]*",)*"P[1-9][0-9]*"\])"))) << r[1];
        // The quotes keep P12 from being found inside P123.
        EXPECT_NE(r[1].find("\"P" + std::to_string(child.pid()) + "\""), std::string::npos);
        EXPECT_NE(r[1].find("\"P" + std::to_string(self) + "\""), std::string::npos);
    }
    // Threads have no children.
    EXPECT_EQ(sm("getChildren", "P" + std::to_string(self) + "." + std::to_string(self)), (Fields{"", "null"}));
}

TEST_F(SysMonitorTest, GoneProcessesAndOtherErrors) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    ASSERT_GT(pid, 0);
    // Reaping is needed because a zombie still has its /proc directory. The test relies on the
    // number not being reused while it runs.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    const std::string gone = "P" + std::to_string(pid);
    for (const char* cmd : {"getContext", "getChildren", "getCommandLine", "getEnvironment"}) {
        SCOPED_TRACE(cmd);
        Fields r = sm(cmd, gone);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_TRUE(is_error(r[0], "No such process")) << r[0];
        EXPECT_EQ(r[1], "null");
    }
    Fields r = sm("getContext", gone + "." + std::to_string(pid));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(is_error(r[0], "No such process")) << r[0];
    const std::string self = std::to_string(getpid());
    // The process in the thread ID is alive, so that ID is refused for its kind and not because it
    // is gone.
    for (const std::string& id : {std::string(""), std::string("P0"), "P" + self + "." + self, std::string("x")}) {
        SCOPED_TRACE(id);
        for (const char* cmd : {"getCommandLine", "getEnvironment"}) {
            r = sm(cmd, id);
            ASSERT_EQ(r.size(), 2u);
            EXPECT_TRUE(is_error(r[0], "Invalid context")) << r[0];
            EXPECT_EQ(r[1], "null");
        }
    }
    EXPECT_EQ(sm("getContext", ""), (Fields{"", "null"}));
    EXPECT_EQ(sm("getContext", "garbage"), (Fields{"", "null"}));
    // A thread ID naming a thread of another process.
    r = sm("getContext", "P1." + self);
    // The test's own number exists, but not among the threads of process 1.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(is_error(r[0], "No such process")) << r[0];
}

TEST_F(SysMonitorTest, KernelThreadHasExeTypeOne) {
    // A kernel thread: the PF_KTHREAD bit in the flags of its stat line.
    int kthread = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            // A process may end after readdir returned it; the line then stays empty, no ")" is
            // found and the entry is skipped.
            std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            std::getline(f, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            unsigned long flags = 0;
            // Skips state, parent, group, session, terminal and foreground group to reach the
            // flags, field 9. Suppressed conversions are not counted, so success is 1.
            if (std::sscanf(line.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) == 1 &&
                (flags & 0x00200000) != 0) {
                kthread = std::atoi(e->d_name);
                break;
            }
        }
        closedir(d);
    }
    // A container with its own PID namespace, for instance, shows no kernel threads.
    if (kthread == 0)
        GTEST_SKIP() << "no kernel thread is visible here";
    Fields r = sm("getContext", "P" + std::to_string(kthread));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "");
    EXPECT_NE(r[1].find(R"("ExeType":1,)"), std::string::npos) << r[1];
    // With no executable to link to, Exe must be absent. The quote before the colon keeps
    // "ExeType" from matching.
    EXPECT_EQ(r[1].find(R"("Exe":)"), std::string::npos) << r[1];
    EXPECT_NE(r[1].find(R"("PID":)" + std::to_string(kthread) + ","), std::string::npos) << r[1];
}

} // namespace
