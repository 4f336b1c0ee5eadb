/*
 * Supplies cache-key hash terms, a lookup in a peer's service list and a drain for unreadable
 * replies; it keeps no state of its own.
 */
#include "services/symbols/symbols_proxy_common.h"

#include <cstring>

#include "framework/channel.h"
#include "framework/streams.h"

uint32_t proxy_str_sum(const char* s) {
    uint32_t sum = 0;
    // Each byte is sign-extended, then added modulo 2^32: "ab" gives 97 + 98 = 195, a lone 0xFF
    // byte gives 4294967295.
    if (s != nullptr)
        for (; *s; s++) sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
    return sum;
}

uint64_t proxy_ctx_term(const Context* ctx) { return reinterpret_cast<uintptr_t>(ctx) / 16; }

bool proxy_peer_offers(const Channel* c, const char* service) {
    if (c->peer_service_list == nullptr)
        return false;
    for (int i = 0; i < c->peer_service_cnt; i++)
        if (std::strcmp(c->peer_service_list[i], service) == 0)
            return true;
    return false;
}

void proxy_skip_message(InputStream* inp) {
    for (;;) {
        const int ch = read_stream(inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            return;
    }
}
