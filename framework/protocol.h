// The message layer every service speaks: reads one message at a time from a
// channel, hands it to a command, reply, event or default handler, keeps the
// handler registries, hands out command tokens and runs the Hello exchange.
#pragma once

#include "framework/ref.h"

struct Channel;
struct OutputStream;
struct PeerServer;

// A command handler: called after the kind, token, service and command name
// were read. It reads the arguments up to and including the end-of-message
// marker and writes the whole reply ("R", token, error field, results, end of
// message) through protocol_begin_reply and protocol_end_reply. The token
// text lives until the handler returns.
typedef void (*ProtocolCommandHandler)(const char* token, Channel* c);
typedef void (*ProtocolCommandHandler2)(const char* token, Channel* c, void* client_data);
// An event handler: reads the event's arguments and the end-of-message marker.
typedef void (*ProtocolEventHandler)(Channel* c);
typedef void (*ProtocolEventHandler2)(Channel* c, void* client_data);
// A handler for messages no registered handler takes: called with the fields
// already read (1 to 4: kind, then token or service, ...); reads the rest.
typedef void (*ProtocolMessageHandler)(Channel* c, const char* const* args, int nargs);
typedef void (*ProtocolMessageHandler2)(Channel* c, const char* const* args, int nargs, void* client_data);
// The final reply of a command ("R": error 0, the handler reads the error field
// with read_errno, the results and the end-of-message marker; "N": error
// ERR_INV_COMMAND, nothing left to read), or ERR_CHANNEL_CLOSED when the
// command was not sent or the channel closed first (nothing to read then).
typedef void (*ReplyHandlerCB)(Channel* c, void* client_data, int error);
// A progress reply ("P"): the handler reads the rest of the message; the
// command stays pending.
typedef void (*ProgressHandlerCB)(Channel* c, void* client_data);

// One handler registry of a side (the agent's, the client's, each proxy
// side's). Reference counted; dispatch thread only.
struct Protocol {
    int id;                                  // sequential number from 0, process-wide
    int lock_cnt;                            // reference count, 1 at creation
    unsigned long tokenid;                   // next token to try, 1 at creation
    ProtocolMessageHandler2 default_handler; // for messages no handler takes; may be null
    void* client_data;                       // passed to default_handler
};

// A service name known on one side. All records of the process form one list,
// newest first; a Protocol's Hello lists the ones it owns in that order.
struct ServiceInfo {
    void* owner;       // the Protocol or the Channel that registered it
    char* name;        // own heap copy
    ServiceInfo* next; // next record of the process-wide list
};

// A pending command, returned to the sender as its handle.
struct ReplyHandlerInfo {
    unsigned long tokenid;      // the token sent
    Channel* c;                 // the channel the command went out on
    ReplyHandlerCB handler;     // null once detached by a redirect: the late reply is ignored
    ProgressHandlerCB progress; // may be null
    void* client_data;          // passed to both handlers
    ReplyHandlerInfo* next;     // next entry of its reply-table bucket
};

// Reads and dispatches one message of the channel's input. A malformed
// message, and an exception out of a handler (logged first), are raised again
// after the message (ERR_PROTOCOL, ERR_JSON_SYNTAX or the handler's code); the
// transport then closes the channel with that code. The peer's Hello fills
// the channel's peer_service_list (one heap array of heap texts, owned by this
// layer and freed when the channel closes or is redirected). A peer's "F" level is
// stored in congestion_level bounded to -100..100, the range flow control
// works in, because the sending transport sleeps in proportion to it.
void handle_protocol_message(Channel* c);

// The kinds of reply a command gets: "R" its result, "P" a progress report
// (the command stays pending), "N" the registry's "unsupported command".
enum class ReplyKind : char { Result = 'R', Progress = 'P', Unsupported = 'N' };

// The one way to write a reply or an event head. A reply is the kind and the
// token, then (for most commands right after the token) the error object, the
// results, and the end-of-message marker; an event is "E", the service and
// the event name, its arguments and the marker. Every field of a head ends
// with a zero byte. `out` is the channel's or a broadcast group's stream.

// Writes the kind and the token. Use this form when the command's error
// object comes after some of its results (StackTrace, Memory).
void protocol_begin_reply(OutputStream* out, const char* token, ReplyKind kind = ReplyKind::Result);
// Writes "R", the token and the error object (`error` 0 writes the empty field).
void protocol_begin_reply(OutputStream* out, const char* token, int error);
// Writes the end-of-message marker of a reply.
void protocol_end_reply(OutputStream* out);
// A whole reply of the error object alone: begin with `error`, then end.
void protocol_send_reply(OutputStream* out, const char* token, int error);
// Writes "E", the service and the event name.
void protocol_begin_event(OutputStream* out, const char* service, const char* name);
// Writes the end-of-message marker of an event.
void protocol_end_event(OutputStream* out);

