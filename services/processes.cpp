#include "services/processes.h"

#include <cerrno>
#include <cstring>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "services/context.h"
#include "services/context_backend.h"
#include "services/runctrl.h"

namespace {

inline constexpr char kProcesses[] = "Processes";
inline constexpr char kProcessesV1[] = "ProcessesV1";
const char* const PROCESSES[] = {kProcesses, kProcessesV1};

// The pending reply of an "attach": the channel is held until it is written.
struct ProcessAttachRequest {
    Channel* channel;
    char token[256];
};

// Reads the one context ID argument and the end of the message.
void read_id_argument(Channel* c, char* id, size_t size) {
    json_read_string(&c->inp, id, size);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

void attach_done(int error, Context*, void* client_data) {
    ProcessAttachRequest* req = static_cast<ProcessAttachRequest*>(client_data);
    if (!is_channel_closed(req->channel)) protocol_send_reply(&req->channel->out, req->token, error);
    channel_unlock_with_msg(req->channel, kProcesses);
    loc_free(req);
}

void command_attach(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    int parent = 0;
    const int pid = id2pid(id, &parent);
    int error = 0;
    if (pid == 0 || parent != 0) {
        error = ERR_INV_CONTEXT;
    } else if (context_find_from_pid(pid, 0) != nullptr) {
        error = ERR_ALREADY_ATTACHED;
    } else {
        ProcessAttachRequest* req = static_cast<ProcessAttachRequest*>(loc_alloc_zero(sizeof(ProcessAttachRequest)));
        req->channel = c;
        std::strncpy(req->token, token, sizeof(req->token) - 1);
        channel_lock_with_msg(c, kProcesses);
        if (context_attach(pid, attach_done, req, 0) == 0) return;
        error = errno;
        channel_unlock_with_msg(c, kProcesses);
        loc_free(req);
    }
    protocol_send_reply(&c->out, token, error);
}

void command_detach(const char* token, Channel* c) {
    char id[256];
    read_id_argument(c, id, sizeof(id));
    int error = 0;
    Context* ctx = id2ctx(id);
    if (ctx == nullptr)
        error = ERR_INV_CONTEXT;
    else if (ctx->exited)
        error = ERR_ALREADY_EXITED;
    else if (detach_debug_context(ctx) < 0)
        error = errno;
    protocol_send_reply(&c->out, token, error);
}

} // namespace

void ini_processes_service(Protocol* proto) {
    for (const char* service : PROCESSES) {
        add_command_handler(proto, service, "attach", command_attach);
        add_command_handler(proto, service, "detach", command_detach);
    }
}
