// The machine's IPv4 interfaces, read through the socket ioctls.
#include "framework/ip_ifc.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "framework/trace.h"

namespace {

// Room the kernel may fill with interface records.
constexpr size_t kIfConfBytes = 8192;

} // namespace

int build_ifclist(int sock, int max, ip_ifc_info* list) {
    if (max <= 0)
        return 0;
    // ifreq records need their natural alignment.
    alignas(struct ifreq) char buf[kIfConfBytes];
    struct ifconf ifc;
    memset(&ifc, 0, sizeof(ifc));
    ifc.ifc_len = sizeof(buf);
    ifc.ifc_buf = buf;
    int rc = ioctl(sock, SIOCGIFCONF, &ifc);
    if (rc < 0) {
        int error = errno;
        trace(LOG_ALWAYS, "error: ioctl(SIOCGIFCONF) returned %d: %s", rc, strerror(error));
        return 0;
    }

    int cnt = 0;
    size_t len = static_cast<size_t>(ifc.ifc_len);
    if (len > sizeof(buf))
        len = sizeof(buf);
    // Linux hands out fixed-size records; a partial one at the end is ignored.
    for (size_t pos = 0; pos + sizeof(struct ifreq) <= len && cnt < max; pos += sizeof(struct ifreq)) {
        struct ifreq ifr;
        memcpy(&ifr, buf + pos, sizeof(ifr));
        if (ifr.ifr_addr.sa_family != AF_INET)
            continue;
        struct sockaddr_in addr;
        memcpy(&addr, &ifr.ifr_addr, sizeof(addr));

        rc = ioctl(sock, SIOCGIFNETMASK, &ifr);
        if (rc < 0) {
            int error = errno;
            trace(LOG_ALWAYS, "error: ioctl(SIOCGIFNETMASK) returned %d: %s", rc, strerror(error));
            continue;
        }
        struct sockaddr_in mask;
        memcpy(&mask, &ifr.ifr_netmask, sizeof(mask));
        list[cnt].addr = addr.sin_addr.s_addr;
        list[cnt].mask = mask.sin_addr.s_addr;
        cnt++;
    }
    return cnt;
}
