// The PathMap service: rule lists per channel and for agent code, the
// "get" and "set" commands, the "changed" event, and file-name mapping.
#include "services/pathmap.h"

#include <cstring>
#include <list>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trap.h"

namespace {

inline constexpr char kPathMap[] = "PathMap";
// A channel with rules is kept under this lock until its rules go.
inline constexpr char kPathMapLock[] = "PathMap";

// How long a host name read with gethostname is trusted.
constexpr uint64_t kHostNameLifeUs = 1000000;

bool is_separator(char ch) { return ch == '/' || ch == '\\'; }

void free_attribute(PathMapRuleAttribute* a) {
    loc_free(a->name);
    loc_free(a->value);
    loc_free(a);
}

void free_attribute_list(PathMapRuleAttribute* a) {
    while (a != nullptr) {
        PathMapRuleAttribute* next = a->next;
        free_attribute(a);
        a = next;
    }
}

// An attribute list under construction, freed unless released.
class AttrList {
public:
    AttrList() = default;
    explicit AttrList(PathMapRuleAttribute* head) : head_(head) {
        tail_ = &head_;
        while (*tail_ != nullptr) tail_ = &(*tail_)->next;
    }
    AttrList(AttrList&& o) noexcept : head_(o.head_), tail_(o.head_ == nullptr ? &head_ : o.tail_) {
        o.head_ = nullptr;
        o.tail_ = &o.head_;
    }
    AttrList& operator=(AttrList&&) = delete;
    AttrList(const AttrList&) = delete;
    AttrList& operator=(const AttrList&) = delete;
    ~AttrList() { free_attribute_list(head_); }

    void append(PathMapRuleAttribute* a) {
        a->next = nullptr;
        *tail_ = a;
        tail_ = &a->next;
    }
    PathMapRuleAttribute* head() const { return head_; }
    PathMapRuleAttribute* release() {
        PathMapRuleAttribute* h = head_;
        head_ = nullptr;
        tail_ = &head_;
        return h;
    }

private:
    PathMapRuleAttribute* head_ = nullptr;
    PathMapRuleAttribute** tail_ = &head_;
};

// The interpreted field fed by an attribute name, or null for other names.
char** rule_field(PathMapRule* r, const char* name) {
    if (strcmp(name, "Source") == 0)
        return &r->src;
    if (strcmp(name, "Destination") == 0)
        return &r->dst;
    if (strcmp(name, "Host") == 0)
        return &r->host;
    if (strcmp(name, "Protocol") == 0)
        return &r->prot;
    if (strcmp(name, "ContextQuery") == 0)
        return &r->ctx_query;
    if (strcmp(name, "Context") == 0)
        return &r->ctx;
    return nullptr;
}

bool is_interpreted(const char* name) {
    PathMapRule probe{};
    return rule_field(&probe, name) != nullptr;
}

// The value text read as one JSON string (a heap copy) or null; raises the
// JSON reader's error for any other value or for text after it.
char* read_string_value(const char* text) {
    ByteArrayInputStream buf;
    InputStream* inp = create_byte_array_input_stream(&buf, text, strlen(text));
    char* s = json_read_alloc_string(inp);
    if (json_peek(inp) != MARKER_EOS) {
        loc_free(s);
        exception(ERR_JSON_SYNTAX);
    }
    return s;
}

// Raises unless every interpreted attribute holds a JSON string or null, so
// that an update that fails does so before it changes anything.
void check_attribute_values(const PathMapRuleAttribute* a) {
    for (; a != nullptr; a = a->next) {
        if (is_interpreted(a->name))
            loc_free(read_string_value(a->value));
    }
}

// The interpreted fields again from the attribute list; when a name comes
// more than once, the last one counts. The values were checked before.
void derive_fields(PathMapRule* r) {
    char** fields[] = {&r->src, &r->dst, &r->host, &r->prot, &r->ctx_query, &r->ctx};
    for (char** f : fields) {
        loc_free(*f);
        *f = nullptr;
    }
    for (PathMapRuleAttribute* a = r->attrs; a != nullptr; a = a->next) {
        char** f = rule_field(r, a->name);
        if (f == nullptr)
            continue;
        loc_free(*f);
        *f = read_string_value(a->value);
    }
}

void free_rule(PathMapRule* r) {
    free_attribute_list(r->attrs);
    loc_free(r->src);
    loc_free(r->dst);
    loc_free(r->host);
    loc_free(r->prot);
    loc_free(r->ctx_query);
    loc_free(r->ctx);
    *r = PathMapRule{};
}

// Replaces the rule's attributes with `attrs` (taken over; interpreted values
// already checked): an attribute whose name and value are unchanged keeps its
// node. Returns how many attributes were added, changed or removed.
int update_rule(PathMapRule* r, PathMapRuleAttribute* attrs) {
    int diff = 0;
    PathMapRuleAttribute* old = r->attrs;
    PathMapRuleAttribute* head = nullptr;
    PathMapRuleAttribute** tail = &head;
    while (attrs != nullptr) {
        PathMapRuleAttribute* na = attrs;
        attrs = na->next;
        na->next = nullptr;
        PathMapRuleAttribute** p = &old;
        while (*p != nullptr && strcmp((*p)->name, na->name) != 0) p = &(*p)->next;
        PathMapRuleAttribute* oa = *p;
        if (oa != nullptr) {
            *p = oa->next;
            oa->next = nullptr;
        }
        if (oa != nullptr && strcmp(oa->value, na->value) == 0) {
            free_attribute(na);
            na = oa;
        } else {
            if (oa != nullptr)
                free_attribute(oa);
            diff++;
        }
        *tail = na;
        tail = &na->next;
    }
    while (old != nullptr) {
        PathMapRuleAttribute* next = old->next;
        free_attribute(old);
        old = next;
        diff++;
    }
    r->attrs = head;
    if (diff > 0)
        derive_fields(r);
    return diff;
}

struct ChannelPathMap {
    ChannelRef channel;             // null for the rules of the programming interface
    std::vector<PathMapRule> rules; // in order; the records own their texts

