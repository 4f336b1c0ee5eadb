// Making and parsing the two forms of expression IDs.
#include "services/expressions/expressions_ids.h"

#include <cstdio>
#include <cstring>

namespace {

// Parent and symbol IDs are held in buffers of 256 bytes.
constexpr size_t kMaxIdText = 255;

} // namespace

bool expressions_parse_expr_id(const char* id, uint32_t* number) {
    if (std::strncmp(id, "EXPR", 4) != 0)
        return false;
    const char* p = id + 4;
    // Without this test a bare "EXPR" would skip the digit loop and be accepted as number 0.
    if (*p == 0)
        return false;
    uint64_t n = 0;
    for (; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps n within 32 bits before the next multiplication, so no
        // digit string, however long, can wrap it: "EXPR4294967296" fails on its last digit.
        if (n > UINT32_MAX)
            return false;
    }
    *number = static_cast<uint32_t>(n);
    return true;
}

std::string expressions_next_expr_id(uint32_t* counter, const std::function<bool(const std::string&)>& in_use) {
    // One try for each number from 0 to kExprIdMax, so the search ends even when all are taken.
    for (uint64_t tries = 0; tries <= kExprIdMax; tries++) {
        const uint32_t n = *counter > kExprIdMax ? 0 : *counter;
        *counter = n == kExprIdMax ? 0 : n + 1;
        char id[32];
        std::snprintf(id, sizeof(id), "EXPR%u", n);
        if (!in_use(id))
            return id;
    }
    return "";
}

std::string expressions_make_symbol_id(const std::string& parent, const std::string& symbol_id) {
    std::string id = "S";
    // The limit counts characters before doubling, matching how the parser counts them.
    const size_t len = parent.size() < kMaxIdText ? parent.size() : kMaxIdText;
    for (size_t i = 0; i < len; i++) {
        id += parent[i];
        // Parent "P1.2" with symbol "X" becomes "SP1..2.X", leaving the single "." as separator.
        if (parent[i] == '.')
            id += '.';
    }
    id += '.';
    id += symbol_id;
    return id;
}

bool expressions_parse_symbol_id(const char* id, std::string* parent, std::string* symbol_id) {
    if (id[0] != 'S')
        return false;
    parent->clear();
    const char* p = id + 1;
    for (;;) {
        if (*p == 0)
            return false;
        if (*p == '.') {
            if (p[1] != '.')
                break;
            p++;
        }
        // Characters past the limit are dropped but still scanned, so the separator is found.
        if (parent->size() < kMaxIdText)
            *parent += *p;
        p++;
    }
    *symbol_id = p + 1;
    if (symbol_id->size() > kMaxIdText)
        symbol_id->resize(kMaxIdText);
    return true;
}
