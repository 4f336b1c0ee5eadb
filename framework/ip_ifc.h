// The machine's IPv4 interfaces with their netmasks, as UDP discovery and the
// socket servers' registry peers use them.
#pragma once

#include <cstdint>

// The most interfaces the system keeps in one list.
inline constexpr int IP_IFC_MAX = 10;

// One IPv4 interface.
struct ip_ifc_info {
    uint32_t addr; // address, network byte order
    uint32_t mask; // netmask, network byte order
};

// Fills `list` with up to `max` IPv4 interfaces (SIOCGIFCONF on `sock`, then
// SIOCGIFNETMASK per interface) and returns the count. Failures are logged:
// 0 when the interface list cannot be read; an interface whose netmask cannot
// be read is left out.
int build_ifclist(int sock, int max, ip_ifc_info* list);
