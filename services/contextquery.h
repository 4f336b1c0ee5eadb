// Context queries: a path of conditions, one part per level of the context
// tree (process, then thread), matched by name, property or wildcard; and
// the ContextQuery service that runs them for clients ("query",
// "getAttrNames"). Services contribute properties by registering
// comparators. Dispatch thread only; queries are not reentrant.
#pragma once

struct Context;
struct Protocol;

// Non-zero when the context's property matches the value text.
typedef int (*ContextQueryComparator)(Context* ctx, const char* value);

// Prepends a comparator for a property name (copied). The newest comparator
// of a name wins; one named "*" is a fallback for names no comparator has.
void add_context_query_comparator(const char* attr_name, ContextQueryComparator callback);

// Parses a query into the module's current query (valid until the current
// event ends): 0, or -1 with errno set to a message code (ERR_OTHER) that
// names the syntax error. Null or empty text is the empty query.
int parse_context_query(const char* query);
// Matches a context against the current query; the empty query matches every
// context unless it was absolute.
int run_context_query(Context* ctx);
// The same match over objects of any kind, with their parents given by `get_parent`.
int run_context_query_ext(void* obj, void* (*get_parent)(void* obj));
// The parent function that fits contexts.
void* get_context_parent(void* ctx);
// Parses and matches in one call; a syntax error is not reported: the parts
// parsed before it are matched.
int context_query(Context* ctx, const char* query);
// The property name whose comparator is being called, null outside a call.
const char* get_context_query_attr_name();

// Registers the "ID" and "Name" comparators and the service's commands.
void ini_context_query_service(Protocol* proto);
