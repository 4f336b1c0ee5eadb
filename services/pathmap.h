// The PathMap service: path-mapping rules that clients send (one list per
// channel) or that agent code creates, and the mapping of file names through
// them. Debug information names files as they were on the build machine; the
// ELF cache, the line-number reader and breakpoints see them through these
// rules. Listeners learn when any rule list changes. Dispatch thread only.
#pragma once

struct Channel;
struct Context;
struct Protocol;
struct VYRBroadcastGroup;

// One attribute of a rule as a client sent it: the name and the JSON text of
// the value, unchanged. Nodes are heap records with heap name and value.
struct PathMapRuleAttribute {
    PathMapRuleAttribute* next; // the next attribute in the order received
    char* name;                 // owned
    char* value;                // owned: one JSON value as text
};

// One rule. Zero-filled is a valid empty rule. The interpreted fields are read
// from the attributes of the same name (JSON strings); every other attribute
// stays in the list verbatim and has no effect.
struct PathMapRule {
    PathMapRuleAttribute* attrs; // every attribute, in the order received
    char* src;                   // "Source", owned or null
    char* dst;                   // "Destination", owned or null
    char* host;                  // "Host", owned or null
    char* prot;                  // "Protocol", owned or null
    char* ctx_query;             // "ContextQuery", owned or null
    char* ctx;                   // "Context", owned or null
};

// Told after any rule list changed: `c` is the channel whose rules changed,
// or null for the rules made through the programming interface.
struct PathMapEventListener {
    void (*mapping_changed)(Channel* c, void* args);
};

// The modes of apply_path_map: for comparing names (no host or existence
// test), and for finding a local file (the rule's Host must be this machine
// and the result must exist).
inline constexpr int PATH_MAP_MODE_COMPARE = 1;
inline constexpr int PATH_MAP_MODE_LOCAL = 2;

// Registers the channel-close listener (once), keeps the broadcast group for
// the "changed" event and registers the commands "get" and "set" of service
// "PathMap" on `proto`.
void ini_path_map_service(Protocol* proto, VYRBroadcastGroup* bcg);

// Maps `file_name` through the rules of channel `c` (null: every map, the most
// recently created first, the first that maps wins) for `ctx` (may be null).
// Returns the mapped name in temporary memory, or `file_name` itself (the same
// pointer) when no rule changes it.
const char* apply_path_map(Channel* c, Context* ctx, const char* file_name, int mode);

// The canonical form of a file name, in temporary memory: backslashes read as
// slashes, doubled slashes dropped (a leading "//" stays), a final slash
// dropped (not a lone one, nor one after a drive colon), a lower-case drive
// letter raised, "./" components dropped and "dir/../" folded.
char* canonic_path_map_file_name(const char* file_name);

// True when the name starts with '/' or '\', or with a drive letter, ':' and
// a separator.
bool is_absolute_path(const char* file_name);

// Listeners are called in the order added; the table is kept by pointer.
void add_path_map_event_listener(PathMapEventListener* listener, void* args);
// Removes the first entry with that table.
void rem_path_map_event_listener(PathMapEventListener* listener);

typedef void (*IteratePathMapsCallBack)(PathMapRule* rule, void* args);
// Calls `callback` for each rule of the channel's map (null: the rules made
// through the programming interface), in order.
void iterate_path_map_rules(Channel* c, IteratePathMapsCallBack callback, void* args);

// The rule's own attribute list (still owned by the rule).
PathMapRuleAttribute* get_path_mapping_attributes(PathMapRule* rule);

// Appends a rule with these attributes to the rules without channel and
// tells the listeners when that changed anything. The list is taken over
// (freed here, also on failure). A rule handle stays valid until the next
// creation or deletion of a rule without channel. Null with errno set when an
// interpreted attribute is not a JSON string or null; nothing changes then.
PathMapRule* create_path_mapping(PathMapRuleAttribute* attrs);
// Replaces the rule's attributes, keeping the nodes that did not change, and
// tells the listeners when anything changed. The list is taken over. 0, or -1
// with errno set (nothing changed) when an interpreted value is not a JSON
// string or null; an unknown rule is left alone (0).
int change_path_mapping_attributes(PathMapRule* rule, PathMapRuleAttribute* attrs);
// Removes a rule without channel, closing the gap, and tells the listeners.
// An unknown rule is left alone.
void delete_path_mapping(PathMapRule* rule);
// Removes every rule without channel; tells the listeners if there were any.
void delete_all_path_mappings();

// What a rule with "Context" or "ContextQuery" needs to know of a context.
// The context layer provides these; until it is connected (null table) such a
// rule matches no context. All five must be set in a table.
struct PathMapContextAccess {
    Context* (*symbols_group)(Context* ctx);       // its symbols group, or null
    const char* (*id)(Context* ctx);               // the context ID
    const char* (*name)(Context* ctx);             // its name, or null
    const char* (*full_name)(Context* ctx);        // the path of names from the top
    int (*query)(Context* ctx, const char* query); // non-zero when the context matches
};
// Connects the context layer (null disconnects it); the table is kept by pointer.
void path_map_set_context_access(const PathMapContextAccess* access);
