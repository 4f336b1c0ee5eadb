// GDB packets: the byte stream of a connection assembled into packets
// (escapes, acknowledgements, no-ack mode, resends, the interrupt byte),
// dispatch on a packet's first byte, replies with escapes and checksums, the
// argument parsers, and the packets that need nothing beyond them: '!', 'A',
// 'D', 'H', 'T', 'm', 'M' and 'Q'.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/errors.h"
#include "framework/trace.h"
#include "linux/context_linux.h"
#include "main/gdb_rsp_internal.h"
#include "services/runctrl.h"

namespace {

const char hex_digits[] = "0123456789abcdef";

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// One blocking send of the whole buffer; a send cut short (the timeout hit
// after part of it went) counts as a failure, with errno ETIMEDOUT.
long send_all_once(int sock, const char* data, size_t size) {
    ssize_t n;
    do {
        n = send(sock, data, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) < size) {
        errno = ETIMEDOUT;
        return -1;
    }
    return static_cast<long>(n);
}

void reply_text(GdbClient* c, const char* text) { add_res_str(c, text); }

// ---- packets of this file ----

void handle_D(GdbClient* c, GdbCursor cur) {
    if (cur.peek() != ';') {
        reply_text(c, "E01");
        return;
    }
    cur.p++;
    GdbProcess* p = gdb_find_process(c, get_cmd_uint(cur));
    if (p == nullptr) {
        reply_text(c, "E01");
        return;
    }
    if (p->number == c->selected_process) {
        c->selected_process = 0;
        c->selected_thread = 0;
    }
    if (p->attached) {
        // What this client stopped runs on once it is let go.
        if (c->all_stopped)
            gdb_resume_unheld(c, p);
        gdb_unattach_process(p);
    }
    reply_text(c, "OK");
}

void handle_H(GdbClient* c, GdbCursor cur) {
    if (cur.at_end()) {
        reply_text(c, "OK");
        return;
    }
    const char op = *cur.p++;
    int pid = 0;
    int tid = 0;
    get_cmd_ptid(c, cur, &pid, &tid);
    // A thread for 'c' selects nothing that any packet here reads.
    if (op != 'c') {
        c->selected_process = static_cast<unsigned>(pid);
        c->selected_thread = static_cast<unsigned>(tid);
    }
    reply_text(c, "OK");
}

void handle_T(GdbClient* c, GdbCursor cur) {
    int pid = 0;
    int tid = 0;
    get_cmd_ptid(c, cur, &pid, &tid);
    GdbThread* t = gdb_find_thread(gdb_find_process(c, static_cast<unsigned>(pid)), static_cast<unsigned>(tid));
    reply_text(c, t != nullptr ? "OK" : "E01");
}

// Address, and a length after ','; a missing ',' gives the length 0.
void read_addr_len(GdbCursor& cur, uint64_t* addr, uint32_t* len) {
    *addr = gdb_get_hex(cur, 16);
    *len = 0;
    if (cur.peek() == ',') {
        cur.p++;
        *len = get_cmd_uint(cur);
    }
}

void handle_m(GdbClient* c, GdbCursor cur) {
    uint64_t addr = 0;
    uint32_t len = 0;
    read_addr_len(cur, &addr, &len);
    GdbThread* t = gdb_selected_thread(c);
    if (t == nullptr) {
        reply_text(c, "E01");
        return;
    }
    // A short reply is legal: GDB asks again for the rest.
    if (len > kGdbMaxMemoryRequest)
        len = kGdbMaxMemoryRequest;
    std::vector<uint8_t> buf(len);
    if (context_read_mem(t->ctx.get(), addr, buf.data(), len) < 0) {
        reply_text(c, "E01");
        return;
    }
    for (uint8_t b : buf) add_res_hex8(c, b);
}

void handle_M(GdbClient* c, GdbCursor cur) {
    uint64_t addr = 0;
    uint32_t len = 0;
    read_addr_len(cur, &addr, &len);
    GdbThread* t = gdb_selected_thread(c);
    if (t == nullptr || len > kGdbMaxMemoryRequest) {
        reply_text(c, "E01");
        return;
    }
    std::vector<uint8_t> buf(len, 0);
    if (cur.peek() == ':') {
        cur.p++;
        for (uint32_t i = 0; i < len; i++) buf[i] = gdb_get_hex_byte(cur);
    }
    reply_text(c, context_write_mem(t->ctx.get(), addr, buf.data(), len) < 0 ? "E01" : "OK");
}

void handle_Q(GdbClient* c, GdbCursor cur) {
    if (get_cmd_word(cur) != "StartNoAckMode")
        return;
    c->no_ack = true;
    reply_text(c, "OK");
}

// Cuts the reply (the '$', a marker byte, the data) to the window that
// qXfer set. In 64 bits: offset and length come from the peer, and their sum
// must not wrap.
void apply_reply_window(GdbClient* c) {
    const uint64_t total = c->reply.size();
    const uint64_t o = c->window_offset;
    const uint64_t n = c->window_length;
    if (total < 2 || (o == 0 && (n == 0 || n + 2 >= total)))
        return;
    if (o == 0) {
        c->reply[1] = 'm';
        c->reply.resize(static_cast<size_t>(2 + n));
    } else if (o + 2 >= total) {
        c->reply.resize(2);
    } else if (o + 2 + n <= total) {
        c->reply[1] = 'm';
        c->reply.erase(2, static_cast<size_t>(o));
        c->reply.resize(static_cast<size_t>(2 + n));
    } else {
        c->reply.erase(2, static_cast<size_t>(o));
    }
}

// Appends the payload of the reply to a complete packet; a negative result
// ends the connection.
int dispatch(GdbClient* c) {
    GdbCursor cur{c->packet.data() + 2, c->packet.data() + c->hash_pos};
    switch (c->packet[1]) {
    case '?':
        handle_stop_query(c);
        break;
    case 'g':
        return handle_g_command(c);
    case 'p':
        return handle_p_command(c, cur);
    case 'P':
        return handle_P_command(c, cur);
    case 'q':
        return handle_q_command(c, cur);
    case '!':
        reply_text(c, "OK");
        break;
    case 'A':
        reply_text(c, "E01");
        break;
    case 'D':
        handle_D(c, cur);
        break;
    case 'H':
        handle_H(c, cur);
        break;
    case 'M':
        handle_M(c, cur);
        break;
    case 'Q':
        handle_Q(c, cur);
        break;
    case 'T':
        handle_T(c, cur);
        break;
    case 'm':
        handle_m(c, cur);
        break;
    case 'v':
        handle_v_command(c, cur);
        break;
    case 'Z':
        return handle_Z_command(c, cur);
    case 'z':
        handle_z_command(c, cur);
        break;
    default:
        // Not supported: the empty reply.
        break;
    }
    return 0;
}

// A complete packet; false when the connection ended.
bool handle_packet(GdbClient* c) {
    if (!c->no_ack && send_all_once(c->sock, "+", 1) < 0) {
        gdb_terminate_client(c);
        return false;
    }
    c->waiting = false;
    c->reply_held = false;
    if (!c->all_stopped)
        gdb_hold_all(c);
    c->reply.clear();
    c->window_offset = 0;
    c->window_length = 0;
    c->reply.push_back('$');
    if (c->hash_pos > 1 && dispatch(c) < 0) {
        gdb_terminate_client(c);
        return false;
    }
    if (!((c->waiting || c->reply_held) && c->reply.size() == 1)) {
        c->waiting = false;
        apply_reply_window(c);
        if (send_res(c) < 0) {
            gdb_terminate_client(c);
            return false;
        }
    }
    c->packet.clear();
    c->hash_pos = 0;
    c->escape_pending = false;
    return true;
}

// Stores one byte of a packet; false when the connection ended.
bool store_byte(GdbClient* c, char ch) {
    if (c->escape_pending) {
        c->escape_pending = false;
        ch = static_cast<char>(ch ^ 0x20);
    }
    if (c->packet.size() >= kGdbMaxPacketSize) {
        errno = ERR_BUFFER_OVERFLOW;
        gdb_terminate_client(c);
        return false;
    }
    if (c->packet.capacity() == 0)
        c->packet.reserve(256);
    c->packet.push_back(ch);
    if (c->hash_pos != 0 && c->packet.size() == c->hash_pos + 3)
        return handle_packet(c);
    return true;
}

// One received byte; false when the connection ended.
bool handle_byte(GdbClient* c, char ch) {
    if (c->packet.empty()) {
        switch (ch) {
        case '$':
            return store_byte(c, ch);
        case '-':
            if (!c->no_ack && !c->reply.empty() && send_all_once(c->sock, c->reply.data(), c->reply.size()) < 0) {
                gdb_terminate_client(c);
                return false;
            }
            return true;
        case 0x03:
            gdb_suspend_all(c);
            return true;
        default:
            return true;
        }
    }
    if (ch == '}' && !c->escape_pending) {
        c->escape_pending = true;
        return true;
    }
    if (ch == '#')
        c->hash_pos = c->packet.size();
    return store_byte(c, ch);
}

} // namespace

