// What the files of the proxy symbol reader share: the per-channel cache
// with its entry kinds, the two flush lists, the request and reply helpers,
// the reply handlers, and the flushing listeners. The cache and its entries,
// the reader's slots, the replies and the flushing each live in a file of
// their own. Dispatch thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/link.h"
#include "services/cache.h"
#include "services/loc_machine.h"
#include "services/stacktrace.h"
#include "services/symbols/symbols_mux.h"

struct Channel;
struct Context;
struct ErrorReport;
struct InputStream;
struct ReplyHandlerInfo;

namespace symbols_proxy {

inline constexpr char kSymbols[] = "Symbols";
inline constexpr char kSymbolsLock[] = "Symbols";

inline constexpr int kBuckets = 127;
inline constexpr int kTables = 9;

enum : int {
    TABLE_SYM_INFO = 0,
    TABLE_FIND_NAME = 1,
    TABLE_FIND_ADDR = 2,
    TABLE_FIND_SCOPE = 3,
    TABLE_LIST = 4,
    TABLE_FILE = 5,
    TABLE_FRAME = 6,
    TABLE_ADDRESS = 7,
    TABLE_LOCATION = 8,
};

inline constexpr uint32_t kSymInfoMagic = 0x38254865;
inline constexpr uint32_t kFindMagic = 0x89058765;
inline constexpr uint32_t kFileInfoMagic = 0x87653487;
inline constexpr uint32_t kFrameInfoMagic = 0x10837608;
inline constexpr uint32_t kAddressInfoMagic = 0x28658765;
inline constexpr uint32_t kLocInfoMagic = 0x09878751;
inline constexpr uint32_t kArrayTypeMagic = 0x92745446;

// Bounds on what a peer's location program may make the agent read: a
// memory read is at most one register wide, a piece at most 64 KiB.
inline constexpr int64_t kMaxReadSize = 8;
inline constexpr uint64_t kMaxPieceBits = uint64_t(64) << 13;

struct Entry;

// A list link that knows its entry (entries are not standard-layout).
struct Node {
    LINK link;
    Entry* entry;
};

inline Entry* node_entry(LINK* l) { return reinterpret_cast<Node*>(l)->entry; }

// The head every cached answer shares.
struct Entry {
    uint32_t magic = 0;
    Node bucket{};     // in its hash bucket (or, for array types, its symbol's list)
    Node flush{};      // in flush_rc or flush_mm
    DataCache cache{}; // transactions waiting for the reply
    ReplyHandlerInfo* pending = nullptr;
    ErrorReport* error = nullptr;
    int error_code = 0;     // the plain code of `error`
    Context* ctx = nullptr; // referenced
    bool disposed = false;

    Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    virtual ~Entry();
    virtual bool is_pending() const { return pending != nullptr; }

    void set_error(int err);
    // A fresh message code for the cached error.
    int error_errno() const;
};

// Heap blocks of a command list (expression code, implicit values).
struct Blocks {
    std::vector<void*> list;
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks();
};

struct ArrayTypeCache : Entry {
    uint64_t length = 0;
    bool has_type = false;
    std::string type_id;
};

// A string of a reply that may be absent.
struct OptStr {
    bool set = false;
    std::string s;
    const char* c() const { return set ? s.c_str() : nullptr; }
    void clear() {
        set = false;
        s.clear();
    }
};

struct SymInfoCache : Entry {
    std::string id;
    OptStr type_id, base_type_id, index_type_id, container_id, name;
    int update_policy = 0;
    bool stale = false;
    int sym_class = 0;
    int type_class = 0;
    bool has_size = false, has_length = false, has_lower_bound = false;
    int frame = STACK_NO_FRAME;
    uint32_t flags = 0;
    SymbolProperties props{};
    uint64_t size = 0;
    uint64_t length = 0;
    int64_t lower_bound = 0;
    bool size_negative = false;
    std::vector<std::string> children;
    ReplyHandlerInfo* pending_children = nullptr;
    ErrorReport* error_children = nullptr;
    bool context_done = false;
    bool children_done = false;
    LINK arrays; // its ArrayTypeCache entries