    explicit ChannelPathMap(Channel* c) : channel(c, kPathMapLock) { rules.reserve(8); }
    ChannelPathMap(const ChannelPathMap&) = delete;
    ChannelPathMap& operator=(const ChannelPathMap&) = delete;
    ~ChannelPathMap() {
        for (PathMapRule& r : rules) free_rule(&r);
    }
};

struct ListenerEntry {
    PathMapEventListener* listener;
    void* args;
};

// Module state, made on first use and kept for the life of the process (no
// destructor may run at exit while channels still exist).
struct PathMapState {
    std::list<ChannelPathMap> maps; // newest first
    VYRBroadcastGroup* broadcast_group = nullptr;
    char host_name[256] = {}; // empty until read
    bool ini_done = false;    // the channel-close listener is registered
    std::vector<ListenerEntry> listeners;
    const PathMapContextAccess* contexts = nullptr;
};

PathMapState& state() {
    static PathMapState* s = new PathMapState();
    return *s;
}

ChannelPathMap* find_map(Channel* c) {
    for (ChannelPathMap& m : state().maps) {
        if (m.channel.get() == c)
            return &m;
    }
    return nullptr;
}

void unlink_map(ChannelPathMap* map) {
    auto& maps = state().maps;
    for (auto it = maps.begin(); it != maps.end(); ++it) {
        if (&*it == map) {
            maps.erase(it);
            return;
        }
    }
}

void notify(Channel* c) {
    PathMapState& st = state();
    if (st.broadcast_group != nullptr) {
        OutputStream* out = &st.broadcast_group->out;
        protocol_begin_event(out, kPathMap, "changed");
        protocol_end_event(out);
    }
    // A listener may add or remove listeners: the count is read again each time.
    for (size_t i = 0; i < st.listeners.size(); i++) {
        ListenerEntry e = st.listeners[i];
        e.listener->mapping_changed(c, e.args);
    }
}

// Drops the map of a channel: its rules go and the listeners hear of it.
void drop_channel_map(ChannelPathMap* map) {
    Channel* c = map->channel.get();
    bool had_rules = !map->rules.empty();
    auto& maps = state().maps;
    std::list<ChannelPathMap> gone;
    for (auto it = maps.begin(); it != maps.end(); ++it) {
        if (&*it == map) {
            gone.splice(gone.begin(), maps, it);
            break;
        }
    }
    // The unlinked map, and its reference on `c`, last until the listeners were told.
    if (had_rules)
        notify(c);
}

// The rules of a channel that closed without being reported closed (it had
// left Connected for a proxy and never came back) go the next time anyone
// looks: the map holds the channel, so its record is still there to ask.
void drop_closed_channels() {
    for (;;) {
        ChannelPathMap* closed = nullptr;
        for (ChannelPathMap& m : state().maps) {
            if (m.channel && is_channel_closed(m.channel.get())) {
                closed = &m;
                break;
            }
        }
        if (closed == nullptr)
            return;
        drop_channel_map(closed);
    }
}

void channel_close_listener(Channel* c) {
    // A channel handed to a proxy is reported closed in this state; it is the
    // same client and keeps its rules.
    if (c->state != ChannelStateHelloReceived) {
        if (ChannelPathMap* map = find_map(c))
            drop_channel_map(map);
    }
    drop_closed_channels();
}

void flush_host_name(void*) { state().host_name[0] = 0; }

const char* get_host_name() {
    PathMapState& st = state();
    if (st.host_name[0] == 0) {
        if (gethostname(st.host_name, sizeof(st.host_name)) != 0)
            st.host_name[0] = 0;
        st.host_name[sizeof(st.host_name) - 1] = 0;
        // Read again at most once a second, so a renamed machine is seen soon.
        if (st.host_name[0] != 0)
            post_event_with_delay(flush_host_name, nullptr, kHostNameLifeUs);
    }
    return st.host_name;
}

bool context_matches(const PathMapRule& r, Context* ctx) {
    const PathMapContextAccess* access = state().contexts;
    if (r.ctx != nullptr) {
        if (ctx == nullptr || access == nullptr)
            return false;
        Context* group = access->symbols_group(ctx);
        if (group == nullptr)
            return false;
        const char* name = access->name(group);
        bool named = strcmp(access->id(group), r.ctx) == 0 || (name != nullptr && strcmp(name, r.ctx) == 0) ||
                     strcmp(access->full_name(group), r.ctx) == 0;
        if (!named)
            return false;
    }
    if (r.ctx_query == nullptr)
        return true;
    if (ctx == nullptr || access == nullptr)
        return false;
    return access->query(ctx, r.ctx_query) != 0;
}

char* join(const char* a, const char* b) { return tmp_strdup2(a, b); }

// What one rule makes of the canonical name `c`, or null when it does not apply.
char* map_by_rule(const PathMapRule& r, Context* ctx, const char* c, int mode) {
    if (r.src == nullptr || r.dst == nullptr)
        return nullptr;
    if (r.prot != nullptr && strcasecmp(r.prot, "file") != 0)
        return nullptr;
    if (mode == PATH_MAP_MODE_LOCAL && r.host != nullptr && r.host[0] != 0 && strcasecmp(r.host, get_host_name()) != 0)
        return nullptr;
    if (!context_matches(r, ctx))
        return nullptr;
    const char* s = canonic_path_map_file_name(r.src);
    size_t n = strlen(s);
    if (strncmp(c, s, n) != 0)
        return nullptr;
    const char* d = r.dst;
    size_t dn = strlen(d);
    bool d_sep = dn > 0 && is_separator(d[dn - 1]);
    if (c[n] == 0)
        return tmp_strdup(d);
    if (c[n] == '/') {
        if (dn == 0)
            return tmp_strdup(c + n);
        return join(d, d_sep ? c + n + 1 : c + n);
    }
    // The name goes on inside a component: only a source that ends with a
    // separator ("/" or "C:/") matches here, so /build never takes /buildx.
    if (n == 0 || c[n - 1] != '/')
        return nullptr;
    return join(d, d_sep ? c + n : c + n - 1);
}

char* map_file_name(ChannelPathMap& map, Context* ctx, const char* c, int mode) {
    for (PathMapRule& r : map.rules) {
        char* res = map_by_rule(r, ctx, c, mode);
        if (res == nullptr)
            continue;
        struct stat st;
        if (mode == PATH_MAP_MODE_LOCAL && stat(res, &st) != 0)
            continue;
        return res;
    }
    return nullptr;
}

// ---- commands ----

void read_rule_member(InputStream* inp, const char* name, void* arg) {
    auto* list = static_cast<AttrList*>(arg);
    char* value = json_read_object(inp);
    auto* a = static_cast<PathMapRuleAttribute*>(loc_alloc_zero(sizeof(PathMapRuleAttribute)));
    a->name = loc_strdup(name);
    a->value = value;
    list->append(a);
    if (is_interpreted(name))
        loc_free(read_string_value(value));
}

void read_rule(InputStream* inp, void* arg) {
    auto* rules = static_cast<std::vector<AttrList>*>(arg);
    rules->emplace_back();
    json_read_struct(inp, read_rule_member, &rules->back());
}

// The body of "set": every rule object was read and checked before, so the
// channel's rules change completely or not at all.
void set_path_map(Channel* c, std::vector<AttrList>& rules) {
    ChannelPathMap* map = find_map(c);
    bool changed = false;
    for (size_t i = 0; i < rules.size(); i++) {
        if (map == nullptr) {
            state().maps.emplace_front(c);
            map = &state().maps.front();
        }
        if (map->rules.size() < i + 1) {
            map->rules.push_back(PathMapRule{});
            changed = true;
        }
        if (update_rule(&map->rules[i], rules[i].release()) > 0)
            changed = true;
    }
    if (map != nullptr && map->rules.size() > rules.size()) {
        for (size_t i = rules.size(); i < map->rules.size(); i++) free_rule(&map->rules[i]);
        map->rules.resize(rules.size());
        changed = true;
    }
    if (map != nullptr && map->rules.empty())
        unlink_map(map);
    if (changed)
        notify(c);
}

void write_rule(OutputStream* out, const PathMapRule& r) {
    write_stream(out, '{');
    for (const PathMapRuleAttribute* a = r.attrs; a != nullptr; a = a->next) {
        if (a != r.attrs)
            write_stream(out, ',');
        json_write_string(out, a->name);
        write_stream(out, ':');
        write_string(out, a->value);
    }
    write_stream(out, '}');
}

void command_get(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    drop_closed_channels();
    OutputStream* out = &c->out;
    protocol_begin_reply(out, token, 0);
    write_stream(out, '[');
    bool first = true;
    for (const ChannelPathMap& m : state().maps) {
        for (const PathMapRule& r : m.rules) {
            if (!first)
                write_stream(out, ',');
            first = false;
            write_rule(out, r);
        }
    }
    write_stream(out, ']');
    write_stream(out, 0);
    protocol_end_reply(out);
}

void command_set(const char* token, Channel* c) {
    std::vector<AttrList> rules;
    json_read_array(&c->inp, read_rule, &rules);
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    drop_closed_channels();
    // The event goes out before the reply is begun: nothing may be broadcast
    // while a message is half written on a member channel.
    set_path_map(c, rules);
    protocol_send_reply(&c->out, token, 0);
}

// The map of the programming interface and the index of `rule` in it, or null.
ChannelPathMap* find_interface_rule(PathMapRule* rule, size_t* index) {
    ChannelPathMap* map = find_map(nullptr);
    if (map == nullptr)
        return nullptr;
    for (size_t i = 0; i < map->rules.size(); i++) {
        if (&map->rules[i] == rule) {
            *index = i;
            return map;
        }
    }
    return nullptr;
}

bool rule_is_known(PathMapRule* rule) {
    for (ChannelPathMap& m : state().maps) {
        for (PathMapRule& r : m.rules) {
            if (&r == rule)
                return true;
        }
    }
    return false;
}

} // namespace