// Registers a command of a service on `p`; the service becomes one of `p`'s
// (listed in its Hello). `service` and `name` are kept by pointer and must
// outlive the registration (use constants). Registering a key twice keeps
// both; the newer is found first. Entries go when `p` is released.
void add_command_handler(Protocol* p, const char* service, const char* name, ProtocolCommandHandler handler);
void add_command_handler2(Protocol* p, const char* service, const char* name, ProtocolCommandHandler2 handler,
                          void* client_data);

// Registers an event handler for one channel; removed when the channel closes.
// Names are kept by pointer as above.
void add_event_handler(Channel* c, const char* service, const char* name, ProtocolEventHandler handler);
void add_event_handler2(Channel* c, const char* service, const char* name, ProtocolEventHandler2 handler,
                        void* client_data);

// Sets `p`'s default handler, replacing an earlier one.
void set_default_message_handler(Protocol* p, ProtocolMessageHandler handler);
void set_default_message_handler2(Protocol* p, ProtocolMessageHandler2 handler, void* client_data);

// The service of that name registered by `owner` (a Protocol or a Channel),
// created when absent. "ZeroCopy" is never a service: asking for it is a
// programming error.
ServiceInfo* protocol_get_service(void* owner, const char* name);

// Writes the head of a command ("C", token, service, name, each followed by a
// zero byte) and registers the pending reply; the caller then writes the
// arguments (each a JSON text and a zero byte) and the end-of-message marker.
// Callers send only on Connected channels: on a closed channel, or before the
// peer's Hello, nothing is written and a posted event (holding a channel
// reference) calls `handler` with ERR_CHANNEL_CLOSED. The caller writes its
// arguments and the end-of-message marker all the same: the channel's output
// drops everything up to and including that marker, so no headless message
// reaches the peer. Never returns null. The handle stays valid until the
// reply handler has returned; names are not copied and need only live for the call.
ReplyHandlerInfo* protocol_send_command(Channel* c, const char* service, const char* name, ReplyHandlerCB handler,
                                        void* client_data);
ReplyHandlerInfo* protocol_send_command_with_progress(Channel* c, const char* service, const char* name,
                                                      ReplyHandlerCB handler, ProgressHandlerCB progress,
                                                      void* client_data);
// Always 0: a sent command cannot be withdrawn and its reply handler still runs.
// Does not touch the handle.
int protocol_cancel_command(ReplyHandlerInfo* rh);

// Sends Locator "redirect" on a Connected channel (which goes to RedirectSent)
// with a peer ID, or with the peer's properties as a JSON object of strings.
// On success the channel waits for the new peer's Hello (HelloSent) and is
// reported closed; on failure it returns to Connected. `handler` then runs
// with the error; the reply's fields are read by the protocol itself.
ReplyHandlerInfo* send_redirect_command_by_id(Channel* c, const char* peer_id, ReplyHandlerCB handler,
                                              void* client_data);
ReplyHandlerInfo* send_redirect_command_by_props(Channel* c, const PeerServer* ps, ReplyHandlerCB handler,
                                                 void* client_data);

// What this layer keeps for a channel goes: its event handlers and services,
// the peer's service list; its pending commands fail with ERR_CHANNEL_CLOSED
// (on a channel left for a redirect they are detached instead, so a late reply
// is ignored). Runs as a close listener for channels reported open; the
// channel layer calls it for a channel that closes without having been
// reported open. Running it again for the same close does nothing.
void protocol_channel_closed(Channel* c);

// Sends the Hello event (Started -> HelloSent, HelloReceived -> Connected and
// the connection completes). Called by the transport and the proxy; allowed
// only in those two states.
void send_hello_message(Channel* c);

// A zeroed Protocol with the next id, lock_cnt 1 and tokenid 1; the caller
// holds that reference. The first call starts the protocol layer.
Protocol* protocol_alloc();
void protocol_reference(Protocol* p);
// At zero: every command handler and service of `p` goes, and `p` is freed.
void protocol_release(Protocol* p);

// The agent ID: a UUID text made on first use, kept for the life of the process.
const char* get_agent_id();
// "%s-%d": the agent ID and p->id, in a static buffer that the next call overwrites.
const char* get_service_manager_id(Protocol* p);

template <> struct RefTraits<Protocol> {
    static void acquire(Protocol* p, const char*) { protocol_reference(p); }
    static void release(Protocol* p, const char*) { protocol_release(p); }
};
using ProtocolRef = Ref<Protocol>;
