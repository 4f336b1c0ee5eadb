// The Profiler service: configurations per (channel, context ID) in creation
// order, the classes attached to each context, and the instances each class
// keeps per configuration.
#include "services/profiler/profiler.h"

#include <cstring>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/link.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"
#include "services/context_backend.h"
#include "services/context.h"

namespace {

// Stores what each client wants profiled and drives the attached classes with it. A configure
// command puts the configuration in `cfgs` and hands it to the context's classes at once if the
// context is alive; otherwise the created event does so later. The instances the classes return
// stay in the configuration for the read command, and are disposed on context exit, on channel
// close or when the client sends an empty configuration. Lists are circular, so a walk ends on the
// head itself. ini_profiler_service must run before a class is attached, because it sets the
// extension offset.
inline constexpr char kProfiler[] = "Profiler";

// The context's attached classes, in attachment order. A zero-filled head
// is a list not yet initialised.
struct ProfilerExtension {
    LINK classes;
};
static_assert(sizeof(ProfilerExtension) == 16);

struct ClassNode {
    LINK link;
    ProfilerClass* cls;
};

struct InstanceNode {
    ProfilerClass* cls;
    void* instance; // null when the class keeps none
};

// Unique per channel and context ID, because command_configure creates one only after find_cfg
// found none. Context exit empties `instances` but keeps the rest, so a later context with the
// same ID is configured from it again.
struct ProfilerConfiguration {
    LINK link;                           // in `cfgs`
    char ctx_id[256];                    // the context ID, at most 255 characters
    ProfilerParams params;               // what the classes see
    std::vector<InstanceNode> instances; // one per configured class, in creation order
};

LINK cfgs = {&cfgs, &cfgs};
long ext_offset = -1;

ProfilerExtension* prof_ext(Context* ctx) { return context_ext<ProfilerExtension>(ctx, ext_offset); }

// Links a zero-filled head to itself on first use, so callers get a ring they can walk even when
// nothing was attached.
LINK* class_list(Context* ctx) {
    LINK* l = &prof_ext(ctx)->classes;
    if (l->next == nullptr)
        list_init(l);
    return l;
}

ProfilerConfiguration* link2cfg(LINK* l) { return VYR_CONTAINER_OF(l, ProfilerConfiguration, link); }

ProfilerConfiguration* find_cfg(Channel* c, const char* id) {
    for (LINK* l = cfgs.next; l != &cfgs; l = l->next) {
        ProfilerConfiguration* cfg = link2cfg(l);
        if (cfg->params.channel == c && std::strcmp(cfg->ctx_id, id) == 0)
            return cfg;
    }
    return nullptr;
}

void dispose_instances(ProfilerConfiguration* cfg) {
    // The list is taken first: a dispose must not see half-removed nodes.
    std::vector<InstanceNode> nodes;
    nodes.swap(cfg->instances);
    for (const InstanceNode& n : nodes) {
        if (n.instance != nullptr && n.cls->dispose != nullptr)
            n.cls->dispose(n.instance);
    }
}

// Deletes the node, so a caller walking `cfgs` must have stepped past it before the call.
void free_cfg(ProfilerConfiguration* cfg) {
    dispose_instances(cfg);
    list_remove(&cfg->link);
    delete cfg;
}

void configure_one(ProfilerConfiguration* cfg, Context* ctx) {
    LINK* head = class_list(ctx);
    for (LINK* l = head->next; l != head; l = l->next) {
        ProfilerClass* cls = VYR_CONTAINER_OF(l, ClassNode, link)->cls;
        if (cls->configure == nullptr)
            continue;
        // Instances are matched by class. With an empty list the first class gets entry 0 and a
        // null instance; on the next configure the search stops at 0 and passes the instance kept
        // there.
        size_t i = 0;
        while (i < cfg->instances.size() && cfg->instances[i].cls != cls) i++;
        if (i == cfg->instances.size())
            cfg->instances.push_back({cls, nullptr});
        void* inst = cls->configure(cfg->instances[i].instance, ctx, &cfg->params);
        // Stored even when null: the class has then disposed the old instance, and a kept pointer
        // would make dispose_instances end it a second time.
        cfg->instances[i].instance = inst;
    }
}

// Every configuration of the context's ID, of any channel.
void configure_context(Context* ctx) {
    for (LINK* l = cfgs.next; l != &cfgs; l = l->next) {
        ProfilerConfiguration* cfg = link2cfg(l);
        if (std::strcmp(cfg->ctx_id, ctx->id) == 0)
            configure_one(cfg, ctx);
    }
}

// The context of an ID for getCapabilities and read; 0 or the error.
int find_context(const char* id, Context** ctx) {
    *ctx = id2ctx(id);
    if (*ctx == nullptr)
        return ERR_INV_CONTEXT;
    if ((*ctx)->exited)
        return ERR_ALREADY_EXITED;
    return 0;
}

void read_id_only(Channel* c, char* id, size_t size) {
    json_read_string(&c->inp, id, size);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
}

void command_get_capabilities(const char* token, Channel* c) {
    char id[256];
    read_id_only(c, id, sizeof(id));
    Context* ctx = nullptr;
    const int error = find_context(id, &ctx);
    protocol_begin_reply(&c->out, token, error);
    write_stream(&c->out, '{');
    if (error == 0) {
        bool first = true;
        LINK* head = class_list(ctx);
        for (LINK* l = head->next; l != head; l = l->next) {
            ProfilerClass* cls = VYR_CONTAINER_OF(l, ClassNode, link)->cls;
            if (cls->capabilities == nullptr)
                continue;
            char* text = cls->capabilities(ctx);
            if (text == nullptr)
                continue;
            // The comma goes before a text and only after one was written, so a class without
            // capabilities, even the first, leaves no stray comma.
            if (!first)
                write_stream(&c->out, ',');
            write_string(&c->out, text);
            loc_free(text);
            first = false;
        }
    }
    write_stream(&c->out, '}');
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

// Reads "FrameCnt" and "MaxSamples" from their JSON texts.
uint32_t read_count(const std::string& text) {
    ByteArrayInputStream buf;
    InputStream* inp = create_byte_array_input_stream(&buf, text.data(), text.size());
    const uint64_t v = json_read_uint64(inp);
    // Checked before narrowing: 4294967296 would otherwise become 0, which also stands for an
    // absent member.
    if (v > UINT32_MAX)
        exception(ERR_JSON_SYNTAX);
    return static_cast<uint32_t>(v);
}

void read_member(InputStream* inp, const char* name, void* arg) {
    auto* params = static_cast<ProfilerParams*>(arg);
    char* text = json_read_object(inp);
    // The heap text is copied and freed before read_count can raise an error, which would skip a
    // later free.
    std::string value(text);
    loc_free(text);
    if (std::strcmp(name, "FrameCnt") == 0)
        params->frame_cnt = read_count(value);
    else if (std::strcmp(name, "MaxSamples") == 0)
        params->max_samples = read_count(value);
    // Comes last because it moves `value` away. Inserting at the front stores members A, B as B,
    // A; a repeated name is kept twice, while the count field holds the later number.
    params->params.insert(params->params.begin(), {name, std::move(value)});
}

void command_configure(const char* token, Channel* c) {
    char id[256];
    json_read_string(&c->inp, id, sizeof(id));
    json_test_char(&c->inp, 0);
    // The members are read in full before anything changes: a malformed
    // configuration leaves the stored one as it was.
    ProfilerParams params{};
    json_read_struct(&c->inp, read_member, &params);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    ProfilerConfiguration* cfg = find_cfg(c, id);
    // An object without members asks for removal; if there is nothing to remove, the reply is
    // still success.
    if (params.params.empty()) {
        if (cfg != nullptr)
            free_cfg(cfg);
    } else {
        if (cfg == nullptr) {
            cfg = new ProfilerConfiguration();
            strlcpy(cfg->ctx_id, id, sizeof(cfg->ctx_id));
            list_add_last(&cfg->link, &cfgs);
        }
        params.channel = c;
        // `instances` is left as it is, so configure_one passes each class its present instance to
        // reuse or replace.
        cfg->params = std::move(params);
        // Only this configuration: configuring the others again would clear
        // the data other channels collected.
        Context* ctx = id2ctx(id);
        if (ctx != nullptr && !ctx->exited)
            configure_one(cfg, ctx);
    }
    protocol_begin_reply(&c->out, token, 0);
    write_stream(&c->out, MARKER_EOM);
}

void command_read(const char* token, Channel* c) {
    char id[256];
    read_id_only(c, id, sizeof(id));
    Context* ctx = nullptr;
    const int error = find_context(id, &ctx);
    protocol_begin_reply(&c->out, token, error);
    if (error != 0) {
        write_string(&c->out, "null");
    } else {
        write_stream(&c->out, '[');
        // Without a configuration from this channel the reply is an empty array; other channels'
        // data for the same context is not included.
        if (ProfilerConfiguration* cfg = find_cfg(c, ctx->id)) {
            bool first = true;
            for (const InstanceNode& n : cfg->instances) {
                if (n.instance == nullptr || n.cls->read == nullptr)
                    continue;
                if (!first)
                    write_stream(&c->out, ',');
                n.cls->read(n.instance, &c->out);
                first = false;
            }
        }
        write_stream(&c->out, ']');
    }
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void event_context_created(Context* ctx, void*) {
    // Classes must be attached by now: one added later is first configured by the next configure
    // command.
    class_list(ctx);
    if (!ctx->exited)
        configure_context(ctx);
}

void event_context_exited(Context* ctx, void*) {
    // The configurations stay linked, waiting for a new context with this ID, so `l` remains valid
    // in the loop.
    for (LINK* l = cfgs.next; l != &cfgs; l = l->next) {
        ProfilerConfiguration* cfg = link2cfg(l);
        if (std::strcmp(cfg->ctx_id, ctx->id) == 0)
            dispose_instances(cfg);
    }
}

void event_context_disposed(Context* ctx, void*) {
    LINK* head = &prof_ext(ctx)->classes;
    if (head->next == nullptr)
        return;
    while (!list_is_empty(head)) {
        LINK* l = head->next;
        list_remove(l);
        delete VYR_CONTAINER_OF(l, ClassNode, link);
    }
}

void channel_close_listener(Channel* c) {
    LINK* l = cfgs.next;
    while (l != &cfgs) {
        ProfilerConfiguration* cfg = link2cfg(l);
        // Advances first, since free_cfg deletes the node `l` pointed to.
        l = l->next;
        if (cfg->params.channel == c)
            free_cfg(cfg);
    }
}

ContextEventListener context_listener = {event_context_created, event_context_exited, nullptr, nullptr, nullptr,
                                         event_context_disposed};

} // namespace

// The class is kept by pointer, so it must stay valid while the context or an instance uses it.
// Attach it once per context: configure_one looks instances up by class, so a second node would
// configure the same instance again.
void add_profiler(Context* ctx, ProfilerClass* cls) {
    auto* n = new ClassNode();
    n->cls = cls;
    list_add_last(&n->link, class_list(ctx));
}

void ini_profiler_service(Protocol* proto) {
    add_context_event_listener(&context_listener, nullptr);
    add_channel_close_listener(channel_close_listener);
    ext_offset = context_extension_of<ProfilerExtension>();
    list_init(&cfgs);
    add_command_handler(proto, kProfiler, "getCapabilities", command_get_capabilities);
    add_command_handler(proto, kProfiler, "configure", command_configure);
    add_command_handler(proto, kProfiler, "read", command_read);
}