void ini_path_map_service(Protocol* proto, VYRBroadcastGroup* bcg) {
    PathMapState& st = state();
    if (!st.ini_done) {
        add_channel_close_listener(channel_close_listener);
        st.ini_done = true;
    }
    st.broadcast_group = bcg;
    add_command_handler(proto, kPathMap, "get", command_get);
    add_command_handler(proto, kPathMap, "set", command_set);
}

char* canonic_path_map_file_name(const char* name) {
    std::string r;
    for (size_t i = 0; name[i] != 0;) {
        char ch = is_separator(name[i]) ? '/' : name[i];
        bool after_slash = !r.empty() && r.back() == '/';
        if (ch == '/') {
            i++;
            // A final separator goes, unless it is all there is or ends a drive ("C:/").
            if (name[i] == 0 && !r.empty() && r.back() != ':')
                continue;
            // A doubled separator goes, except for a leading "//".
            if (after_slash && r.size() != 1)
                continue;
            r.push_back('/');
            continue;
        }
        if (i == 0 && name[1] == ':' && ch >= 'a' && ch <= 'z') {
            r.push_back(static_cast<char>(ch - 'a' + 'A'));
            i++;
            continue;
        }
        if (ch == '.' && is_separator(name[i + 1]) && (r.empty() || after_slash)) {
            i += 2;
            continue;
        }
        if (ch == '.' && name[i + 1] == '.' && is_separator(name[i + 2]) && after_slash) {
            size_t end = r.size() - 1; // the '/' after the last component
            size_t start = r.rfind('/', end == 0 ? std::string::npos : end - 1);
            start = start == std::string::npos ? 0 : start + 1;
            std::string last = r.substr(start, end - start);
            bool keep = r == "/" || (r.size() >= 2 && r[r.size() - 2] == '/') || last == "." || last == "..";
            if (!keep) {
                r.resize(start);
                i += 3;
                continue;
            }
        }
        r.push_back(ch);
        i++;
    }
    return tmp_strdup(r.c_str());
}

