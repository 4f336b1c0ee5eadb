// The IPv4 interface list, checked against getifaddrs, with its limits and
// the two logged failures (no interface list, no netmask).
#include "framework/ip_ifc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "framework/trace.h"
#include "tests/support/test_framework.h"

namespace {

// Holds a datagram socket for one scope. A failed open leaves -1 in fd_, which the tests check
// through get() and the destructor skips. Copying is deleted so that two objects cannot close the
// same descriptor.
class Socket {
public:
    explicit Socket(int domain) : fd_(socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Everything written to the log while it lives.
class LogCapture {
public:
    // The initializer list stores the current log_file before the body replaces it; the destructor
    // depends on that saved pointer.
    LogCapture() : file_(tmpfile()), saved_file_(log_file) { log_file = file_; }
    ~LogCapture() {
        // The old log goes back first, so log_file does not point at a closed stream after fclose.
        log_file = saved_file_;
        if (file_ != nullptr)
            fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // The log lines without their time prefix.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        // Moving from writing to reading on one stdio stream needs a flush or a reposition in
        // between; rewind also makes the reading start at the first line.
        fflush(file_);
        rewind(file_);
        char line[512];
        while (fgets(line, sizeof(line), file_) != nullptr) {
            std::string s = line;
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            // Cuts at the first ": ", so later ones survive: "12:00: error: x" gives "error: x". A
            // line without the separator is kept whole.
            size_t pos = s.find(": ");
            out.push_back(pos == std::string::npos ? s : s.substr(pos + 2));
        }
        return out;
    }

private:
    FILE* file_;
    FILE* saved_file_;
};

using Ifc = std::pair<std::string, std::string>; // address, netmask

std::string dotted(uint32_t a) {
    char buf[INET_ADDRSTRLEN];
    in_addr in{};
    in.s_addr = a;
    return inet_ntop(AF_INET, &in, buf, sizeof(buf));
}

// Builds the expected list straight from getifaddrs in system order, leaving out entries with no
// address, another family or no netmask. A failed call gives an empty list, which the test
// rejects.
std::vector<Ifc> oracle() {
    std::vector<Ifc> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr)
            continue;
        uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        uint32_t m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        out.emplace_back(dotted(a), dotted(m));
    }
    freeifaddrs(list);
    return out;
}

std::vector<Ifc> listed(int sock, int max) {
    // A max of 0 or -1 still gets one element, because a negative count would turn into a huge
    // vector size. The fill pattern makes an entry that was counted but not written show up as a
    // wrong address.
    std::vector<ip_ifc_info> buf(max > 0 ? max : 1, ip_ifc_info{0xdeadbeef, 0xdeadbeef});
    int n = build_ifclist(sock, max, buf.data());
    std::vector<Ifc> out;
    for (int i = 0; i < n; i++) out.emplace_back(dotted(buf[i].addr), dotted(buf[i].mask));
    return out;
}

TEST(IpIfcTest, ListsWhatTheSystemReportsUpToTheLimit) {
    test_ini_framework();
    Socket s(AF_INET);
    ASSERT_GE(s.get(), 0);
    std::vector<Ifc> all = oracle();
    ASSERT_FALSE(all.empty()) << "the loopback interface is expected to be up";

    std::vector<Ifc> got = listed(s.get(), IP_IFC_MAX);
    // Both lists are compared in order, so build_ifclist has to report the interfaces in the
    // sequence getifaddrs uses, cut at IP_IFC_MAX.
    std::vector<Ifc> want(all.begin(), all.begin() + std::min<size_t>(all.size(), IP_IFC_MAX));
    EXPECT_EQ(got, want);
    bool has_loopback = false;
    for (const Ifc& i : got) has_loopback |= i == Ifc{"127.0.0.1", "255.0.0.0"};
    EXPECT_TRUE(has_loopback);

    struct Case {
        int max;
        size_t expected;
    };
    // Zero and negative limits give an empty list; a limit of 1 gives the first system entry.
    const Case cases[] = {{0, 0}, {-1, 0}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max);
        std::vector<Ifc> part = listed(s.get(), c.max);
        ASSERT_EQ(part.size(), c.expected);
        if (c.expected == 1) {
            EXPECT_EQ(part[0], all[0]);
        }
    }
}

TEST(IpIfcTest, FailuresAreLoggedAndLeaveInterfacesOut) {
    test_ini_framework();
    Socket unix_sock(AF_UNIX);
    ASSERT_GE(unix_sock.get(), 0);
    struct Case {
        const char* name;
        int sock;
        std::string line; // the first log line expected
    };
    const Case cases[] = {
        {"no socket", -1, std::string("error: ioctl(SIOCGIFCONF) returned -1: ") + strerror(EBADF)},
        // A UNIX socket lists the interfaces but cannot read IPv4 netmasks.
        {"no netmask", unix_sock.get(), std::string("error: ioctl(SIOCGIFNETMASK) returned -1: ") + strerror(ENOTTY)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case makes lines[0] the first message of that case and not one
        // left by the case before.
        LogCapture log;
        EXPECT_TRUE(listed(c.sock, IP_IFC_MAX).empty());
        std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.line);
    }
}

} // namespace
