// What the files of the GDB server share: the records of servers, clients,
// processes and threads, holding and closing, the reply writers and the
// argument parsers of packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asyncreq.h"
#include "framework/channel.h"
#include "services/context.h"

struct GdbServer;
struct GdbClient;
struct GdbProcess;
struct RegisterDefinition;
struct Breakpoint;

// Bytes of one receive.
inline constexpr size_t kGdbRecvBufferSize = 4096;
// A packet longer than this ends its connection: the buffer would otherwise
// grow with whatever a peer sends.
inline constexpr size_t kGdbMaxPacketSize = 1 << 20;
// Longest `m` answered and longest `M` accepted, in target bytes.
inline constexpr uint32_t kGdbMaxMemoryRequest = 64 * 1024;

// One accepted `Z` packet: a breakpoint or watchpoint of one process.
struct GdbBreakpoint {
    uint32_t type = 0; // 0 software, 1 hardware, 2 write, 3 read, 4 access watchpoint
    uint32_t kind = 0; // as the packet gave it
    uint64_t address = 0;
    GdbProcess* process = nullptr;    // owner
    Breakpoint* eventpoint = nullptr; // planted for it, or null
};

// A copy of the breakpoint a thread hit: what the stop reply needs.
struct GdbHit {
    uint32_t type;
    uint64_t address;
};

// A thread shown to one client.
struct GdbThread {
    GdbProcess* process = nullptr; // owner
    unsigned number = 0;           // 1, 2, ... within the process, never reused
    ContextRef ctx;                // the thread context
    bool locked = false;           // holds one run_ctrl_ctx_lock on ctx
    // Register lookup by name: open addressing, a power of 4 in size, empty
    // until the first lookup by name.
    std::vector<RegisterDefinition*> reg_table;
    uint32_t reg_mask = 0;
    std::vector<GdbHit> hits;    // eventpoints hit since the thread was last released
    bool step_requested = false; // the last vCont stepped it (s, S or r)
    // The client let it run or found it running: when the client lets go of
    // it (D, closing) it runs on. A thread that was already suspended by
    // someone else when the client took it stays suspended.
    bool resume_on_release = false;
};

// A process shown to one client.
struct GdbProcess {
    GdbClient* client = nullptr;                             // owner
    unsigned number = 0;                                     // 1, 2, ... within the client, never reused
    ContextRef ctx;                                          // the process group context of its threads
    std::vector<std::unique_ptr<GdbThread>> threads;         // in creation order
    unsigned thread_counter = 0;                             // threads created so far
    bool attached = false;                                   // its threads are known to the client
    std::vector<std::unique_ptr<GdbBreakpoint>> breakpoints; // from Z packets, in creation order
};

// The client connection as the framework's connection list sees it; the
// first member, so that the framework's pointer leads back to the client.
struct GdbConnection {
    ClientConnection cc;
    GdbClient* client;
};

// One accepted connection.
struct GdbClient {
    GdbServer* server = nullptr; // owner
    GdbConnection conn{};        // its references: the connection itself, a pending receive, a pending start
    int sock = -1;               // the connection; closed when the record goes
    AsyncReqInfo recv_req{};     // receive into recv_buf
    char recv_buf[kGdbRecvBufferSize];
    std::string packet;          // the packet being assembled, '$' to checksum, escapes undone
    size_t hash_pos = 0;         // index of the '#' in `packet`, 0 while none was seen
    bool escape_pending = false; // the last byte was an unconsumed '}'
    std::string reply;           // the reply being built or last sent ('-' resends it)
    uint32_t window_offset = 0;  // reply window of qXfer
    uint32_t window_length = 0;
    int start_retries = 0; // runs of start_client so far
    unsigned process_counter = 0;
    unsigned selected_process = 0; // what g, p, P, m, M, ?, qC and the stop reply refer to
    unsigned selected_thread = 0;
    bool no_ack = false;       // QStartNoAckMode was accepted
    bool multiprocess = false; // features GDB offered in qSupported
    bool swbreak = false;
    bool hwbreak = false;
    bool all_stopped = false; // every thread is held and was asked to suspend
    bool waiting = false;     // a stop reply is owed
    bool closed = false;
    // A reply that waits for something other than a stop (the planting of a
    // Z): not sent by the packet exchange; its number tells the late sender
    // whether a later packet has superseded it.
    bool reply_held = false;
    unsigned held_reply_seq = 0;
    std::vector<std::unique_ptr<GdbProcess>> processes; // in creation order
};

// One listening port.
struct GdbServer {
    std::string port;                // port text of the option, at most 31 characters
    std::string isa;                 // ISA name of the option, at most 31 characters
    std::vector<GdbClient*> clients; // in accept order
    AsyncReqInfo accept_req{};       // accept on `sock`
    int sock = -1;                   // listening socket, -1 once terminated
    bool terminated = false;
};

// A cursor over the payload of the current packet; `end` is the '#'.
struct GdbCursor {
    const char* p;
    const char* end;
    bool at_end() const { return p >= end; }
    char peek() const { return p < end ? *p : '\0'; }
};

// Instruction-set families of servers and processes.
enum class IsaFamily { None, I386, X86_64, Arm, AArch64, Ppc, Ppc64, MicroBlaze };

// ---- clients, processes and threads (gdb_rsp.cpp) ----

// Every server in creation order; a terminated one stays while it has clients.
extern std::vector<GdbServer*> link_a2s;

