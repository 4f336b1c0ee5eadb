// An in-process channel server that answers "Locator getAgentID" on the
// framework's own event loop, run on a thread of its own: what the socket
// transport benchmarks time without the rest of the agent.
#pragma once

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/peer_wire.h"
#include "framework/channel.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "main/framework.h"

namespace vyr_bench {

inline constexpr char kLocator[] = "Locator";
inline constexpr char kGetAgentID[] = "getAgentID";

inline const std::string kHello = message({"E", "Locator", "Hello", "[]"});
inline const std::string kGetAgentIdCommand = message({"C", "1", kLocator, kGetAgentID});

struct AgentIdServers {
    std::vector<int> ports; // one a transport, in the order asked for
    std::string reply;      // what a getAgentID reply to token "1" looks like on the wire
};

namespace agent_id_server_detail {

inline Protocol* protocol = nullptr;

inline void command_get_agent_id(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    json_write_string(&c->out, get_agent_id());
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

inline void new_conn(ChannelServer*, Channel* c) {
    protocol_reference(protocol);
    c->protocol = protocol;
    channel_start(c);
}

inline int listen_on(const std::string& transport) {
    PeerServer* ps = peer_server_alloc();
    peer_server_addprop(ps, loc_strdup(PEER_PROP_TRANSPORT_NAME), loc_strdup(transport.c_str()));
    peer_server_addprop(ps, loc_strdup(PEER_PROP_HOST), loc_strdup("127.0.0.1"));
    peer_server_addprop(ps, loc_strdup(PEER_PROP_PORT), loc_strdup("0"));
    ChannelServer* s = channel_server(ps);
    if (s == nullptr)
        std::abort();
    s->new_conn = new_conn;
    return std::atoi(peer_server_getprop(s->ps, PEER_PROP_PORT, "0"));
}

} // namespace agent_id_server_detail

// Starts the framework and one server per transport ("TCP", "SSL") on a
// detached thread that runs the event loop for the rest of the process.
inline AgentIdServers start_agent_id_servers(const std::vector<std::string>& transports) {
    namespace d = agent_id_server_detail;
    std::promise<AgentIdServers> ready;
    std::thread([&ready, transports] {
        ini_framework();
        d::protocol = protocol_alloc();
        add_command_handler(d::protocol, kLocator, kGetAgentID, d::command_get_agent_id);
        AgentIdServers servers;
        for (const std::string& t : transports) servers.ports.push_back(d::listen_on(t));
        servers.reply = message({"R", "1", "", "\"" + std::string(get_agent_id()) + "\""});
        ready.set_value(servers);
        run_event_loop();
    }).detach();
    return ready.get_future().get();
}

} // namespace vyr_bench