void gdb_recv_done(void* arg) {
    AsyncReqInfo* req = static_cast<AsyncReqInfo*>(arg);
    GdbClient* c = static_cast<GdbClient*>(req->client_data);
    // The reference taken for this receive is dropped last: closing the
    // client below must not free the record under this function.
    if (c->closed) {
        client_connection_unlock(&c->conn.cc);
        return;
    }
    if (req->error != 0) {
        trace(LOG_ALWAYS, "GDB Server connection closed: %s", errno_to_str(req->error));
        gdb_close_client(c);
    } else if (req->u.sio.rval == 0) {
        gdb_close_client(c);
    } else {
        const size_t n = static_cast<size_t>(req->u.sio.rval);
        bool open = true;
        for (size_t i = 0; i < n && open; i++) open = handle_byte(c, c->recv_buf[i]) && !c->closed;
        if (open) {
            req->u.sio.rval = 0;
            gdb_post_recv(c);
        }
    }
    client_connection_unlock(&c->conn.cc);
}

// ---- reply writers ----

void add_res_ch(GdbClient* c, char ch) {
    if (c->reply.capacity() == 0)
        c->reply.reserve(4096);
    if (ch == '#' || ch == '$' || ch == '*' || ch == '}') {
        c->reply.push_back('}');
        ch = static_cast<char>(ch ^ 0x20);
    }
    c->reply.push_back(ch);
}

