// Build flavour of the framework: the client checks programming errors with
// assertions and names source positions in fatal errors; the agent does not.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(VYR_CLIENT)
#define VYR_ENABLE_ASSERTS 1
#else
#define VYR_ENABLE_ASSERTS 0
#endif

// Programming-error check: active in the client build, compiled out in the agent.
#if VYR_ENABLE_ASSERTS
#define VYR_ASSERT(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "Assertion failed: %s, %s:%d\n", #cond, __FILE__, __LINE__);                          \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)
#else
#define VYR_ASSERT(cond) ((void)0)
#endif
