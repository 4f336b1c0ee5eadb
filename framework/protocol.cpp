// The message layer: reads one message at a time from a channel and hands it
// to the registered handler, keeps the command, event and pending-reply
// registries, hands out command tokens, and runs the Hello exchange and the
// Locator redirect.
#include "framework/protocol.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "framework/channel.h"
#include "framework/config.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "framework/trap.h"

namespace {

// These names and the state tests below make up the handshake: a channel counts as connected once
// its own Hello was sent and the peer's Hello was read, in either order.
inline constexpr char kLocator[] = "Locator";
inline constexpr char kHello[] = "Hello";
inline constexpr char kRedirect[] = "redirect";
// Travels in the Hello's array beside the service names, although it states a capability of the
// sender. protocol_get_service therefore asserts that no service takes this name.
inline constexpr char kZeroCopy[] = "ZeroCopy";

// These are bucket counts, not limits: entries that share a bucket are chained through `next`, so
// a full table only means longer walks.
constexpr unsigned kMessageHashSize = 159;
constexpr unsigned kEventHashSize = 127;
constexpr unsigned kReplyHashSize = 127;

// Field buffers: the kind holds 7 characters, every other field 255.
constexpr size_t kKindSize = 8;
constexpr size_t kFieldSize = 256;

// A peer's congestion level drives a sleep on the dispatch thread of the
// sending side; a level beyond this is taken as this (the sleep is bounded).
constexpr int kMaxCongestionLevel = 100;

// A command handler of one Protocol.
struct MessageHandlerInfo {
    Protocol* p;                     // the registry it belongs to
    ServiceInfo* service;            // its service, owned by `p`
    // Only the pointer is stored, so the text must outlive the registration; a string literal
    // does. The service name, by contrast, is duplicated by protocol_get_service.
    const char* name;                // command name, kept by pointer
    ProtocolCommandHandler2 handler; // the handler
    void* client_data;               // passed to it
    MessageHandlerInfo* next;        // next entry of the bucket
};

// An event handler of one channel.
struct EventHandlerInfo {
    Channel* c;                    // the channel it listens on
    // Must point to a live ServiceInfo for as long as this entry is linked, because lookups
    // compare its `name`. That is why closing a channel frees its event handlers before its
    // services.
    ServiceInfo* service;          // its service, owned by `c`
    const char* name;              // event name, kept by pointer
    ProtocolEventHandler2 handler; // the handler
    void* client_data;             // passed to it
    EventHandlerInfo* next;        // next entry of the bucket
};

// The caller's callback of a redirect, run after the protocol's own handling.
struct sendRedirectInfo {
    ReplyHandlerCB handler; // the caller's reply handler
    void* client_data;      // its data
};

// Trivially copyable also means trivially destructible, so handing such a record to loc_free
// leaves no destructor work undone.
static_assert(std::is_trivially_copyable_v<MessageHandlerInfo> && std::is_trivially_copyable_v<EventHandlerInfo> &&
              std::is_trivially_copyable_v<sendRedirectInfo>);

// The three tables and the service list are shared by all protocols and channels. The owner's
// address is part of both the hash and the comparison, which keeps equal names of different owners
// apart.
MessageHandlerInfo* message_handlers[kMessageHashSize];
EventHandlerInfo* event_handlers[kEventHashSize];
ReplyHandlerInfo* reply_handlers[kReplyHashSize];
// Services of protocols and of channels are mixed in this one list, told apart by `owner`. New
// ones go to the front, so a walk meets the newest first.
ServiceInfo* services;
char agent_id[64];
int protocol_cnt;
bool protocol_started;

// Gives up the smart pointer's ownership: the caller has to link the record somewhere or free it
// with loc_free.
template <class T> T* alloc_record() { return loc_alloc_record<T>().release(); }

// Characters count as signed bytes, so texts hash the same on every build.
uint32_t add_chars(uint32_t h, const char* s) {
    // A byte of 0xE9 counts as -23, which added to an unsigned 32-bit sum subtracts 23 modulo
    // 2^32. The sum ignores order, so "ab" and "ba" collide; the lookups settle that with strcmp.
    for (; *s != 0; s++) h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
    return h;
}

uint32_t low_bits(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The shift drops the low address bits, which aligned objects tend to share. Adding the quotient
// mixes the higher part of the sum into the remainder: with h = 1000 and size 127, 1000 / 127 is
// 7, and 1007 % 127 gives bucket 118 where 1000 % 127 would give 111.
unsigned name_hash(const void* owner, const char* service, const char* name, unsigned size) {
    uint32_t h = low_bits(owner) >> 4;
    h = add_chars(h, service);
    h = add_chars(h, name);
    h = h + h / size;
    return h % size;
}

// Successive tokens of one channel fall into successive buckets. If the shifted address is 200,
// token 60 gives 260 % 127 = 6 and token 61 gives 7.
unsigned reply_hash(const Channel* c, unsigned long tokenid) {
    return ((low_bits(c) >> 4) + static_cast<uint32_t>(tokenid)) % kReplyHashSize;
}

const char* peer_of(const Channel* c) { return c->peer_name != nullptr ? c->peer_name : ""; }

// ---- Registries ----

void free_services(void* owner) {
    // `link` points at the pointer that leads to the current entry, so the head and inner entries
    // are unlinked alike. Handlers of this owner must already be gone, since they point into the
    // records freed here.
    ServiceInfo** link = &services;
    while (*link != nullptr) {
        ServiceInfo* s = *link;
        if (s->owner != owner) {
            link = &s->next;
            continue;
        }
        *link = s->next;
        loc_free(s->name);
        loc_free(s);
    }
}

MessageHandlerInfo* find_command_handler(Protocol* p, const char* service, const char* name) {
    // Registration puts entries at the head of the bucket, so when a command was registered twice
    // the later handler is found and the earlier one is shadowed, not replaced.
    for (MessageHandlerInfo* mh = message_handlers[name_hash(p, service, name, kMessageHashSize)]; mh != nullptr;
         mh = mh->next) {
        if (mh->p == p && std::strcmp(mh->service->name, service) == 0 && std::strcmp(mh->name, name) == 0)
            return mh;
    }
    return nullptr;
}

EventHandlerInfo* find_event_handler(Channel* c, const char* service, const char* name) {
    for (EventHandlerInfo* eh = event_handlers[name_hash(c, service, name, kEventHashSize)]; eh != nullptr;
         eh = eh->next) {
        if (eh->c == c && std::strcmp(eh->service->name, service) == 0 && std::strcmp(eh->name, name) == 0)
            return eh;
    }
    return nullptr;
}

bool is_token_pending(const Channel* c, unsigned long tokenid) {
    for (ReplyHandlerInfo* rh = reply_handlers[reply_hash(c, tokenid)]; rh != nullptr; rh = rh->next) {
        if (rh->c == c && rh->tokenid == tokenid)
            return true;
    }
    return false;
}

// The pending command of that token, unlinked from the table when `remove`.
ReplyHandlerInfo* find_reply_handler(const Channel* c, unsigned long tokenid, bool remove) {
    // Tokens are unique per channel only, so both the channel and the token must match. With
    // `remove` the entry becomes the caller's to free; without it the table keeps it.
    for (ReplyHandlerInfo** link = &reply_handlers[reply_hash(c, tokenid)]; *link != nullptr; link = &(*link)->next) {
        ReplyHandlerInfo* rh = *link;
        if (rh->c != c || rh->tokenid != tokenid)
            continue;
        if (remove) {
            *link = rh->next;
            rh->next = nullptr;
        }
        return rh;
    }
    return nullptr;
}

// Matches the entry itself, not its token, and does nothing if it is not in the table. The record
// must still be allocated, because its channel and token select the bucket.
void unlink_reply_handler(ReplyHandlerInfo* rh) {
    for (ReplyHandlerInfo** link = &reply_handlers[reply_hash(rh->c, rh->tokenid)]; *link != nullptr;
         link = &(*link)->next) {
        if (*link == rh) {
            *link = rh->next;
            rh->next = nullptr;
            return;
        }
    }
}

// ---- Old-form handler adapters: the client data is the old handler ----

void command_handler_old(const char* token, Channel* c, void* client_data) {
    // The void pointer carries a function pointer, so this cast must name exactly the type that
    // add_command_handler converted from.
    reinterpret_cast<ProtocolCommandHandler>(client_data)(token, c);
}

void event_handler_old(Channel* c, void* client_data) { reinterpret_cast<ProtocolEventHandler>(client_data)(c); }

void message_handler_old(Channel* c, const char* const* args, int nargs, void* client_data) {
    reinterpret_cast<ProtocolMessageHandler>(client_data)(c, args, nargs);
}

// ---- Reading fields ----

// One field into `buf`; bytes beyond its capacity are dropped. A field cut by
// the end of the message (or stream) is a format error.
void read_field(Channel* c, char* buf, size_t size) {
    // An overlong field is still consumed up to its zero, which leaves the stream at the start of
    // the next field. With a size of 8, "ABCDEFGHIJ" is stored as "ABCDEFG". A registered name
    // longer than the buffer allows can therefore not match.
    size_t len = 0;
    for (;;) {
        int ch = read_stream(&c->inp);
        if (ch == 0)
            break;
        // End markers are negative, so they cannot be confused with data bytes or with the zero
        // that ends a field.
        if (ch < 0) {
            trace(LOG_ALWAYS, "Unexpected end of message");
            exception(ERR_PROTOCOL);
        }
        // The last byte of the buffer is kept for the terminating zero.
        if (len < size - 1)
            buf[len++] = static_cast<char>(ch);
    }
    buf[len] = 0;
}

void skip_message(Channel* c) {
    // Consumes the end marker as well, so it may run only while the current message's marker is
    // still unread; a second call would swallow the next message. Unlike read_field it accepts the
    // end of the stream without raising an error.
    for (;;) {
        int ch = read_stream(&c->inp);
        if (ch == MARKER_EOM || ch == MARKER_EOS)
            return;
    }
}

// Tokens this side sends are unsigned decimal numbers; anything else (a
// proxy's marked token, a sign, an overflow, trailing text) matches nothing.
bool parse_token(const char* token, unsigned long* tokenid) {
    // An empty token is refused here, since the loop below would otherwise accept it as 0.
    // `*tokenid` is written only on success.
    if (*token == 0)
        return false;
    unsigned long n = 0;
    for (const char* s = token; *s != 0; s++) {
        if (*s < '0' || *s > '9')
            return false;
        unsigned d = static_cast<unsigned>(*s - '0');
        // Tests for overflow before it happens, by asking whether n * 10 + d still fits. With a
        // 64-bit unsigned long and n = 1844674407370955161, the digit 5 gives exactly the maximum
        // and passes, while 6 lowers the bound to 1844674407370955160 and is refused.
        if (n > (~0ul - d) / 10)
            return false;
        n = n * 10 + d;
    }
    *tokenid = n;
    return true;
}

// A command nobody handles still gets an answer, because its sender may be holding a pending entry
// for the token. The command's own message must be skipped separately.
void write_not_recognized(Channel* c, const char* token) {
    protocol_begin_reply(&c->out, token, ReplyKind::Unsupported);
    protocol_end_reply(&c->out);
}

// ---- Hello ----

// Owns the names read from a peer's Hello until they pass to the channel.
class ServiceList {
public:
    ServiceList() { names_.reserve(4); }
    ServiceList(const ServiceList&) = delete;
    ServiceList& operator=(const ServiceList&) = delete;
    ~ServiceList() {
        // Frees what release() did not hand over, for instance when the Hello is parsed but the
        // channel's state no longer calls for it.
        for (char* s : names_) loc_free(s);
    }

    void add(char* name) { names_.push_back(name); }
    int count() const { return static_cast<int>(names_.size()); }
    // The names as one heap array of heap texts (never null, so that an empty
    // list still records that the Hello arrived); the list keeps none.
    char** release() {
        char** list = static_cast<char**>(loc_alloc(sizeof(char*) * (names_.size() + 1)));
        for (size_t i = 0; i < names_.size(); i++) list[i] = names_[i];
        list[names_.size()] = nullptr;
        // Completes the handover: without it the destructor would free texts that the returned
        // array still points to.
        names_.clear();
        return list;
    }

private:
    std::vector<char*> names_;
};

// Clearing the pointer matters beyond avoiding a double free: protocol_send_command_with_progress
// takes a null list as "no Hello yet" and refuses commands until a new one arrives.
void free_peer_services(Channel* c) {
    if (c->peer_service_list != nullptr) {
        for (int i = 0; i < c->peer_service_cnt; i++) loc_free(c->peer_service_list[i]);
        loc_free(c->peer_service_list);
    }
    c->peer_service_list = nullptr;
    c->peer_service_cnt = 0;
}

void connection_completed(Channel* c) {
    // Open listeners run before the channel's own `connected` callback, so that callback can rely
    // on them having been told. The service list is already in place for both.
    notify_channel_opened(c);
    if (c->connected != nullptr) {
        c->connected(c);
        return;
    }
    trace(LOG_PROTOCOL, "channel server connected, remote services:");
    for (int i = 0; i < c->peer_service_cnt; i++) trace(LOG_PROTOCOL, "  %s", c->peer_service_list[i]);
}

void read_hello_message(Channel* c) {
    InputStream* inp = &c->inp;
    ServiceList list;
    // Cleared first, so a peer whose Hello does not name ZeroCopy ends up without it, even if an
    // earlier peer on this channel had it.
    c->out.supports_zero_copy = 0;
    if (json_peek(inp) != '[')
        exception(ERR_PROTOCOL);
    read_stream(inp);
    if (json_peek(inp) == ']') {
        read_stream(inp);
    } else {
        for (;;) {
            if (json_peek(inp) != '"')
                exception(ERR_JSON_SYNTAX);
            char* name = json_read_alloc_string(inp);
            // The list takes the name before more input is parsed, so a syntax error further on
            // finds it already owned. ZeroCopy is kept in the list as well as setting the flag.
            list.add(name);
            if (std::strcmp(name, kZeroCopy) == 0)
                c->out.supports_zero_copy = 1;
            int ch = json_peek(inp);
            read_stream(inp);
            if (ch == ']')
                break;
            if (ch != ',')
                exception(ERR_JSON_SYNTAX);
        }
    }
    // The argument must end with its zero and the message must end right after it. The channel's
    // service list is replaced only once both hold, so a malformed Hello leaves the old list
    // alone.
    json_test_char(inp, 0);
    json_test_char(inp, MARKER_EOM);
    if (c->state != ChannelStateStarted && c->state != ChannelStateHelloSent)
        return;
    free_peer_services(c);
    c->peer_service_cnt = list.count();
    c->peer_service_list = list.release();
    // Whichever half of the handshake comes second completes the connection. If this side has not
    // sent its Hello yet, the state only records the arrival and send_hello_message finishes the
    // job; otherwise it is finished here.
    if (c->state == ChannelStateStarted) {
        c->state = ChannelStateHelloReceived;
        return;
    }
    c->state = ChannelStateConnected;
    connection_completed(c);
}

// ---- Messages ----

void handle_command(Channel* c, const char* kind) {
    char token[kFieldSize];
    char service[kFieldSize];
    char name[kFieldSize];
    read_field(c, token, sizeof(token));
    read_field(c, service, sizeof(service));
    read_field(c, name, sizeof(name));
    trace(LOG_PROTOCOL, "Peer %s: Command: C %s %s %s ...", peer_of(c), token, service, name);
    // This also covers the time after a redirect was sent. The message is skipped to its marker
    // before the answer goes out, so reading resumes at the start of the next message.
    if (c->state != ChannelStateConnected) {
        trace(LOG_ALWAYS, "Wrong channel state for commands");
        skip_message(c);
        write_not_recognized(c, token);
        return;
    }
    Protocol* p = c->protocol;
    // The trap exists to log which command failed; the error is then raised again for the caller
    // of handle_protocol_message. A registered handler takes over with the stream just behind the
    // command name.
    int error = trap_run([&] {
        if (MessageHandlerInfo* mh = find_command_handler(p, service, name)) {
            mh->handler(token, c, mh->client_data);
        } else if (p->default_handler != nullptr) {
            // The array and its texts live on this stack, so a default handler must copy whatever
            // it needs after it returns.
            const char* args[4] = {kind, token, service, name};
            p->default_handler(c, args, 4, p->client_data);
        } else {
            trace(LOG_PROTOCOL, "Command is not recognized: %s %s ...", service, name);
            skip_message(c);
            write_not_recognized(c, token);
        }
    });
    if (error == 0)
        return;
    trace(LOG_ALWAYS, "Exception handling command %s.%s: %d %s", service, name, error, errno_to_str(error));
    exception(error);
}

void handle_reply(Channel* c, const char* kind) {
    char token[kFieldSize];
    read_field(c, token, sizeof(token));
    trace(LOG_PROTOCOL, "Peer %s: Reply: %c %s ...", peer_of(c), kind[0], token);
    Protocol* p = c->protocol;
    int error = trap_run([&] {
        unsigned long tokenid = 0;
        ReplyHandlerInfo* found = nullptr;
        // Progress messages leave the entry in the table, since a final reply is still to come;
        // 'R' and 'N' take it out. Removing it before the handler runs means a repeated reply with
        // the same token no longer finds it.
        if (parse_token(token, &tokenid))
            found = find_reply_handler(c, tokenid, kind[0] != 'P');
        // Covers both tokens in a foreign format and numbers that are not pending. A default
        // handler may know such a token and receives the kind and the text; without one the reply
        // is a protocol error.
        if (found == nullptr) {
            if (p->default_handler == nullptr) {
                trace(LOG_ALWAYS, "Reply with unexpected token: %s", token);
                exception(ERR_PROTOCOL);
            }
            const char* args[2] = {kind, token};
            p->default_handler(c, args, 2, p->client_data);
            return;
        }
        if (kind[0] == 'P') {
            if (found->progress != nullptr)
                found->progress(c, found->client_data);
            else
                skip_message(c);
            return;
        }
        // The entry is off the table; it goes whatever its handler does.
        LocPtr<ReplyHandlerInfo> rh(found);
        // With code 0 the handler reads the reply's body itself. For 'N' the message is already
        // consumed and the handler gets ERR_INV_COMMAND, so it must not read from the stream.
        int code = 0;
        if (kind[0] == 'N') {
            skip_message(c);
            code = ERR_INV_COMMAND;
        }
        // The handler is null when the sender gave none or when channel_closed cleared it. Only
        // 'R' is skipped here, because an 'N' message was skipped above and a second skip would
        // eat the following message.
        if (rh->handler == nullptr) {
            if (kind[0] == 'R')
                skip_message(c);
            trace(LOG_ALWAYS, "Ignoring reply with token: %s", token);
            return;
        }
        rh->handler(c, rh->client_data, code);
    });
    if (error == 0)
        return;
    trace(LOG_ALWAYS, "Exception handling reply %s: %d %s", token, error, errno_to_str(error));
    exception(error);
}

void handle_event(Channel* c, const char* kind) {
    char service[kFieldSize];
    char name[kFieldSize];
    read_field(c, service, sizeof(service));
    read_field(c, name, sizeof(name));
    trace(LOG_PROTOCOL, "Peer %s: Event: E %s %s ...", peer_of(c), service, name);
    Protocol* p = c->protocol;
    int error = trap_run([&] {
        // The built-in Hello handling applies only while this side waits for one, which includes
        // the time after a successful redirect. In other states a Locator Hello is looked up like
        // an ordinary event.
        if ((c->state == ChannelStateStarted || c->state == ChannelStateHelloSent) &&
            std::strcmp(service, kLocator) == 0 && std::strcmp(name, kHello) == 0) {
            read_hello_message(c);
        } else if (EventHandlerInfo* eh = find_event_handler(c, service, name)) {
            eh->handler(c, eh->client_data);
        } else if (p->default_handler != nullptr) {
            const char* args[3] = {kind, service, name};
            p->default_handler(c, args, 3, p->client_data);
        } else {
            // An unknown event is dropped without an answer: events carry no token to reply to.
            skip_message(c);
        }
    });
    if (error == 0)
        return;
    trace(LOG_ALWAYS, "Exception handling event %s.%s: %d %s", service, name, error, errno_to_str(error));
    exception(error);
}

// The level is read with saturation, so a run of digits cannot overflow, and
// stored within the range the sender's flow control works in.
void handle_flow_control(Channel* c) {
    InputStream* inp = &c->inp;
    bool negative = false;
    long level = 0;
    int ch = read_stream(inp);
    if (ch == '-') {
        negative = true;
        ch = read_stream(inp);
    }
    while (ch >= '0' && ch <= '9') {
        // Digits past the limit are read but not added. "250" builds up to 250 and is cut to 100
        // below; "1005" passes 100, reaches 1005 and is cut too. The value never exceeds 1009
        // here, and "-7" is stored as -7.
        if (level <= kMaxCongestionLevel)
            level = level * 10 + (ch - '0');
        ch = read_stream(inp);
    }
    // A number that runs straight into the end marker is accepted with a log line, since `ch` then
    // already holds the marker. Another stray character fails the test below.
    if (ch != 0)
        trace(LOG_ALWAYS, "Received F with no zero termination.");
    else
        ch = read_stream(inp);
    if (ch != MARKER_EOM)
        exception(ERR_PROTOCOL);
    if (level > kMaxCongestionLevel)
        level = kMaxCongestionLevel;
    c->congestion_level = static_cast<int>(negative ? -level : level);
}

// ---- Commands refused before they were written ----

// The caller of a refused command still writes its arguments and the
// end-of-message marker. On an open channel that has not seen the peer's
// Hello they would reach the peer as a message without a head, so the
// channel's output is swapped for one that drops everything up to and
// including the end-of-message marker, then the transport's is put back.
struct DiscardedOutput {
    // The address serves as the key that discard_restore and start_discarding search by.
    OutputStream* out;  // the channel's output while it discards
    OutputStream saved; // the transport's stream, put back at the marker
};

std::vector<DiscardedOutput> discarding;

void discard_write(OutputStream* out, int byte);

// Assigning the whole saved stream brings back the transport's buffer pointers and callbacks
// together. The marker that triggered this has been swallowed, so the next byte written is the
// first to reach the transport.
void discard_restore(OutputStream* out) {
    for (size_t i = 0; i < discarding.size(); i++) {
        if (discarding[i].out != out)
            continue;
        *out = discarding[i].saved;
        discarding.erase(discarding.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

void discard_write(OutputStream* out, int byte) {
    if (byte == MARKER_EOM || byte == MARKER_EOS)
        discard_restore(out);
}

void discard_block(OutputStream*, const char*, size_t) {}

// File data is read and dropped, so that the file position (or *offset)
// advances as the caller expects.
ssize_t discard_splice(OutputStream*, int fd, size_t size, int64_t* offset) {
    // Handles at most 1024 bytes a call and returns read_file_block's result, so the caller has to
    // loop as with a short write. With full reads, 5000 bytes take five calls, the last one for
    // 904.
    char buf[1024];
    if (size > sizeof(buf))
        size = sizeof(buf);
    return read_file_block(fd, buf, size, offset);
}

void start_discarding(Channel* c) {
    OutputStream* out = &c->out;
    // A second refusal before the marker keeps the first record. Saving again would store the
    // discarding stream as the transport's, and the marker would then restore the wrong one.
    if (out->write == discard_write)
        return;
    // A record left behind by a channel that was freed mid-command at this address.
    for (size_t i = 0; i < discarding.size(); i++) {
        if (discarding[i].out == out) {
            discarding.erase(discarding.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // The copy has to be taken before the fields below are overwritten. Null `cur` and `end` leave
    // no buffer to write into, so bytes go through `write`.
    discarding.push_back(DiscardedOutput{out, *out});
    out->cur = nullptr;
    out->end = nullptr;
    out->write = discard_write;
    out->write_block = discard_block;
    out->splice_block = discard_splice;
}

// The posted failure of a refused command; holds a channel reference.
void refused_command_event(void* arg) {
    // The entry was never put in the reply table, so this event is its only owner and frees it on
    // return.
    LocPtr<ReplyHandlerInfo> rh(static_cast<ReplyHandlerInfo*>(arg));
    Channel* c = rh->c;
    int error = 0;
    // Errors are only logged here: the handler runs from a posted event, not from the reading of a
    // message, so there is no message to fail.
    if (rh->handler != nullptr)
        error = trap_run([&] { rh->handler(c, rh->client_data, ERR_CHANNEL_CLOSED); });
    if (error != 0)
        trace(LOG_ALWAYS, "Exception handling reply %lu: %d %s", rh->tokenid, error, errno_to_str(error));
    // Pairs with the channel_lock taken when the event was posted, and comes last because the
    // handler and its log line still use the channel or the entry.
    channel_unlock(c);
}

// ---- Redirect ----

void redirect_done(Channel* c, void* client_data, int error) {
    LocPtr<sendRedirectInfo> info(static_cast<sendRedirectInfo*>(client_data));
    int raised = 0;
    if (error == 0) {
        // Trapped so that the state is settled and the caller's handler runs even when the reply
        // is malformed. A parse error takes precedence over the error number read from the reply.
        raised = trap_run([&] {
            error = read_errno(&c->inp);
            json_test_char(&c->inp, MARKER_EOM);
        });
        if (raised != 0)
            error = raised;
    }
    // A failed redirect returns the channel to normal use. On success the channel now leads to
    // another peer, so it waits for a new Hello, and close listeners run to drop what belonged to
    // the old peer. If the state changed in the meantime, it is left alone.
    if (c->state == ChannelStateRedirectSent) {
        if (error != 0) {
            c->state = ChannelStateConnected;
        } else {
            c->state = ChannelStateHelloSent;
            notify_channel_closed(c);
        }
    }
    if (info->handler != nullptr)
        info->handler(c, info->client_data, error);
    // A malformed reply still closes the channel, after the caller learnt of it.
    if (raised != 0)
        exception(raised);
}

ReplyHandlerInfo* send_redirect_head(Channel* c, ReplyHandlerCB handler, void* client_data) {
    VYR_ASSERT(c->state == ChannelStateConnected);
    // `info` passes to redirect_done, which frees it. The returned entry is that of redirect_done,
    // not of the caller's handler.
    sendRedirectInfo* info = alloc_record<sendRedirectInfo>();
    info->handler = handler;
    info->client_data = client_data;
    return protocol_send_command(c, kLocator, kRedirect, redirect_done, info);
}

void send_redirect_tail(Channel* c) {
    // The head, one JSON argument and this tail must be written in that order. The state test
    // leaves a channel that was not connected as it is.
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
    if (c->state == ChannelStateConnected)
        c->state = ChannelStateRedirectSent;
}

// ---- Channel close ----

void channel_closed(Channel* c) {
    // Registered as a close listener, so it runs both on a real disconnect and after a successful
    // redirect; the state read below tells the two apart.
    VYR_ASSERT(is_dispatch_thread());

    for (unsigned i = 0; i < kEventHashSize; i++) {
        EventHandlerInfo** link = &event_handlers[i];
        while (*link != nullptr) {
            EventHandlerInfo* eh = *link;
            if (eh->c != c) {
                link = &eh->next;
                continue;
            }
            *link = eh->next;
            loc_free(eh);
        }
    }
    free_services(c);

    // Handlers may send further commands, so the table is walked first.
    std::vector<ReplyHandlerInfo*> pending;
    for (unsigned i = 0; i < kReplyHashSize; i++) {
        for (ReplyHandlerInfo* rh = reply_handlers[i]; rh != nullptr; rh = rh->next) {
            if (rh->c == c)
                pending.push_back(rh);
        }
    }
    // Read once before the handlers run, so that all entries are treated alike even if a handler
    // changes the channel's state.
    bool disconnected = c->state == ChannelStateDisconnected;
    for (ReplyHandlerInfo* rh : pending) {
        // Copied out first because the entry is freed or cleared before its handler is called.
        ReplyHandlerCB handler = rh->handler;
        void* client_data = rh->client_data;
        unsigned long tokenid = rh->tokenid;
        if (disconnected) {
            unlink_reply_handler(rh);
            loc_free(rh);
        } else {
            // The real reply may still come on the redirected channel: it is
            // matched by its token and ignored.
            rh->handler = nullptr;
            rh->progress = nullptr;
            rh->client_data = nullptr;
        }
        if (handler == nullptr)
            continue;
        // Each handler is trapped separately, so one that fails does not keep the remaining
        // commands from learning that the channel closed.
        int error = trap_run([&] { handler(c, client_data, ERR_CHANNEL_CLOSED); });
        if (error != 0)
            trace(LOG_ALWAYS, "Exception handling reply %lu: %d %s", tokenid, error, errno_to_str(error));
    }

    free_peer_services(c);
}

void ini_protocol() {
    // Both protocol_alloc and get_agent_id come through here, in either order; the flag keeps the
    // agent ID stable and the close listener registered once.
    if (protocol_started)
        return;
    protocol_started = true;
    strlcpy(agent_id, create_uuid(), sizeof(agent_id));
    add_channel_close_listener(channel_closed);
}

} // namespace

void protocol_channel_closed(Channel* c) { channel_closed(c); }

void handle_protocol_message(Channel* c) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(c->protocol != nullptr);
    char kind[kKindSize];
    read_field(c, kind, sizeof(kind));
    // Refuses an empty kind as well as a longer one. The buffer holds more than one letter so that
    // a longer kind is noticed and shows up in the log.
    if (std::strlen(kind) != 1) {
        trace(LOG_ALWAYS, "Invalid VYR message: %s ...", kind);
        exception(ERR_PROTOCOL);
    }
    switch (kind[0]) {
    case 'C':
        handle_command(c, kind);
        return;
    case 'R':
    case 'P':
    case 'N':
        handle_reply(c, kind);
        return;
    case 'E':
        handle_event(c, kind);
        return;
    case 'F':
        handle_flow_control(c);
        return;
    default:
        break;
    }
    Protocol* p = c->protocol;
    if (p->default_handler == nullptr) {
        trace(LOG_ALWAYS, "Invalid VYR message: %s ...", kind);
        exception(ERR_PROTOCOL);
    }
    // Only the kind has been read, so the default handler finds the rest of the message, its
    // marker included, still in the stream.
    const char* args[1] = {kind};
    p->default_handler(c, args, 1, p->client_data);
}

ServiceInfo* protocol_get_service(void* owner, const char* name) {
    VYR_ASSERT(std::strcmp(name, kZeroCopy) != 0);
    // A service comes into being on first use and is reused after that. Registering a command
    // handler is thus enough to get its service announced, provided it happens before
    // send_hello_message runs for the channel.
    for (ServiceInfo* s = services; s != nullptr; s = s->next) {
        if (s->owner == owner && std::strcmp(s->name, name) == 0)
            return s;
    }
    ServiceInfo* s = alloc_record<ServiceInfo>();
    s->owner = owner;
    s->name = loc_strdup(name);
    s->next = services;
    services = s;
    return s;
}

void add_command_handler(Protocol* p, const char* service, const char* name, ProtocolCommandHandler handler) {
    add_command_handler2(p, service, name, command_handler_old, reinterpret_cast<void*>(handler));
}

void add_command_handler2(Protocol* p, const char* service, const char* name, ProtocolCommandHandler2 handler,
                          void* client_data) {
    MessageHandlerInfo* mh = alloc_record<MessageHandlerInfo>();
    mh->p = p;
    mh->service = protocol_get_service(p, service);
    mh->name = name;
    mh->handler = handler;
    mh->client_data = client_data;
    MessageHandlerInfo** bucket = &message_handlers[name_hash(p, service, name, kMessageHashSize)];
    mh->next = *bucket;
    *bucket = mh;
}

void add_event_handler(Channel* c, const char* service, const char* name, ProtocolEventHandler handler) {
    add_event_handler2(c, service, name, event_handler_old, reinterpret_cast<void*>(handler));
}

void add_event_handler2(Channel* c, const char* service, const char* name, ProtocolEventHandler2 handler,
                        void* client_data) {
    EventHandlerInfo* eh = alloc_record<EventHandlerInfo>();
    eh->c = c;
    eh->service = protocol_get_service(c, service);
    eh->name = name;
    eh->handler = handler;
    eh->client_data = client_data;
    EventHandlerInfo** bucket = &event_handlers[name_hash(c, service, name, kEventHashSize)];
    eh->next = *bucket;
    *bucket = eh;
}

void set_default_message_handler(Protocol* p, ProtocolMessageHandler handler) {
    // Null must not be wrapped in the adapter: the dispatch code tests `default_handler` for null
    // to choose its fallback, and would call the adapter with no function behind it.
    if (handler == nullptr) {
        set_default_message_handler2(p, nullptr, nullptr);
        return;
    }
    set_default_message_handler2(p, message_handler_old, reinterpret_cast<void*>(handler));
}

void set_default_message_handler2(Protocol* p, ProtocolMessageHandler2 handler, void* client_data) {
    p->default_handler = handler;
    p->client_data = client_data;
}

ReplyHandlerInfo* protocol_send_command(Channel* c, const char* service, const char* name, ReplyHandlerCB handler,
                                        void* client_data) {
    return protocol_send_command_with_progress(c, service, name, handler, nullptr, client_data);
}

ReplyHandlerInfo* protocol_send_command_with_progress(Channel* c, const char* service, const char* name,
                                                      ReplyHandlerCB handler, ProgressHandlerCB progress,
                                                      void* client_data) {
    ReplyHandlerInfo* rh = alloc_record<ReplyHandlerInfo>();
    rh->c = c;
    rh->handler = handler;
    rh->progress = progress;
    rh->client_data = client_data;

    // No service list means that no Hello has been read. The failure is posted rather than
    // reported at once, so the caller has the returned entry before its handler runs, and the lock
    // keeps the channel alive until then.
    if (is_channel_closed(c) || c->peer_service_list == nullptr) {
        channel_lock(c);
        post_event(refused_command_event, rh);
        start_discarding(c);
        return rh;
    }

    Protocol* p = c->protocol;
    // The counter belongs to the protocol and is shared by its channels. The loop passes over a
    // number still pending on this channel, which can come up once the counter has wrapped around.
    do {
        rh->tokenid = p->tokenid++;
    } while (is_token_pending(c, rh->tokenid));

    char token[32];
    std::snprintf(token, sizeof(token), "%lu", rh->tokenid);
    // Only the head is written here. The caller adds the arguments, each ended by a zero, and then
    // MARKER_EOM.
    write_stringz(&c->out, "C");
    write_stringz(&c->out, token);
    write_stringz(&c->out, service);
    write_stringz(&c->out, name);

    ReplyHandlerInfo** bucket = &reply_handlers[reply_hash(c, rh->tokenid)];
    rh->next = *bucket;
    *bucket = rh;
    return rh;
}

int protocol_cancel_command(ReplyHandlerInfo*) { return 0; }

ReplyHandlerInfo* send_redirect_command_by_id(Channel* c, const char* peer_id, ReplyHandlerCB handler,
                                              void* client_data) {
    ReplyHandlerInfo* rh = send_redirect_head(c, handler, client_data);
    json_write_string(&c->out, peer_id);
    send_redirect_tail(c);
    return rh;
}

ReplyHandlerInfo* send_redirect_command_by_props(Channel* c, const PeerServer* ps, ReplyHandlerCB handler,
                                                 void* client_data) {
    ReplyHandlerInfo* rh = send_redirect_head(c, handler, client_data);
    write_stream(&c->out, '{');
    // Writes one JSON object of texts in list order, such as {"Host":"a","Port":"80"}; a peer
    // without properties gives {}.
    for (unsigned i = 0; i < ps->ind; i++) {
        if (i > 0)
            write_stream(&c->out, ',');
        json_write_string(&c->out, ps->list[i].name);
        write_stream(&c->out, ':');
        json_write_string(&c->out, ps->list[i].value);
    }
    write_stream(&c->out, '}');
    send_redirect_tail(c);
    return rh;
}

void send_hello_message(Channel* c) {
    VYR_ASSERT(c->state == ChannelStateStarted || c->state == ChannelStateHelloReceived);
    if (c->state != ChannelStateStarted && c->state != ChannelStateHelloReceived)
        return;
    OutputStream* out = &c->out;
    protocol_begin_event(out, kLocator, kHello);
    write_stream(out, '[');
    // Counts the names written, so the comma is right with or without ZeroCopy. With it, and with
    // services A and then B registered, the array reads ["ZeroCopy","B","A"].
    int cnt = 0;
    if (!c->disable_zero_copy) {
        json_write_string(out, kZeroCopy);
        cnt++;
    }
    for (ServiceInfo* s = services; s != nullptr; s = s->next) {
        // Services owned by channels belong to event listeners, so they are passed over; only
        // those of this channel's protocol are announced.
        if (s->owner != c->protocol)
            continue;
        if (cnt++ > 0)
            write_stream(out, ',');
        json_write_string(out, s->name);
    }
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_event(out);
    // Mirrors read_hello_message: if the peer's Hello has not come yet, reading it will complete
    // the connection; otherwise it is completed here.
    if (c->state == ChannelStateStarted) {
        c->state = ChannelStateHelloSent;
        return;
    }
    c->state = ChannelStateConnected;
    connection_completed(c);
}

Protocol* protocol_alloc() {
    VYR_ASSERT(is_dispatch_thread());
    ini_protocol();
    Protocol* p = alloc_record<Protocol>();
    p->id = protocol_cnt++;
    // The first reference belongs to the caller, who gives it back through protocol_release.
    p->lock_cnt = 1;
    p->tokenid = 1;
    return p;
}

void protocol_reference(Protocol* p) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(p->lock_cnt > 0);
    p->lock_cnt++;
}

void protocol_release(Protocol* p) {
    VYR_ASSERT(is_dispatch_thread());
    VYR_ASSERT(p->lock_cnt > 0);
    if (--p->lock_cnt > 0)
        return;
    // Runs for the last reference only. Handlers go before services because their entries point to
    // the service records, and both go before the protocol whose address identifies them.
    for (unsigned i = 0; i < kMessageHashSize; i++) {
        MessageHandlerInfo** link = &message_handlers[i];
        while (*link != nullptr) {
            MessageHandlerInfo* mh = *link;
            if (mh->p != p) {
                link = &mh->next;
                continue;
            }
            *link = mh->next;
            loc_free(mh);
        }
    }
    free_services(p);
    loc_free(p);
}

const char* get_agent_id() {
    ini_protocol();
    return agent_id;
}

const char* get_service_manager_id(Protocol* p) {
    // The buffer is shared by all calls, so the text holds only until the next one. The first
    // protocol's ID is the agent ID followed by "-0".
    static char buf[256];
    std::snprintf(buf, sizeof(buf), "%s-%d", get_agent_id(), p->id);
    return buf;
}

void protocol_begin_reply(OutputStream* out, const char* token, ReplyKind kind) {
    // The enum's value is itself the letter sent, so the cast yields the message's kind field.
    const char head[2] = {static_cast<char>(kind), 0};
    write_stringz(out, head);
    write_stringz(out, token);
}

void protocol_begin_reply(OutputStream* out, const char* token, int error) {
    // The message stays open after the error, so the caller can add results before
    // protocol_end_reply.
    protocol_begin_reply(out, token, ReplyKind::Result);
    write_errno(out, error);
}

void protocol_end_reply(OutputStream* out) { write_stream(out, MARKER_EOM); }

void protocol_send_reply(OutputStream* out, const char* token, int error) {
    protocol_begin_reply(out, token, error);
    protocol_end_reply(out);
}

void protocol_begin_event(OutputStream* out, const char* service, const char* name) {
    // As with a command, the caller writes the arguments after this head; an event has no token
    // between the kind and the service.
    write_stringz(out, "E");
    write_stringz(out, service);
    write_stringz(out, name);
}

void protocol_end_event(OutputStream* out) { write_stream(out, MARKER_EOM); }