void add_res_str(GdbClient* c, const char* text) {
    while (*text != '\0') add_res_ch(c, *text++);
}

void add_res_hex(GdbClient* c, uint64_t n) {
    char buf[16];
    int len = 0;
    do {
        buf[len++] = hex_digits[n & 0xf];
        n >>= 4;
    } while (n != 0);
    while (len > 0) add_res_ch(c, buf[--len]);
}

void add_res_hex8(GdbClient* c, unsigned byte) {
    add_res_ch(c, hex_digits[(byte >> 4) & 0xf]);
    add_res_ch(c, hex_digits[byte & 0xf]);
}

long send_res(GdbClient* c) {
    unsigned sum = 0;
    for (size_t i = 1; i < c->reply.size(); i++) sum += static_cast<unsigned char>(c->reply[i]);
    c->reply.push_back('#');
    add_res_hex8(c, sum & 0xff);
    return send_all_once(c->sock, c->reply.data(), c->reply.size());
}

// ---- argument parsers ----

uint64_t gdb_get_hex(GdbCursor& cur, int max_digits) {
    uint64_t n = 0;
    for (int i = 0; i < max_digits && !cur.at_end(); i++) {
        const int v = hex_value(*cur.p);
        if (v < 0)
            break;
        n = n << 4 | static_cast<uint64_t>(v);
        cur.p++;
    }
    return n;
}

uint32_t get_cmd_uint(GdbCursor& cur) {
    uint32_t n = 0;
    while (!cur.at_end()) {
        const int v = hex_value(*cur.p);
        if (v < 0)
            break;
        n = n << 4 | static_cast<uint32_t>(v);
        cur.p++;
    }
    return n;
}

uint8_t gdb_get_hex_byte(GdbCursor& cur) {
    if (cur.at_end())
        return 0;
    const int hi = hex_value(*cur.p);
    if (hi < 0)
        return 0;
    cur.p++;
    const int lo = cur.at_end() ? -1 : hex_value(*cur.p);
    if (lo < 0)
        return static_cast<uint8_t>(hi);
    cur.p++;
    return static_cast<uint8_t>(hi << 4 | lo);
}

std::string_view get_cmd_word(GdbCursor& cur) {
    const char* start = cur.p;
    while (!cur.at_end() && *cur.p != ':' && *cur.p != ';' && *cur.p != ',') cur.p++;
    return std::string_view(start, static_cast<size_t>(cur.p - start));
}

void get_cmd_ptid(GdbClient* c, GdbCursor& cur, int* pid, int* tid) {
    bool all = false;
    bool thread_all = false;
    int p = 0;
    if (cur.peek() == 'p') {
        cur.p++;
        if (cur.peek() == '-')
            all = true;
        else
            p = static_cast<int>(get_cmd_uint(cur));
    }
    if (cur.peek() == '.')
        cur.p++;
    if (cur.peek() == '-') {
        thread_all = true;
        cur.p++;
    }
    int t = static_cast<int>(get_cmd_uint(cur));
    if (all) {
        *pid = -1;
        *tid = -1;
        return;
    }
    if (p == 0) {
        for (auto& proc : c->processes) {
            if (proc->attached) {
                p = static_cast<int>(proc->number);
                break;
            }
        }
    }
    if (p == -1 || thread_all) {
        t = -1;
    } else if (t == 0) {
        GdbProcess* proc = gdb_find_process(c, static_cast<unsigned>(p));
        if (proc != nullptr && !proc->threads.empty())
            t = static_cast<int>(proc->threads.front()->number);
    }
    *pid = p;
    *tid = t;
}
