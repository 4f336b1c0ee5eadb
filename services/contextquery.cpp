// Context queries and the ContextQuery service.
#include "services/contextquery.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/json.h"
#include "framework/myalloc.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "services/context.h"

namespace {

inline constexpr char kContextQuery[] = "ContextQuery";

// Property names are compared without regard to case, but the fallback entry "*" is looked up by
// exact comparison. Nothing removes an entry, so a replaced comparator stays in the list behind
// the newer one.
struct Comparator {
    std::string name;
    ContextQueryComparator callback;
};

// Registration order; the newest is searched first.
std::vector<Comparator> comparators;

// One condition of a path part: a property and its value, or (no property)
// a name condition or a wildcard ("*", "**").
struct Condition {
    // Set only for an unquoted asterisk. A quoted "*" goes through read_string and becomes an
    // ordinary name condition whose value happens to be an asterisk.
    bool wildcard = false; // value is "*" or "**"
    bool has_attr = false;
    std::string attr;
    std::string value;
};

// All conditions of a part apply to the same level of the tree and must hold together. A part
// stored by the parser has at least one.
struct Part {
    std::vector<Condition> conditions;
};

// The current query, parts in path order (first level first).
std::vector<Part> query_parts;
// Set by a leading '/'. The first part must then match an object that has no parent.
bool query_abs = false;

// Points into the condition being tested or at the literal "Name", so a comparator that wants to
// keep the name must copy it.
const char* attr_name_now = nullptr;

const char kMissingName[] = "Invalid context query syntax: missing context name, property or wildcard";
const char kBadWildcard[] = "Invalid context query syntax: * and ** are the only valid wildcards";
const char kBadEscape[] = "Invalid context query syntax: \" and \\ are the only characters that can be escaped";
const char kNoClosingQuote[] = "Invalid context query syntax: missing closing quote character";
const char kBadSymbol[] =
    "Invalid context query syntax: unquoted strings must only contain alphanumerical characters or '_'";
const char kMissingValue[] = "Invalid context query syntax: missing value";
const char kBadNumber[] = "Invalid context query syntax: expecting [0-9] or ',' or '/' after number";
const char kSeveralValues[] =
    "Invalid context query syntax: can't assign several values to a property at the same time";
const char kMissingProperty[] = "Invalid context query syntax: missing property";

// ASCII letters, digits and '_' only, whatever the locale. A value such as my-app or P12.34 has to
// be quoted because of the '-' and the '.'.
bool is_symbol_char(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// Characters after which a name, property or wildcard is missing.
bool ends_item(char ch) { return ch == 0 || ch == ',' || ch == '/' || ch == '='; }

// Reads the text and reports the first syntax error by its message.
class Parser {
public:
    explicit Parser(const char* text) : p_(text) {}

    // Parses the whole text; completed parts go to `parts`. Null on success.
    const char* run(std::vector<Part>& parts, bool& abs) {
        // The flag is set before anything after the slash is checked. "/" alone therefore fails
        // with kMissingName but leaves an absolute query with no parts, a state
        // run_context_query_ext has to handle.
        if (*p_ == '/') {
            abs = true;
            p_++;
        }
        if (ends_item(*p_))
            return kMissingName;
        for (;;) {
            Part part;
            for (;;) {
                Condition cond;
                if (*p_ == '*') {
                    p_++;
                    cond.wildcard = true;
                    cond.value = "*";
                    if (*p_ == '*') {
                        p_++;
                        cond.value = "**";
                    }
                    // A wildcard has to end its part: "*,ID=P1" is rejected here, while "ID=P1,*"
                    // is accepted.
                    if (*p_ != '/' && *p_ != 0)
                        return kBadWildcard;
                } else {
                    std::string name;
                    if (const char* err = read_string(name))
                        return err;
                    if (*p_ == '=') {
                        p_++;
                        if (ends_item(*p_))
                            return kMissingValue;
                        std::string value;
                        // An unquoted value that starts with a digit may hold digits only, so
                        // ID=12ab fails with kBadNumber and must be written ID="12ab". A following
                        // '=' is let through this test so that a=1=2 gets the more exact
                        // kSeveralValues message below.
                        if (*p_ >= '0' && *p_ <= '9') {
                            while (*p_ >= '0' && *p_ <= '9') value += *p_++;
                            if (*p_ != 0 && *p_ != ',' && *p_ != '/' && *p_ != '=')
                                return kBadNumber;
                        } else if (const char* err = read_string(value)) {
                            return err;
                        }
                        if (*p_ == '=')
                            return kSeveralValues;
                        cond.has_attr = true;
                        cond.attr = std::move(name);
                        cond.value = std::move(value);
                    } else {
                        cond.value = std::move(name);
                    }
                }
                part.conditions.push_back(std::move(cond));
                if (*p_ == ',') {
                    p_++;
                    if (ends_item(*p_))
                        return kMissingProperty;
                    continue;
                }
                if (*p_ == '/' || *p_ == 0)
                    break;
                // Only a quoted string can end here: a further condition of
                // the same part follows without a comma.
            }
            // A part is stored only when it is complete. An error inside a later part returns
            // earlier and leaves just the parts before it.
            parts.push_back(std::move(part));
            if (*p_ == 0)
                return nullptr;
            // The current character must be '/', since the end of the text has just been handled.
            // Another level has to follow, so "a/" and "a//b" are errors.
            p_++;
            if (ends_item(*p_))
                return kMissingName;
        }
    }

private:
    // A quoted string or a symbol.
    const char* read_string(std::string& out) {
        // Quoting allows any character, including the separators, and also an empty string. The
        // text "a\"b" in quotes yields a"b; a backslash before anything but a quote or a backslash
        // is an error.
        if (*p_ == '"') {
            p_++;
            for (;;) {
                char ch = *p_;
                if (ch == 0)
                    return kNoClosingQuote;
                p_++;
                if (ch == '"')
                    return nullptr;
                if (ch == '\\') {
                    ch = *p_;
                    if (ch == 0)
                        return kNoClosingQuote;
                    if (ch != '"' && ch != '\\')
                        return kBadEscape;
                    p_++;
                }
                out += ch;
            }
        }
        // The ending character is left for run to examine. run has already ruled out an ending
        // character at the first position, so an unquoted string is never empty.
        while (!ends_item(*p_)) {
            if (!is_symbol_char(*p_))
                return kBadSymbol;
            out += *p_++;
        }
        return nullptr;
    }

    // Read position in the caller's text, which is not copied and must outlive the parser.
    const char* p_;
};

// Parses into the current query; the message of a syntax error, or null.
// The parts completed before an error stay in the query.
const char* parse(const char* text) {
    // The previous query is dropped before the text is looked at, so a failed parse never leaves
    // old parts mixed with new ones.
    query_parts.clear();
    query_abs = false;
    if (text == nullptr || *text == 0)
        return nullptr;
    return Parser(text).run(query_parts, query_abs);
}

// Calls a comparator with the property name published for the call.
int call_comparator(ContextQueryComparator cb, const char* attr, void* obj, const char* value) {
    // The destructor puts back the earlier name rather than null, so a comparator that leads to
    // another comparator call still sees its own property name afterwards. It also runs if the
    // callback throws.
    struct Publish {
        const char* saved;
        explicit Publish(const char* name) : saved(attr_name_now) { attr_name_now = name; }
        ~Publish() { attr_name_now = saved; }
    } publish(attr);
    return cb(static_cast<Context*>(obj), value);
}

// The newest comparator registered under the property name decides alone, even when it says no.
// Only if there is none are the "*" comparators asked, and one yes is enough. A condition without
// property tests "Name", so the query main means Name=main. An unknown property simply does not
// match; it is not reported as an error.
bool condition_holds(const Condition& cond, void* obj) {
    if (cond.wildcard)
        return true;
    const char* attr = cond.has_attr ? cond.attr.c_str() : "Name";
    for (auto it = comparators.rbegin(); it != comparators.rend(); ++it) {
        if (strcasecmp(it->name.c_str(), attr) == 0) {
            return call_comparator(it->callback, attr, obj, cond.value.c_str()) != 0;
        }
    }
    for (auto it = comparators.rbegin(); it != comparators.rend(); ++it) {
        if (it->name == "*" && call_comparator(it->callback, attr, obj, cond.value.c_str()) != 0)
            return true;
    }
    return false;
}

// Only the first condition counts. In "ID=P1,**" the wildcard comes second and merely accepts the
// object, without spanning levels.
bool is_descendant_wildcard(const Part& part) {
    return !part.conditions.empty() && part.conditions[0].wildcard && part.conditions[0].value == "**";
}

// Matches the parts up to `last` (path order) with the object as the level of part `last`.
bool match_parts(void* obj, size_t last, void* (*get_parent)(void*)) {
    const Part& part = query_parts[last];
    if (is_descendant_wildcard(part)) {
        if (last == 0)
            return true;
        for (void* o = obj; o != nullptr; o = get_parent(o)) {
            if (match_parts(o, last - 1, get_parent))
                return true;
        }
        return false;
    }
    // The ancestors are matched before the object's own conditions. Each plain part uses up one
    // level, so "a/b" fails for a context without a parent whatever its name.
    if (last > 0) {
        void* parent = get_parent(obj);
        if (parent == nullptr || !match_parts(parent, last - 1, get_parent))
            return false;
    } else if (query_abs && get_parent(obj) != nullptr) {
        // Without the leading slash the first part may match at any depth: main finds a process or
        // a thread of that name, /main only a context at the top.
        return false;
    }
    for (const Condition& cond : part.conditions) {
        if (!condition_holds(cond, obj))
            return false;
    }
    return true;
}

// The comparison is exact and case-sensitive, unlike the lookup of the property name.
int cmp_id(Context* ctx, const char* value) { return std::strcmp(ctx->id, value) == 0; }

// A context without a name goes by its ID, so the query P12 also finds an unnamed process P12.
int cmp_name(Context* ctx, const char* value) {
    const char* name = ctx->name != nullptr ? ctx->name : ctx->id;
    return std::strcmp(name, value) == 0;
}

// The whole message is read before the reply is begun. A syntax error goes out as the error of the
// reply, and the array is still written, empty, to keep the reply's shape.
void command_query(const char* token, Channel* c) {
    // The text is freed however the reading of the message ends.
    LocPtr<char> text_owner(json_read_alloc_string(&c->inp));
    char* text = text_owner.get();
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);

    int error = 0;
    // The code is copied out of errno at once, before the stream calls below can change it.
    if (parse_context_query(text) < 0)
        error = errno;
    protocol_begin_reply(&c->out, token, error);
    write_stream(&c->out, '[');
    if (error == 0) {
        bool first = true;
        for (LINK* l = context_root.next; l != &context_root; l = l->next) {
            Context* ctx = ctxl2ctxp(l);
            // A record can outlive the exit of its context while references to it are held, hence
            // the test.
            if (ctx->exited || !run_context_query(ctx))
                continue;
            if (!first)
                write_stream(&c->out, ',');
            json_write_string(&c->out, ctx->id);
            first = false;
        }
    }
    write_stream(&c->out, ']');
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

// Lists names in search order, newest first. A name registered twice appears twice, and a "*"
// fallback is listed like the others.
void command_get_attr_names(const char* token, Channel* c) {
    json_test_char(&c->inp, MARKER_EOM);
    protocol_begin_reply(&c->out, token, 0);
    write_stream(&c->out, '[');
    bool first = true;
    for (auto it = comparators.rbegin(); it != comparators.rend(); ++it) {
        if (!first)
            write_stream(&c->out, ',');
        json_write_string(&c->out, it->name.c_str());
        first = false;
    }
    write_stream(&c->out, ']');
    write_stream(&c->out, 0);
    protocol_end_reply(&c->out);
}

} // namespace

// Appending gives the newest entry priority because the searches run backwards. Do not call this
// from inside a comparator: growing the vector invalidates the iterators condition_holds is using.
void add_context_query_comparator(const char* attr_name, ContextQueryComparator callback) {
    comparators.push_back({attr_name, callback});
}

int parse_context_query(const char* query) {
    const char* err = parse(query);
    if (err == nullptr)
        return 0;
    errno = set_errno(ERR_OTHER, err);
    return -1;
}

int run_context_query(Context* ctx) { return run_context_query_ext(ctx, get_context_parent); }

int run_context_query_ext(void* obj, void* (*get_parent)(void* obj)) {
    // With no parts, query_abs tells the empty query, which matches everything, from an absolute
    // one whose first part failed to parse, which matches nothing.
    if (query_parts.empty())
        return query_abs ? 0 : 1;
    // Matching starts with the last part at the object and works upwards, since only the parent of
    // an object can be asked for.
    return match_parts(obj, query_parts.size() - 1, get_parent) ? 1 : 0;
}

// The null parent of a process ends the upward walk and marks the top level for absolute queries.
void* get_context_parent(void* ctx) { return static_cast<Context*>(ctx)->parent; }

// This replaces the module's current query, so a call between parse_context_query and
// run_context_query changes what the latter matches. For the text "a/b c" the second part fails at
// the space and the context is matched against "a" alone.
int context_query(Context* ctx, const char* query) {
    parse(query);
    return run_context_query(ctx);
}

const char* get_context_query_attr_name() { return attr_name_now; }

// These two are registered first here, so a comparator added later under the same name takes
// precedence over them.
void ini_context_query_service(Protocol* proto) {
    add_context_query_comparator("ID", cmp_id);
    add_context_query_comparator("Name", cmp_name);
    add_command_handler(proto, kContextQuery, "query", command_query);
    add_command_handler(proto, kContextQuery, "getAttrNames", command_get_attr_names);
}