    SymInfoCache() { list_init(&arrays); }
    ~SymInfoCache() override;
    bool is_pending() const override { return pending != nullptr || pending_children != nullptr; }
};

struct FindSymCache : Entry {
    int update_policy = 0;
    int frame = STACK_NO_FRAME;
    uint64_t ip = 0;
    uint64_t addr = 0;
    bool has_scope = false;
    std::string scope_id;
    std::string name;
    std::vector<std::string> ids;
    ~FindSymCache() override;
};

struct FileInfoCache : Entry {
    uint64_t addr = 0;
    SymbolFileInfo info{};
    OptStr file_name;
    ErrorReport* file_error = nullptr;
    ~FileInfoCache() override;
};

// One command sequence as handed out, with the commands it owns.
struct Sequence {
    StackTracingCommandSequence seq{};
    std::vector<StackTracingCommand> cmds;
};

struct Inlined {
    InlinedFunctionInfo info{};
    ~Inlined();
};

struct FrameInfoCache : Entry {
    uint64_t addr = 0;
    StackTracingInfo info{};
    std::unique_ptr<Sequence> fp;
    std::vector<std::unique_ptr<Sequence>> regs;
    std::vector<StackTracingCommandSequence*> reg_ptrs;
    std::vector<std::unique_ptr<Inlined>> subs;
    std::vector<InlinedFunctionInfo*> sub_ptrs;
    Blocks blocks;
    bool props_form = false;
};

struct AddressInfoCache : Entry {
    uint64_t addr = 0;
    OptStr isa;
    uint64_t range_addr = 0;
    uint64_t range_size = 0;
    uint64_t plt = 0;
};

struct LocInfoCache : Entry {
    std::string id;
    uint64_t ip = 0;
    LocationInfo info{};
    std::vector<StackTracingCommand> cmds;
    std::vector<DiscriminantRange> discr;
    Blocks blocks;
};

// One per channel that asked a question.
struct SymbolsCache {
    Channel* channel = nullptr;
    bool service_available = false;
    bool use_frame_info = false;
    bool no_frame_info = false;
    LINK tables[kTables][kBuckets];
};

// The handle this reader makes: the common head, then its entry.
struct ProxySymbol {
    Symbol head;
    SymInfoCache* entry;
};

// ---- global state (symbols_proxy_cache.cpp) ----

extern std::vector<SymbolsCache*>& root; // newest first
extern LINK flush_rc;                    // entries that depend on a run state, oldest first
extern LINK flush_mm;                    // all other entries but array types, oldest first
extern bool symbols_cleanup_posted;      // the cleanup tick is armed
extern bool symbols_cleanup_delayed;     // the cache was used since the last tick
extern FindSymCache* find_next_owner;    // the find whose results find_next hands out
extern size_t find_next_pos;             // the next of its results
extern int id2register_error;            // a peer register ID of the answer being read named no register

extern SymbolReader proxy_reader_symbol_reader;

// ---- the cache and its entries (symbols_proxy_cache.cpp) ----

// Unlinks the entry and frees it unless a reply is still to come; the reply
// handler frees it then.
void dispose_entry(Entry* e);
// Frees an entry no list holds any more.
void free_entry(Entry* e);

unsigned bucket_of(uint64_t sum);

// The cache of the running transaction's channel, created on first use (and
// the cleanup tick armed); null when the transaction has no channel.
SymbolsCache* get_symbols_cache();
// Whether a request can go out; check_can_send raises why it cannot.
bool can_send(SymbolsCache* s);
void check_can_send(SymbolsCache* s);
// The transaction's channel for the requests about one symbol; raises without one.
Channel* symbol_channel();
// Links a new entry into its bucket (at the head) and flush list (at the
// tail; none for null) and references its context.
void insert_entry(Entry* e, uint32_t magic, LINK* bucket, LINK* flush, Context* ctx);

// The symbol of a peer ID: its entry, made (without a request) when new.
Symbol* id2symbol_or_raise(SymbolsCache* s, const char* id);
Symbol* id2symbol_here(const char* id);
// The live entry of a handle; raises for a handle that is not this reader's.
SymInfoCache* entry_of(Symbol* sym);

// The frame (changed for the top frame and callers) and the IP of a query.
uint64_t get_symbol_ip(Context* ctx, int* frame, uint64_t addr);
const char* ctx_or_frame_id(Context* ctx, int frame);

// ---- requests (symbols_proxy_cache.cpp) ----

void arg_string(Channel* c, const char* s);
void arg_u64(Channel* c, uint64_t n);
// Ends the command and waits for its reply.
[[noreturn]] void send_and_wait(Channel* c, DataCache* cache);

// ---- replies (symbols_proxy_replies.cpp) ----

void validate_context(Channel* c, void* arg, int error);
void validate_children(Channel* c, void* arg, int error);
void validate_array_type_id(Channel* c, void* arg, int error);
void validate_find(Channel* c, void* arg, int error);
void validate_location_info(Channel* c, void* arg, int error);
void validate_frame(Channel* c, void* arg, int error);
void validate_file(Channel* c, void* arg, int error);
void validate_address_info(Channel* c, void* arg, int error);

// ---- flushing and cleanup (symbols_proxy_flush.cpp) ----

// Registers the context, memory-map and channel close listeners.
void ini_flushing();

// Microseconds between two cleanup ticks.
inline constexpr uint64_t kCleanupDelay = 1000000;
// Flush lists longer than this are shortened faster than by one entry a tick.
inline constexpr size_t kCleanupListMax = 1024;

// How the cleanup tick is posted: the event queue's delayed post; a test sets
// its own to fire the tick itself.
extern void (*symbols_cleanup_post)(EventCallBack handler, void* arg, uint64_t delay);

// The cleanup tick: defers a second when the cache was used since the last
// tick, else cleans both flush lists; re-posts itself until both are empty.
void symbols_cleanup_event(void* arg);
// One cleanup step on a flush list: disposes the entries examined from its
// head (1, or half the excess over kCleanupListMax and one more) except those
// a transaction waits on. Returns the number examined.
size_t clean_flush_list(LINK* list);

} // namespace symbols_proxy