// The family of a server's ISA name, None for a name outside the table.
IsaFamily gdb_server_isa_family(const char* isa);
// The name of a context for the log and the replies: its name, else its ID.
const char* gdb_ctx_name(const Context* ctx);
// Whether every thread of every process of the client is intercepted.
bool gdb_all_intercepted(GdbClient* c);

// Hold: run_ctrl_ctx_lock and a suspend request (a failure is logged); the
// thread is marked locked either way. Release drops the lock.
void gdb_hold_thread(GdbThread* t);
void gdb_release_thread(GdbThread* t);
// Holds every thread of every process of the client and sets all_stopped.
void gdb_hold_all(GdbClient* c);
// Asks every thread of the client to stop, logging failures.
void gdb_suspend_all(GdbClient* c);
// Removes every thread of an attached process (released first while the
// client holds all) and marks it unattached.
void gdb_unattach_process(GdbProcess* p);
// The process or thread by number, or null.
GdbProcess* gdb_find_process(GdbClient* c, unsigned number);
GdbThread* gdb_find_thread(GdbProcess* p, unsigned number);
// Marks an unattached process attached and adds a thread for each of its
// live threads (held at once while the client holds all).
void gdb_attach_process(GdbClient* c, GdbProcess* p);
// Resumes threads the client stopped and that no other GDB client holds:
// the program of a detached or closed client runs on.
void gdb_resume_unheld(GdbClient* c, GdbProcess* only);
// Destroys the eventpoints of a process's breakpoints and frees them.
void gdb_free_breakpoints(GdbProcess* p);
// The thread of the client's selected numbers, or null.
GdbThread* gdb_selected_thread(GdbClient* c);
// Ends a connection: releases what the client holds, shuts the socket down
// and leaves the connection list. The record goes when its last reference
// (a receive still under way) is dropped. Nothing happens for a closed client.
void gdb_close_client(GdbClient* c);
// Logs "GDB Server connection terminated: %s" with errno's text and closes.
void gdb_terminate_client(GdbClient* c);
// Posts the client's receive request, holding a reference for it.
void gdb_post_recv(GdbClient* c);

// ---- registers (gdb_rsp_regs.cpp) ----

// The description text of the server's ISA name; null with errno
// ("Unsupported ISA %s") for a name outside the table.
const char* get_regs(const char* isa);
// 0, or -1 when the server has no description (the connection ends).
int handle_g_command(GdbClient* c);
int handle_p_command(GdbClient* c, GdbCursor cur);
int handle_P_command(GdbClient* c, GdbCursor cur);
// The registers listener's operation: every thread's lookup table goes.
void event_register_definitions_changed(void* client_data);

// ---- queries (gdb_rsp_query.cpp) ----

// 0, or -1 when the description or a memory map is missing.
int handle_q_command(GdbClient* c, GdbCursor cur);

// ---- stop replies (gdb_rsp_run.cpp) ----

// The stop reply of the selected thread ("W00" without one).
void add_res_stop_reason(GdbClient* c);
// '?': the stop reply at once, or owed until the thread is intercepted.
void handle_stop_query(GdbClient* c);
// The run-control listener's operation: owed replies go out.
void event_context_intercepted(Context* ctx, void* client_data);
// A process of a waiting client exits: its exit reply, once all are intercepted.
void gdb_process_exit_reply(GdbClient* c, GdbProcess* p);
// 'v' packets: vAttach, vCont?, vCont; every other word gets the empty reply.
void handle_v_command(GdbClient* c, GdbCursor cur);
// 'Z' and 'z'. Z holds its reply until the planting has been tried.
int handle_Z_command(GdbClient* c, GdbCursor cur);
void handle_z_command(GdbClient* c, GdbCursor cur);
// Remembers exit statuses of traced processes for the exit replies.
void gdb_ini_run_control();
// Signal numbers between GDB's numbering and Linux's (0 when none).
int gdb_signal_from_linux(int sig);
int gdb_signal_to_linux(int sig);

// ---- framing and packets (gdb_rsp_packets.cpp) ----

// The receive request's completion.
void gdb_recv_done(void* arg);

// Reply writers. add_res_ch escapes '#', '$', '*' and '}'.
void add_res_ch(GdbClient* c, char ch);
void add_res_str(GdbClient* c, const char* text);
void add_res_hex(GdbClient* c, uint64_t n);
void add_res_hex8(GdbClient* c, unsigned byte);
// Appends '#' and the checksum and sends the whole reply at once; the result
// of send, and -1 with errno ETIMEDOUT for a send cut short by the timeout.
long send_res(GdbClient* c);
// Replaces the reply with '$' and the payload writer's bytes and sends it
// outside a packet exchange; a failure is logged, the connection stays.
void gdb_send_async(GdbClient* c, void (*payload)(GdbClient* c, const void* arg), const void* arg);

// Hex number of at most `max_digits` digits (no overflow check).
uint64_t gdb_get_hex(GdbCursor& cur, int max_digits);
// A 32-bit hex number.
uint32_t get_cmd_uint(GdbCursor& cur);
// One byte from a hex pair (see the packet rules for short pairs).
uint8_t gdb_get_hex_byte(GdbCursor& cur);
// The bytes up to ':', ';', ',' or the end; the cursor stops on the delimiter.
std::string_view get_cmd_word(GdbCursor& cur);
// A thread-id into process and thread numbers (-1: all), with the defaults
// of the client's first attached process and a process's first thread.
void get_cmd_ptid(GdbClient* c, GdbCursor& cur, int* pid, int* tid);