bool is_absolute_path(const char* name) {
    if (is_separator(name[0]))
        return true;
    return name[0] != 0 && name[1] == ':' && is_separator(name[2]);
}

const char* apply_path_map(Channel* c, Context* ctx, const char* file_name, int mode) {
    const char* canonic = canonic_path_map_file_name(file_name);
    for (ChannelPathMap& m : state().maps) {
        if (c != nullptr && m.channel.get() != c)
            continue;
        char* res = map_file_name(m, ctx, canonic, mode);
        if (res != nullptr && strcmp(res, canonic) != 0)
            return res;
        if (c != nullptr)
            break;
    }
    return file_name;
}

void add_path_map_event_listener(PathMapEventListener* listener, void* args) {
    state().listeners.push_back(ListenerEntry{listener, args});
}

void rem_path_map_event_listener(PathMapEventListener* listener) {
    auto& ls = state().listeners;
    for (auto it = ls.begin(); it != ls.end(); ++it) {
        if (it->listener == listener) {
            ls.erase(it);
            return;
        }
    }
}

void iterate_path_map_rules(Channel* c, IteratePathMapsCallBack callback, void* args) {
    ChannelPathMap* map = find_map(c);
    if (map == nullptr)
        return;
    for (size_t i = 0; i < map->rules.size(); i++) callback(&map->rules[i], args);
}

