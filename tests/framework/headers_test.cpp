// Proves the framework's public headers compile on their own and together in
// both flavours, and pins the layout facts other modules rely on: records that
// live in zeroed or pooled memory are trivially copyable, records found from an
// embedded member are standard layout, and wire-visible constants keep their values.
#include "framework/channel.h"
#include "framework/channel_ssl.h"
#include "framework/channel_tcp.h"
#include "framework/inputbuf.h"
#include "framework/ip_ifc.h"
#include "framework/outputbuf.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/proxy.h"
#include "main/cmdline.h"
#include "services/discovery.h"
#include "services/discovery_udp.h"
#include "services/locator.h"

#include <cstddef>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

// Channels are allocated as zeroed memory with extension areas behind them.
static_assert(std::is_trivially_copyable_v<Channel> && std::is_standard_layout_v<Channel>);
static_assert(offsetof(Channel, inp) == 0, "the input stream leads the record");
static_assert(offsetof(Channel, inp) < offsetof(Channel, out) && offsetof(Channel, out) < offsetof(Channel, bcg));
static_assert(offsetof(Channel, chanlink) < offsetof(Channel, bclink) &&
              offsetof(Channel, bclink) < offsetof(Channel, susplink) &&
              offsetof(Channel, susplink) < offsetof(Channel, locks));
static_assert(offsetof(Channel, start_comm) < offsetof(Channel, close) &&
              offsetof(Channel, close) < offsetof(Channel, connecting) &&
              offsetof(Channel, connecting) < offsetof(Channel, disconnected));
static_assert(sizeof(Channel::state) == sizeof(int));

// Found from their embedded streams and links.
static_assert(std::is_trivially_copyable_v<VYRBroadcastGroup> && std::is_standard_layout_v<VYRBroadcastGroup>);
static_assert(sizeof(VYRBroadcastGroup::buf) == 256);
static_assert(VYR_BCG_MAGIC == 0x1463e328);
static_assert(std::is_standard_layout_v<ClientConnection> && std::is_trivially_copyable_v<ClientConnection>);
static_assert(std::is_trivially_copyable_v<ChannelServer> && std::is_standard_layout_v<ChannelServer>);
static_assert(std::is_trivially_copyable_v<ChannelLock>);

static_assert(ChannelStateStartWait == 0 && ChannelStateStarted == 1 && ChannelStateHelloSent == 2 &&
              ChannelStateHelloReceived == 3 && ChannelStateConnected == 4 && ChannelStateRedirectSent == 5 &&
              ChannelStateRedirectReceived == 6 && ChannelStateDisconnected == 7);

// Handler shapes the services are written against.
static_assert(std::is_same_v<ReplyHandlerCB, void (*)(Channel*, void*, int)>);
static_assert(std::is_same_v<ProtocolCommandHandler2, void (*)(const char*, Channel*, void*)>);
static_assert(std::is_same_v<ChannelConnectCallBack, void (*)(void*, int, Channel*)>);
static_assert(std::is_same_v<ChannelCloseListener, void (*)(Channel*)>);
static_assert(std::is_trivially_copyable_v<Protocol> && std::is_trivially_copyable_v<ReplyHandlerInfo> &&
              std::is_trivially_copyable_v<ServiceInfo>);

// Holders own exactly one reference each.
static_assert(!std::is_copy_constructible_v<ChannelRef> && std::is_nothrow_move_constructible_v<ChannelRef>);
static_assert(!std::is_copy_constructible_v<ProtocolRef> && std::is_nothrow_move_constructible_v<ProtocolRef>);

// Framing records: the transport finds its record from the embedded buffer or
// queue; pooled output buffers are plain memory.
static_assert(std::is_standard_layout_v<InputBuf> && !std::is_copy_constructible_v<InputBuf>);
static_assert(std::is_standard_layout_v<OutputQueue> && !std::is_copy_constructible_v<OutputQueue>);
static_assert(std::is_trivially_copyable_v<OutputBuffer> && sizeof(OutputBuffer::buf) == 4096);
static_assert(HandleMsgIdle == 0 && HandleMsgTriggered == 1 && HandleMsgActive == 2);

// Peers and interfaces.
static_assert(std::is_trivially_copyable_v<PeerServer> && std::is_trivially_copyable_v<PeerServerList>);
static_assert(PS_FLAG_LOCAL == 1 && PS_FLAG_PRIVATE == 2 && PS_FLAG_DISCOVERABLE == 4);
static_assert(PS_EVENT_ADDED == 0 && PS_EVENT_CHANGED == 1 && PS_EVENT_HEART_BEAT == 2 && PS_EVENT_REMOVED == 3);
static_assert(std::is_trivially_copyable_v<ip_ifc_info> && sizeof(ip_ifc_info) == 8 && IP_IFC_MAX == 10);

// The command table.
static_assert(std::is_trivially_copyable_v<CmdDesc>);
static_assert(static_cast<int>(CmdLineMode::Script) == 0 && static_cast<int>(CmdLineMode::Interactive) == 1 &&
              static_cast<int>(CmdLineMode::SingleCommand) == 2);

} // namespace

TEST(Headers, CompileTogether) {
    // Everything above is checked at compile time; reaching here means the
    // headers built in this flavour.
    SUCCEED();
}
