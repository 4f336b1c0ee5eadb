#include "linux/noinfo_expressions.h"

#include <vector>

namespace {
std::vector<ExpressionIdentifierCallback> identifier_callbacks;
}

void add_identifier_callback(ExpressionIdentifierCallback callback) { identifier_callbacks.push_back(callback); }
