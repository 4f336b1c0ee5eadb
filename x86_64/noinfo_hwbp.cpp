/*
 * Gives fixed answers to the hardware breakpoint hooks: planting and removing fail through errno,
 * the others return 0, and the context is not touched.
 */
#include "x86_64/noinfo_hwbp.h"

#include <cerrno>

#include "framework/errors.h"

int cpu_bp_on_resume(Context*, int* single_step) {
    *single_step = 0;
    return 0;
}

int cpu_bp_on_suspend(Context*, int* triggered) {
    *triggered = 0;
    return 0;
}

int cpu_bp_get_capabilities(Context*) { return 0; }

int cpu_bp_plant(TargetBreakpoint*) {
    errno = ERR_UNSUPPORTED;
    return -1;
}

int cpu_bp_remove(TargetBreakpoint*) {
    errno = ERR_UNSUPPORTED;
    return -1;
}