PathMapRuleAttribute* get_path_mapping_attributes(PathMapRule* rule) { return rule->attrs; }

PathMapRule* create_path_mapping(PathMapRuleAttribute* attrs) {
    AttrList list(attrs);
    int error = trap_run([&] { check_attribute_values(list.head()); });
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    ChannelPathMap* map = find_map(nullptr);
    if (map == nullptr) {
        state().maps.emplace_front(nullptr);
        map = &state().maps.front();
    }
    map->rules.push_back(PathMapRule{});
    PathMapRule* rule = &map->rules.back();
    if (update_rule(rule, list.release()) > 0)
        notify(nullptr);
    return rule;
}

int change_path_mapping_attributes(PathMapRule* rule, PathMapRuleAttribute* attrs) {
    AttrList list(attrs);
    if (!rule_is_known(rule))
        return 0;
    int error = trap_run([&] { check_attribute_values(list.head()); });
    if (error != 0) {
        errno = error;
        return -1;
    }
    if (update_rule(rule, list.release()) > 0)
        notify(nullptr);
    return 0;
}

void delete_path_mapping(PathMapRule* rule) {
    size_t index = 0;
    ChannelPathMap* map = find_interface_rule(rule, &index);
    if (map == nullptr)
        return;
    free_rule(&map->rules[index]);
    map->rules.erase(map->rules.begin() + static_cast<long>(index));
    notify(nullptr);
}

void delete_all_path_mappings() {
    ChannelPathMap* map = find_map(nullptr);
    if (map == nullptr || map->rules.empty())
        return;
    for (PathMapRule& r : map->rules) free_rule(&r);
    map->rules.clear();
    notify(nullptr);
}

void path_map_set_context_access(const PathMapContextAccess* access) { state().contexts = access; }
