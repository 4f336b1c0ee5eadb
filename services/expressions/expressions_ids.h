// Expression IDs as clients send them back: "EXPR" and a decimal number for
// created expressions, and symbol-based IDs ("S", the parent context or
// frame ID with every "." doubled, ".", a symbol ID) that stand for a symbol
// in the scope of their parent and are rebuilt by every command. IDs are
// client input, so the parsers accept exactly the forms the service writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The largest number of an "EXPR" ID: the counter wraps to 0 after it, so
// every number it gives out is one the parser accepts.
inline constexpr uint32_t kExprIdMax = 0x7fffffff;

// True when `id` is "EXPR" followed by decimal digits and nothing else,
// their value fitting 32 bits unsigned; the value goes to `number`.
bool expressions_parse_expr_id(const char* id, uint32_t* number);

// The next "EXPR" ID from `*counter`, which it advances (wrapping to 0 after
// kExprIdMax), skipping IDs for which `in_use` holds. Empty only when every
// number is in use.
std::string expressions_next_expr_id(uint32_t* counter, const std::function<bool(const std::string&)>& in_use);

// "S", the parent (cut at 255 characters) with every "." doubled, ".", the symbol ID.
std::string expressions_make_symbol_id(const std::string& parent, const std::string& symbol_id);

// Splits a symbol-based ID: the parent is read up to the first "." that is
// not followed by another one (each ".." standing for one ".") and cut at 255
// characters; the rest is the symbol ID. False for an ID that does not start
// with "S" or has no such ".".
bool expressions_parse_symbol_id(const char* id, std::string* parent, std::string* symbol_id);
