// GDB's 'q' packets: feature negotiation, the target description and the
// program file as object transfers, the thread list and thread details, the
// current thread, and monitor commands.
#include <cstdio>
#include <cstring>
#include <string>

#include "linux/context_linux.h"
#include "main/gdb_rsp_internal.h"
#include "services/memorymap.h"
#include "services/runctrl.h"

namespace {

// Longer names are cut to this many characters before handle_supported compares them.
constexpr size_t kMaxFeatureName = 255;
constexpr size_t kMaxMonitorLine = 255;

// Console text travels as two hex digits per byte, so "ps" goes out as 7073. The terminating zero
// is not sent.
void add_res_hex_text(GdbClient* c, const char* text) {
    for (const char* p = text; *p != '\0'; p++) add_res_hex8(c, static_cast<unsigned char>(*p));
}

// "p<process>.<thread>" with multiprocess, else "<thread>".
void add_res_thread_id(GdbClient* c, unsigned process, unsigned thread) {
    // Process 1, thread 2 gives p1.2 when handle_supported has seen multiprocess+, and plain 2
    // otherwise.
    if (c->multiprocess) {
        add_res_ch(c, 'p');
        add_res_hex(c, process);
        add_res_ch(c, '.');
    }
    add_res_hex(c, thread);
}

// Splits the client's list at ';' and reads each entry by the character after its name: '+' may
// set a flag, '-' is skipped, and '=' skips the value up to the next ';'. For
// "multiprocess+;xmlRegisters=i386;swbreak+" it sets multiprocess and swbreak.
void handle_supported(GdbClient* c, GdbCursor cur) {
    if (cur.peek() == ':') {
        cur.p++;
        while (!cur.at_end()) {
            const char* start = cur.p;
            while (!cur.at_end() && *cur.p != '+' && *cur.p != ';' && *cur.p != '-' && *cur.p != '=') cur.p++;
            std::string name(start, static_cast<size_t>(cur.p - start));
            name.resize(std::min(name.size(), kMaxFeatureName));
            // A last name without a delimiter says nothing about support, so it is dropped.
            if (cur.at_end())
                break;
            const char delim = *cur.p++;
            if (delim == '+') {
                if (name == "multiprocess")
                    c->multiprocess = true;
                if (name == "swbreak")
                    c->swbreak = true;
                if (name == "hwbreak")
                    c->hwbreak = true;
                if (cur.peek() == ';')
                    cur.p++;
            } else if (delim == '-') {
                if (cur.peek() == ';')
                    cur.p++;
            } else if (delim == '=') {
                while (!cur.at_end() && *cur.p != ';') cur.p++;
                if (!cur.at_end())
                    cur.p++;
            }
        }
    }
    // PacketSize is hexadecimal in this protocol, so 4000 means 16384 bytes. The optional features
    // below are confirmed only if the client offered them.
    add_res_str(c, "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;qXfer:exec-file:read+");
    if (c->multiprocess)
        add_res_str(c, ";multiprocess+");
    if (c->swbreak)
        add_res_str(c, ";swbreak+");
    if (c->hwbreak)
        add_res_str(c, ";hwbreak+");
}

// Records the requested window in the client and moves the caller's cursor past it. Without a
// comma the length is 0.
void get_xfer_range(GdbClient* c, GdbCursor& cur) {
    c->window_offset = get_cmd_uint(cur);
    c->window_length = 0;
    if (cur.peek() == ',') {
        cur.p++;
        c->window_length = get_cmd_uint(cur);
    }
}

// "Xfer:<object>:<operation>:<annex>[:<offset>,<length>]".
int handle_xfer(GdbClient* c, GdbCursor cur) {
    // Returning 0 with nothing added leaves the reply empty, which tells GDB that the request is
    // not supported.
    if (cur.peek() != ':')
        return 0;
    cur.p++;
    const std::string_view object = get_cmd_word(cur);
    if (cur.peek() != ':')
        return 0;
    cur.p++;
    const std::string_view op = get_cmd_word(cur);
    if (cur.peek() != ':' || op != "read")
        return 0;
    cur.p++;
    if (object == "features") {
        if (get_cmd_word(cur) != "target.xml")
            return 0;
        // The same text drives 'g', 'p' and 'P', so the layout GDB learns here is the one those
        // commands use.
        const char* text = get_regs(c->server->isa.c_str());
        if (text == nullptr)
            return -1;
        // 'l' marks the last piece of an object. The whole object is added here, whatever window
        // was asked for.
        add_res_ch(c, 'l');
        add_res_str(c,
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n");
        add_res_str(c, text);
        add_res_str(c, "</target>\n");
    } else if (object == "exec-file") {
        // The annex is a process number; 0 falls back to the selected process.
        unsigned number = get_cmd_uint(cur);
        if (number == 0)
            number = c->selected_process;
        GdbProcess* p = gdb_find_process(c, number);
        const char* file = nullptr;
        if (p != nullptr) {
            MemoryRegionArray* client_map = nullptr;
            MemoryRegionArray* target_map = nullptr;
            if (memory_map_get(p->ctx.get(), &client_map, &target_map) < 0)
                return -1;
            // The first mapped region with a file name is taken as the program file; later ones
            // are not looked at.
            for (unsigned i = 0; target_map != nullptr && i < target_map->region_cnt && file == nullptr; i++)
                if (target_map->regions[i].file_name != nullptr)
                    file = target_map->regions[i].file_name;
        }
        if (file != nullptr) {
            add_res_ch(c, 'l');
            add_res_str(c, file);
        } else {
            add_res_str(c, "E01");
        }
    } else {
        return 0;
    }
    if (cur.peek() == ':') {
        cur.p++;
        get_xfer_range(c, cur);
    }
    return 0;
}

// Puts all threads into one reply, 'm' before the first and ',' between the rest, as in m1,2,3.
// That is why sThreadInfo can answer 'l', end of list, at once.
void handle_thread_info(GdbClient* c) {
    bool any = false;
    for (auto& p : c->processes) {
        for (auto& t : p->threads) {
            add_res_ch(c, any ? ',' : 'm');
            add_res_thread_id(c, p->number, t->number);
            any = true;
        }
    }
    if (!any)
        add_res_ch(c, 'l');
}

void handle_thread_extra_info(GdbClient* c, GdbCursor cur) {
    // This text stays when the packet has no thread id or the id matches no thread.
    std::string text = "Invalid ID";
    if (cur.peek() == ',') {
        cur.p++;
        int pid = 0;
        int tid = 0;
        get_cmd_ptid(c, cur, &pid, &tid);
        GdbThread* t = gdb_find_thread(gdb_find_process(c, static_cast<unsigned>(pid)), static_cast<unsigned>(tid));
        if (t != nullptr) {
            text = gdb_ctx_name(t->ctx.get());
            const char* state = get_context_state_name(t->ctx.get());
            if (state != nullptr && *state != '\0')
                text += std::string(": ") + state;
        }
    }
    add_res_hex_text(c, text.c_str());
}

void monitor_ps(GdbClient* c, const char* args) {
    (void)args;
    if (c->processes.empty()) {
        add_res_hex_text(c, "No processes\n");
        return;
    }
    for (auto& p : c->processes) {
        char line[kMaxMonitorLine + 1];
        Context* ctx = p->ctx.get();
        if (context_has_state(ctx))
            std::snprintf(line, sizeof(line), "%u: %s (%s)\n", p->number, gdb_ctx_name(ctx),
                          get_context_state_name(ctx));
        else
            std::snprintf(line, sizeof(line), "%u: %s\n", p->number, gdb_ctx_name(ctx));
        add_res_hex_text(c, line);
    }
}

struct MonitorCommand {
    const char* name;
    void (*handler)(GdbClient* c, const char* args);
};

// The null name ends the search in handle_rcmd, so new commands go above it. An exact match gets
// no preference over an abbreviation: no name should be the beginning of another, or typing the
// shorter one becomes ambiguous.
const MonitorCommand mon_cmds[] = {
    {"ps", monitor_ps},
    {nullptr, nullptr},
};

void handle_rcmd(GdbClient* c, GdbCursor cur) {
    if (cur.peek() != ',') {
        add_res_str(c, "E02");
        return;
    }
    cur.p++;
    std::string cmd;
    // Two hex digits make one character, so this bounds the decoded length. Decoding also stops at
    // a zero byte or where the cursor no longer moves.
    const size_t max = static_cast<size_t>(cur.end - cur.p) / 2;
    while (cmd.size() < max) {
        const char* before = cur.p;
        const uint8_t b = gdb_get_hex_byte(cur);
        if (cur.p == before || b == 0)
            break;
        cmd.push_back(static_cast<char>(b));
    }
    const MonitorCommand* match = nullptr;
    size_t matched = 0;
    int count = 0;
    for (const MonitorCommand* m = mon_cmds; m->name != nullptr; m++) {
        if (cmd.empty())
            break;
        size_t i = 0;
        while (i < cmd.size() && m->name[i] != '\0' && cmd[i] == m->name[i]) i++;
        // The typed word must end where the match ended, so "p" and "ps x" select ps but "psx"
        // does not.
        if (i < cmd.size() && cmd[i] != ' ')
            continue;
        match = m;
        matched = i;
        count++;
    }
    if (count > 1) {
        add_res_hex_text(c, "Ambiguous command\n");
        return;
    }
    if (count == 0) {
        add_res_hex_text(c, "Invalid command\n");
        return;
    }
    // The arguments point into cmd, so a handler must not keep the pointer after it returns.
    const char* args = cmd.c_str() + matched;
    while (*args == ' ') args++;
    match->handler(c, args);
}

} // namespace

// Dispatches on the word after 'q'. An unknown word adds nothing, and the empty reply means
// unsupported; -1 comes only from handle_xfer.
int handle_q_command(GdbClient* c, GdbCursor cur) {
    const std::string_view word = get_cmd_word(cur);
    if (word == "Supported") {
        handle_supported(c, cur);
    } else if (word == "Attached") {
        // '1' says the process existed before the debugger, so GDB detaches from it on quit
        // instead of killing it.
        add_res_ch(c, '1');
    } else if (word == "TStatus") {
        // T0 reports that no trace experiment is running.
        add_res_str(c, "T0");
    } else if (word == "C") {
        add_res_str(c, "QC");
        add_res_thread_id(c, c->selected_process, c->selected_thread);
    } else if (word == "Xfer") {
        return handle_xfer(c, cur);
    } else if (word == "fThreadInfo") {
        handle_thread_info(c);
    } else if (word == "sThreadInfo") {
        add_res_ch(c, 'l');
    } else if (word == "ThreadExtraInfo") {
        handle_thread_extra_info(c, cur);
    } else if (word == "Rcmd") {
        handle_rcmd(c, cur);
    }
    return 0;
}
