// Execution control and target access of the Linux back end: stop, continue,
// single step, detach and terminate; memory through /proc/<pid>/mem with
// 8-byte ptrace words for what that cannot move; the
// per-thread register cache; the memory map; ISA, groups and breakpoints.
#include "linux/context_linux.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "linux/context_linux_internal.h"
#include "services/runctrl.h"
#include "services/symbols/symbols_mux.h"
#include "services/profiler/profiler_sst.h"
#include "linux/tracer.h"
#include "services/breakpoint_planting.h"
#include "services/breakpoints.h"
#include "services/context.h"
#include "services/cpudefs.h"
#include "services/waitpid.h"
#include "x86_64/cpudefs_mdep.h"
#include "x86_64/context_hwbp.h"

// ptrace fills and drains the cached register image in place, and offsets into that image are also
// passed to it as offsets into struct user. A layout that differed from the system headers would
// put values into the wrong registers, so a mismatch has to stop the build.
static_assert(sizeof(user_regs_struct) == kRegsGeneralSize);
static_assert(sizeof(struct user) == kRegsUserSize);
static_assert(sizeof(user_fpregs_struct) == kRegsFpSize);
static_assert(offsetof(struct user, u_debugreg) == kRegsDebugOffset);

namespace {

// Bit 8 of EFLAGS, the processor's single-step trap flag.
constexpr uint64_t kTrapFlag = 0x100;
constexpr size_t kWord = 8;
constexpr size_t kMaxErrorProbe = 4096;

// The last memory access's failure, cleared at the start of each access.
MemoryErrorInfo mem_err_info;
// Set only by record_mem_error. An access that succeeds, has size zero or is refused because its
// range wraps leaves it false, and context_get_mem_error_info then has nothing to report.
bool mem_err_valid = false;

// The trace formats print a context as %#lx, which takes an unsigned long and not a pointer.
unsigned long ctx_addr(Context* ctx) { return reinterpret_cast<unsigned long>(ctx); }

void prof_sample_event(void* arg);

// ---- register cache ----

RegisterDefinition* reg_covering(size_t byte) {
    // The table ends at an entry with a null name, and entries of size 0 own no bytes. Where
    // definitions overlap, the first one in table order gives the name.
    for (RegisterDefinition* r = regs_index; r->name != nullptr; r++) {
        if (r->size > 0 && byte >= r->offset && byte < r->offset + r->size)
            return r;
    }
    return nullptr;
}

// Fills the part of the cache that holds `byte` with one request: all general registers, one word
// of the rest of struct user, or the whole floating-point block. ESRCH counts as success here: the
// bytes are marked valid with whatever the cache held before, so registers of a vanished thread
// can still be read.
int load_regs(Context* thread, size_t byte) {
    LinuxContextExtension* ext = linux_ext(thread);
    if (byte < kRegsGeneralSize) {
        if (tracer_ptrace(PTRACE_GETREGS, ext->pid, nullptr, ext->regs) < 0 && errno != ESRCH)
            return -1;
        std::memset(ext->regs_valid, 0xff, kRegsGeneralSize);
        return 0;
    }
    if (byte < kRegsUserSize) {
        // PEEKUSER takes word-aligned offsets. Byte 221, for example, gives 221 & ~7 = 216, and
        // bytes 216 to 223 become valid together.
        const size_t word = byte & ~(kWord - 1);
        long v = tracer_ptrace(PTRACE_PEEKUSER, ext->pid, reinterpret_cast<void*>(word), nullptr);
        // A peeked word may itself be -1, so errno and not the returned value tells a failure.
        if (errno != 0 && errno != ESRCH)
            return -1;
        if (errno == 0)
            std::memcpy(ext->regs + word, &v, kWord);
        std::memset(ext->regs_valid + word, 0xff, kWord);
        return 0;
    }
    if (tracer_ptrace(PTRACE_GETFPREGS, ext->pid, nullptr, ext->regs + kRegsFpOffset) < 0 && errno != ESRCH)
        return -1;
    std::memset(ext->regs_valid + kRegsFpOffset, 0xff, kRegsFpSize);
    return 0;
}

// The kernel checks a new debug address against the length that DR7 still
// gives its slot (an old 8-byte watch refuses an odd address): DR7 is
// cleared before the addresses change and written again after them.
int clear_dr7_before_addresses(Context* thread) {
    LinuxContextExtension* ext = linux_ext(thread);
    constexpr size_t kDr7 = kRegsDebugOffset + 7 * kWord;
    bool moved = false;
    // Only the four address registers DR0 to DR3 count, 32 bytes in all. A change to DR7 alone
    // needs no clearing first.
    for (size_t i = kRegsDebugOffset; i < kRegsDebugOffset + 4 * kWord && !moved; i++) moved = ext->regs_dirty[i] != 0;
    if (!moved)
        return 0;
    if (tracer_ptrace(PTRACE_POKEUSER, ext->pid, reinterpret_cast<void*>(kDr7), nullptr) < 0 && errno != ESRCH)
        return -1;
    // DR7 is marked dirty even if nobody changed it, because the kernel's copy is now zero. The
    // loop in write_back_regs goes up by offset, so the addresses are written first and the cached
    // DR7 after them.
    std::memset(ext->regs_dirty + kDr7, 0xff, kWord);
    return 0;
}

// Sends the changed part of the cache to the kernel; the resuming functions call it just before
// their ptrace request. One dirty byte sends its whole word, or the whole floating-point block,
// and clears the marks of that unit, so the loop passes over its other bytes. After a failure the
// marks of the unsent units stay set, and a later call tries them again.
int write_back_regs(Context* thread) {
    LinuxContextExtension* ext = linux_ext(thread);
    if (ext->regs_dirty == nullptr)
        return 0;
    if (clear_dr7_before_addresses(thread) < 0) {
        int err = errno;
        set_fmt_errno(err, "Cannot write register %s", "dr7");
        return -1;
    }
    for (size_t i = 0; i < kRegsSize; i++) {
        if (ext->regs_dirty[i] == 0)
            continue;
        long r = 0;
        if (i < kRegsFpOffset) {
            const size_t word = i & ~(kWord - 1);
            long v = 0;
            // The full word goes out even if one byte of it changed, so the neighbouring bytes in
            // the cache must be valid. context_write_reg sees to that by loading before it
            // modifies.
            std::memcpy(&v, ext->regs + word, kWord);
            r = tracer_ptrace(PTRACE_POKEUSER, ext->pid, reinterpret_cast<void*>(word), reinterpret_cast<void*>(v));
            if (r >= 0)
                std::memset(ext->regs_dirty + word, 0, kWord);
        } else {
            r = tracer_ptrace(PTRACE_SETFPREGS, ext->pid, nullptr, ext->regs + kRegsFpOffset);
            if (r >= 0)
                std::memset(ext->regs_dirty + kRegsFpOffset, 0, kRegsFpSize);
        }
        if (r >= 0)
            continue;
        // errno is saved before the trace call, which may change it.
        int err = errno;
        RegisterDefinition* def = reg_covering(i);
        const char* name = def != nullptr ? def->name : "?";
        trace(LOG_ALWAYS, "error: writing register %s failed: ctx %#lx, id %s, error %d %s", name, ctx_addr(thread),
              thread->id, err, errno_to_str(err));
        // The thread is gone, so its changes are dropped and success is returned. The caller then
        // goes on to its own ptrace request, which meets the same ESRCH and does the bookkeeping
        // for it.
        if (err == ESRCH) {
            thread->exiting = 1;
            std::memset(ext->regs_dirty, 0, kRegsSize);
            return 0;
        }
        if (def != nullptr)
            set_fmt_errno(err, "Cannot write register %s", def->name);
        else
            errno = err;
        return -1;
    }
    return 0;
}

// ---- resuming ----

int choose_signal(Context* thread) {
    // At a ptrace event stop the kernel may ignore a signal passed with the resume, so the pending
    // ones are kept for a later stop.
    if (linux_ext(thread)->ptrace_event != 0)
        return 0;
    int n = 0;
    // Signals that must not be passed are dropped from the pending set on the way. The one
    // returned stays pending: context_continue removes it once the resume has succeeded, so a
    // failed resume does not lose it. 0 means no signal.
    while (sigset_get_next(&thread->signals_pending, &n)) {
        if (!sigset_get(&thread->signals_dont_pass, n))
            return n;
        sigset_set(&thread->signals_pending, n, 0);
    }
    return 0;
}

void clear_trap_flag(Context* thread) {
    LinuxContextExtension* ext = linux_ext(thread);
    // If the flags are not in the cache, nothing is loaded just to look at them.
    if (ext->regs_valid == nullptr || ext->regs_valid[kRegsEflagsOffset] == 0)
        return;
    uint64_t flags = 0;
    std::memcpy(&flags, ext->regs + kRegsEflagsOffset, sizeof(flags));
    if ((flags & kTrapFlag) == 0)
        return;
    // For example 0x346 becomes 0x246. Only the cache changes here, so write_back_regs has to run
    // afterwards for the thread to see it.
    flags &= ~kTrapFlag;
    std::memcpy(ext->regs + kRegsEflagsOffset, &flags, sizeof(flags));
    std::memset(ext->regs_dirty + kRegsEflagsOffset, 0xff, 4);
}

// On Linux the main thread's id equals the process id, so comparing the two finds it.
bool is_main_thread(Context* thread) { return linux_ext(thread)->pid == linux_ext(thread->parent)->pid; }

// Ends the tracer's bookkeeping for a thread that has just been detached. linux_thread_exited
// comes last because the steps before it still use the thread and its extension.
void after_detach(Context* thread) {
    Context* process = thread->parent;
    if (is_main_thread(thread) && (linux_ext(process)->attach_mode & CONTEXT_ATTACH_SELF) != 0)
        add_waitpid_process(linux_ext(thread)->pid);
    linux_cancel_sample_timer(thread);
    linux_free_regs(thread);
    cpu_disable_stepping_mode(thread);
    linux_thread_exited(thread);
}

// Resumes the thread for one step. No signal goes with the request: pending ones wait for the next
// context_continue. A thread that vanished is marked exiting but still reported as started and put
// on the wait list, so that its end is picked up there.
int do_single_step(Context* thread) {
    LinuxContextExtension* ext = linux_ext(thread);
    if (skip_breakpoint(thread, 1))
        return 0;
    if (!thread->stopped)
        return 0;
    trace(LOG_CONTEXT, "context: single step ctx %#lx, id %s", ctx_addr(thread), thread->id);
    uint32_t mode = 0;
    // The stepping mode is set up before the write-back, so that any register it changes in the
    // cache still reaches the kernel before the thread runs.
    if (cpu_enable_stepping_mode(thread, &mode) < 0 || write_back_regs(thread) < 0)
        return -1;
    // A non-zero mode means the processor set-up makes the stop by itself, so the thread is
    // continued; otherwise the kernel is asked for the step.
    const int request = mode != 0 ? PTRACE_CONT : PTRACE_SINGLESTEP;
    bool resumed = false;
    if (tracer_ptrace(request, ext->pid, nullptr, nullptr) < 0) {
        int err = errno;
        trace(LOG_ALWAYS, "error: ptrace(%s, ...) failed: ctx %#lx, id %s, error %d %s",
              request == PTRACE_CONT ? "PTRACE_CONT" : "PTRACE_SINGLESTEP", ctx_addr(thread), thread->id, err,
              errno_to_str(err));
        if (err != ESRCH) {
            errno = err;
            return -1;
        }
        thread->exiting = 1;
    } else {
        // Set only when the request succeeded, since a thread that is gone will not report a step.
        ext->pending_step = 1;
        resumed = true;
    }
    send_context_started_event(thread);
    // A step mostly stops again within microseconds: that stop is looked for
    // here first, which spares the hand-off through a worker.
    if (resumed)
        add_waitpid_process_resumed(ext->pid);
    else
        add_waitpid_process(ext->pid);
    return 0;
}

// ---- memory ----

// A thread of the process through which its memory can be reached while the
// process's own pid cannot: stopped by the tracer, not the main thread.
Context* stopped_thread_of(Context* process) {
    const int pid = linux_ext(process)->pid;
    // The children form a ring whose anchor is the process itself, so the walk ends when it is
    // back at the anchor.
    for (LINK* l = process->children.next; l != &process->children; l = l->next) {
        Context* t = cldl2ctxp(l);
        // The main thread is passed over because it shares the pid that has just failed.
        if (t->exited || linux_ext(t)->pid == pid)
            continue;
        // In the /proc state a lower-case 't' is a tracing stop; 'T' is a job-control stop.
        if (get_process_state(linux_ext(t)->pid) == 't')
            return t;
    }
    return nullptr;
}

bool peek(int pid, uint64_t addr, uint64_t* word, int* err) {
    // A word of all one bits is valid data, so success is told by errno being 0 after the call and
    // not by the value.
    long v = tracer_ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(addr), nullptr);
    if (errno != 0) {
        *err = errno;
        return false;
    }
    std::memcpy(word, &v, sizeof(v));
    return true;
}

// Size of the inaccessible area from the failing word on: the words that fail
// with the same error, probed up to the end of the request and at most 4096 bytes.
size_t measure_error_area(int pid, uint64_t word_addr, size_t done, size_t size, int err) {
    // The failing word itself counts, hence the start at 8. With size 64, done 16 and the same
    // error throughout, k runs from 8 to 40 and the area is 48, the whole rest of the request. A
    // word that can be read, or that fails with another error, ends the area.
    size_t area = kWord;
    for (size_t k = kWord; k < kMaxErrorProbe; k += kWord) {
        if (done + k >= size)
            break;
        uint64_t w = 0;
        int e = 0;
        if (peek(pid, word_addr + k, &w, &e) || e != err)
            break;
        area = k + kWord;
    }
    return area;
}

// Bulk transfers: the memory file of a task moves a whole range in one call
// instead of one system call per word. Only for ranges above this size.
constexpr size_t kBulkMin = 2 * kWord;

// Bytes moved through /proc/<pid>/mem from the start of [addr, addr + size),
// 0 when it moved nothing. The first word is read with ptrace first, so that
// the memory file is used only where ptrace has access too (a stopped task:
// a running one still gives ESRCH to the word loop and its retry); anything
// the file leaves is done by the word loop, which finds the exact failure.
size_t bulk_transfer(int pid, uint64_t addr, void* buf, size_t size, bool write) {
    // Up to two words the word loop is used alone, which spares opening the file.
    if (size <= kBulkMin)
        return 0;
    uint64_t word = 0;
    int err = 0;
    if (!peek(pid, addr & ~static_cast<uint64_t>(kWord - 1), &word, &err))
        return 0;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/mem", pid);
    Fd f(open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (!f)
        return 0;
    size_t done = 0;
    while (done < size) {
        const off_t at = static_cast<off_t>(addr + done);
        ssize_t n = write ? pwrite(f.get(), static_cast<const uint8_t*>(buf) + done, size - done, at)
                          : pread(f.get(), static_cast<uint8_t*>(buf) + done, size - done, at);
        // An interrupted call moved nothing and is repeated. A short count is normal, for instance
        // where the range runs into an unmapped page: the loop then tries the rest, and an error
        // or zero ends it with the bytes moved so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void record_mem_error(int err, size_t done, size_t area) {
    mem_err_info.error = err;
    mem_err_info.size_valid = done;
    mem_err_info.size_error = area;
    mem_err_valid = true;
}

} // namespace

// The flag says whether a tick is outstanding. cancel_event returns true when it took the tick out
// of the queue; the tick will then not run to drop its own reference, so the reference is dropped
// here.
void linux_cancel_sample_timer(Context* thread) {
    LinuxContextExtension* ext = linux_ext(thread);
    if (!ext->sample_timer_armed)
        return;
    ext->sample_timer_armed = 0;
    if (cancel_event(prof_sample_event, thread, 0))
        context_unlock(thread);
}

void linux_arm_sample_timer(Context* thread, uint64_t delay) {
    LinuxContextExtension* ext = linux_ext(thread);
    ext->sample_timer_armed = 1;
    // The posted tick holds a reference: the thread may be disposed before it runs.
    context_lock(thread);
    post_event_with_delay(prof_sample_event, thread, delay);
}

namespace {

// A tick stops a profiled thread and marks the stop as one for a sample; context_continue arms the
// next tick when the thread runs again. While profiling is off, the tick re-arms itself at ten
// times the delay used there.
void prof_sample_event(void* arg) {
    Context* thread = static_cast<Context*>(arg);
    LinuxContextExtension* ext = linux_ext(thread);
    ext->sample_timer_armed = 0;
    if (!thread->exiting && !thread->exited) {
        if (profiler_sst_is_enabled(thread)) {
            ext->sample_at_stop = 1;
            context_stop(thread);
        } else {
            linux_arm_sample_timer(thread, 400000);
        }
    }
    // Drops the reference this tick held. It comes last because the thread may go away with it; a
    // re-armed tick has taken a reference of its own by then.
    context_unlock(thread);
}

} // namespace

// Asks for a stop and returns without waiting: the stop itself is reported later. Calls made while
// a SIGSTOP is outstanding only count up. The first call sends it and sets stop_tries to 1, the
// next three raise it to 4, and the fifth looks at the process state. A thread that is still alive
// then gets a new SIGSTOP and a fresh count.
int context_stop(Context* thread) {
    LinuxContextExtension* ext = linux_ext(thread);
    trace(LOG_CONTEXT, "context:%s suspending ctx %#lx, id %s", thread->pending_intercept ? "" : " temporary",
          ctx_addr(thread), thread->id);
    if (ext->stop_tries > 3) {
        const int state = get_process_state(ext->pid);
        // No state can be read, so the thread no longer exists. It is marked exiting and the call
        // succeeds, since there is nothing left to stop.
        if (state == EOF) {
            set_context_state_name(thread, "Exited");
            thread->exiting = 1;
            return 0;
        }
        if (state == 'Z') {
            set_context_state_name(thread, "Zombie");
            thread->exiting = 1;
            return 0;
        }
        ext->stop_tries = 0;
        ext->sigstop_posted = 0;
        trace(LOG_ALWAYS, "error: waiting too long to stop %s, stat %c", thread->id, state);
    } else if (ext->sigstop_posted) {
        ext->stop_tries++;
        return 0;
    }
    if (tracer_tkill(ext->pid, SIGSTOP) < 0) {
        int err = errno;
        if (err == ESRCH) {
            set_context_state_name(thread, "Exited");
            thread->exiting = 1;
            return 0;
        }
        trace(LOG_ALWAYS, "error: tkill(SIGSTOP) failed: ctx %#lx, id %s, error %d %s", ctx_addr(thread), thread->id,
              err, errno_to_str(err));
        errno = err;
        return -1;
    }
    ext->sigstop_posted = 1;
    ext->stop_tries++;
    return 0;
}

// Resumes the thread with at most one pending signal, or detaches it if that was requested and
// nothing stands in the way. Breakpoint handling comes first and may turn the resume into a single
// step or take it over completely. A thread that vanished is reported as started and waited for,
// as after a normal resume.
int context_continue(Context* thread) {
    LinuxContextExtension* ext = linux_ext(thread);
    int step = 0;
    if (cpu_bp_on_resume(thread, &step) < 0)
        return -1;
    if (step)
        return do_single_step(thread);
    if (skip_breakpoint(thread, 0))
        return 0;
    const int signal = choose_signal(thread);
    trace(LOG_CONTEXT, "context: resuming ctx %#lx, id %s, with signal %d", ctx_addr(thread), thread->id, signal);
    // Must precede the write-back: it changes only the cached flags, and a trap flag left set
    // would stop the thread after one instruction.
    clear_trap_flag(thread);
    if (write_back_regs(thread) < 0)
        return -1;
    // A SIGSTOP still on its way would stop the thread after the detach, with no tracer to resume
    // it, and a pending signal would be lost. Either one postpones the detach to a later stop. An
    // empty pending set also means that `signal` is 0 here.
    const bool detach = ext->detach_requested && !ext->sigstop_posted && sigset_is_empty(&thread->signals_pending);
    const int request = detach ? PTRACE_DETACH : PTRACE_CONT;
    if (tracer_ptrace(request, ext->pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) < 0) {
        int err = errno;
        trace(LOG_ALWAYS, "error: ptrace(%s, ...) failed: ctx %#lx, id %s, error %d %s",
              detach ? "PTRACE_DETACH" : "PTRACE_CONT", ctx_addr(thread), thread->id, err, errno_to_str(err));
        if (err != ESRCH) {
            errno = err;
            return -1;
        }
        thread->exiting = 1;
        send_context_started_event(thread);
        add_waitpid_process(ext->pid);
        return 0;
    }
    // Removed only now that the kernel has accepted the resume; the error returns above leave it
    // pending for the next attempt.
    sigset_set(&thread->signals_pending, signal, 0);
    if (signal == SIGKILL)
        ext->sigkill_posted = 1;
    send_context_started_event(thread);
    if (detach) {
        after_detach(thread);
        return 0;
    }
    add_waitpid_process_resumed(ext->pid);
    // The detach had to wait, and ptrace can detach only a stopped thread. A SIGSTOP brings the
    // thread back to a stop, from which a later context_continue can detach it.
    if (ext->detach_requested && !ext->sigstop_posted) {
        if (tracer_tkill(ext->pid, SIGSTOP) == 0)
            ext->sigstop_posted = 1;
    } else if (!thread->exiting) {
        linux_arm_sample_timer(thread, 40000);
    }
    return 0;
}

int context_single_step(Context* thread) {
    // Only context_continue carries out a detach, so a step asked for after the request goes
    // there.
    if (linux_ext(thread)->detach_requested)
        return context_continue(thread);
    return do_single_step(thread);
}

// Carries out a resume mode on a thread or, for a detach, on a process. A `break` out of the
// switch means that the mode does not fit the context and leads to ERR_INV_CONTEXT, while an
// unknown mode gives ERR_UNSUPPORTED.
int context_resume(Context* ctx, int mode, unsigned, uint64_t, uint64_t) {
    switch (mode) {
    case RM_RESUME:
        if (!context_has_state(ctx))
            break;
        return context_continue(ctx);
    case RM_STEP_INTO: {
        if (!context_has_state(ctx))
            break;
        if (linux_ext(ctx)->detach_requested)
            return context_continue(ctx);
        // The answer is not needed, as a step follows in either case; the call is made for its
        // preparation and its possible failure.
        int step = 0;
        if (cpu_bp_on_resume(ctx, &step) < 0)
            return -1;
        return do_single_step(ctx);
    }
    case RM_DETACH: {
        if (ctx == nullptr || context_has_state(ctx))
            break;
        trace(LOG_CONTEXT, "context: detach ctx %#lx, id %s", ctx_addr(ctx), ctx->id);
        // Break instructions left behind would kill the process at its next
        // hit: when they cannot be taken out, the process stays traced.
        if (unplant_breakpoints(ctx) < 0)
            return -1;
        ctx->exiting = 1;
        ctx->pending_intercept = 0;
        // This case only marks the process and its threads. Each thread leaves when
        // context_continue finds the request set and nothing outstanding.
        linux_ext(ctx)->detach_requested = 1;
        // A thread stopped by a breakpoint, watchpoint or signal just before
        // the detach may still wait to be reported suspended: run control
        // would keep it stopped for a client that no longer cares, and it
        // would never reach its detach. It is let go like the others.
        for (LINK* l = ctx->children.next; l != &ctx->children; l = l->next) {
            Context* t = cldl2ctxp(l);
            if (t->exited)
                continue;
            t->exiting = 1;
            t->pending_intercept = 0;
            linux_ext(t)->detach_requested = 1;
        }
        return 0;
    }
    case RM_TERMINATE:
        if (!context_has_state(ctx))
            break;
        // The kill travels as a pending signal and is delivered by the resume for which
        // choose_signal picks it. At a ptrace event stop no signal is passed, so it then stays
        // pending for a later resume.
        sigset_set(&ctx->signals_pending, SIGKILL, 1);
        return context_continue(ctx);
    default:
        errno = ERR_UNSUPPORTED;
        return -1;
    }
    // A mode that exists, asked of a context it does not apply to.
    errno = ERR_INV_CONTEXT;
    return -1;
}

int context_can_resume(Context* ctx, int mode) {
    switch (mode) {
    case RM_RESUME:
        return 1;
    case RM_STEP_INTO:
    case RM_TERMINATE:
        return context_has_state(ctx) ? 1 : 0;
    case RM_DETACH:
        return ctx != nullptr && !context_has_state(ctx) ? 1 : 0;
    default:
        return 0;
    }
}

// Reads in bulk as far as that goes, then word by word, which also finds the exact place of a
// failure. If a process's own pid gives ESRCH, the whole read starts again through one of its
// stopped threads. On failure the buffer holds the bytes before the failing word, and the error
// details are recorded.
int context_read_mem(Context* ctx, uint64_t address, void* buf, size_t size) {
    trace(LOG_CONTEXT, "context: read memory ctx %#lx, id %s, address %#lx, size %zu", ctx_addr(ctx), ctx->id,
          static_cast<unsigned long>(address), size);
    mem_err_valid = false;
    std::memset(&mem_err_info, 0, sizeof(mem_err_info));
    if (size == 0)
        return 0;
    // The sum wraps when the range passes the top of the address space: 0xfffffffffffffff8 + 16
    // gives 8, which is below the start.
    if (address + size < address) {
        trace(LOG_CONTEXT, "context: read past the end of memory: ctx %#lx, id %s, addr %#lx, size %u", ctx_addr(ctx),
              ctx->id, static_cast<unsigned long>(address), static_cast<unsigned>(size));
        errno = EFAULT;
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(buf);
    Context* via = ctx;
    for (;;) {
        const int pid = linux_ext(via)->pid;
        size_t done = bulk_transfer(pid, address, out, size, false);
        int err = 0;
        // Starts at the word that holds the first byte not yet moved. For address 0x1003 and size
        // 10 the words are 0x1000 and 0x1008: the first gives bytes 0x1003 to 0x1007 and `done` 5,
        // the second 0x1008 to 0x100c and `done` 10. After a complete bulk read with an unaligned
        // end, the last word is read once more, with the same result.
        uint64_t word_addr = (address + done) & ~static_cast<uint64_t>(kWord - 1);
        for (; word_addr < address + size; word_addr += kWord) {
            uint64_t word = 0;
            if (!peek(pid, word_addr, &word, &err))
                break;
            const uint64_t from = word_addr < address ? address : word_addr;
            const uint64_t to = word_addr + kWord > address + size ? address + size : word_addr + kWord;
            std::memcpy(out + (from - address), reinterpret_cast<uint8_t*>(&word) + (from - word_addr), to - from);
            done = static_cast<size_t>(to - address);
        }
        // Only a context without register state, that is a process, is retried this way. Once
        // `via` is a thread that has state, ESRCH is final.
        if (err == ESRCH && !context_has_state(via)) {
            Context* t = stopped_thread_of(via);
            if (t != nullptr) {
                via = t;
                continue;
            }
        }
        if (err != 0) {
            trace(LOG_CONTEXT, "context: ptrace(PTRACE_PEEKDATA, ...) failed: ctx %#lx, id %s, addr %#lx, error %d %s",
                  ctx_addr(ctx), ctx->id, static_cast<unsigned long>(word_addr), err, errno_to_str(err));
        }
        // Puts the program's own bytes back where break instructions are planted. This is needed
        // after a partial read too, but only for the `done` bytes that were read.
        if (check_breakpoints_on_memory_read(ctx, address, buf, done) < 0)
            return -1;
        if (err == 0)
            return 0;
        record_mem_error(err, done, measure_error_area(pid, word_addr, done, size, err));
        // Set after the probing, whose ptrace calls change errno.
        errno = err;
        return -1;
    }
}

// Works like context_read_mem, with the same bulk step, word loop and retry through a stopped
// thread. The buffer is not const because the breakpoint hook changes it before the transfer, so
// the caller can get it back altered.
int context_write_mem(Context* ctx, uint64_t address, void* buf, size_t size) {
    trace(LOG_CONTEXT, "context: write memory ctx %#lx, id %s, address %#lx, size %zu", ctx_addr(ctx), ctx->id,
          static_cast<unsigned long>(address), size);
    mem_err_valid = false;
    std::memset(&mem_err_info, 0, sizeof(mem_err_info));
    if (size == 0)
        return 0;
    if (address + size < address) {
        trace(LOG_CONTEXT, "context: write past the end of memory: ctx %#lx, id %s, addr %#lx, size %u", ctx_addr(ctx),
              ctx->id, static_cast<unsigned long>(address), static_cast<unsigned>(size));
        errno = EFAULT;
        return -1;
    }
    // Must run before any byte is written, so that planted break instructions stay in memory when
    // the range covers them.
    if (check_breakpoints_on_memory_write(ctx, address, buf, size) < 0)
        return -1;
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    Context* via = ctx;
    for (;;) {
        const int pid = linux_ext(via)->pid;
        size_t done = bulk_transfer(pid, address, buf, size, true);
        int err = 0;
        uint64_t word_addr = (address + done) & ~static_cast<uint64_t>(kWord - 1);
        for (; word_addr < address + size; word_addr += kWord) {
            const uint64_t from = word_addr < address ? address : word_addr;
            const uint64_t to = word_addr + kWord > address + size ? address + size : word_addr + kWord;
            uint64_t word = 0;
            // ptrace writes whole words, so a partly covered word is read first and merged. For
            // address 0x1006 and size 4, bytes 6 and 7 of the word at 0x1000 are replaced, then
            // bytes 0 and 1 of the word at 0x1008. Fully covered words need no read.
            if (to - from < kWord && !peek(pid, word_addr, &word, &err)) {
                trace(LOG_CONTEXT,
                      "context: ptrace(PTRACE_PEEKDATA, ...) failed: ctx %#lx, id %s, addr %#lx, error %d %s",
                      ctx_addr(ctx), ctx->id, static_cast<unsigned long>(word_addr), err, errno_to_str(err));
                break;
            }
            std::memcpy(reinterpret_cast<uint8_t*>(&word) + (from - word_addr), in + (from - address), to - from);
            if (tracer_ptrace(PTRACE_POKEDATA, pid, reinterpret_cast<void*>(word_addr), reinterpret_cast<void*>(word)) <
                0) {
                err = errno;
                // ESRCH on a process is not logged as an error, because the write may still
                // succeed through a stopped thread.
                if (!(err == ESRCH && !context_has_state(via)))
                    trace(LOG_ALWAYS,
                          "error: ptrace(PTRACE_POKEDATA, ...) failed: ctx %#lx, id %s, addr %#lx, error %d %s",
                          ctx_addr(ctx), ctx->id, static_cast<unsigned long>(word_addr), err, errno_to_str(err));
                break;
            }
            done = static_cast<size_t>(to - address);
        }
        if (err == ESRCH && !context_has_state(via)) {
            Context* t = stopped_thread_of(via);
            if (t != nullptr) {
                // The write hook changed the buffer; undo that before it runs again.
                if (check_breakpoints_on_memory_read(ctx, address, buf, size) < 0)
                    return -1;
                if (check_breakpoints_on_memory_write(ctx, address, buf, size) < 0)
                    return -1;
                via = t;
                continue;
            }
        }
        if (err == 0)
            return 0;
        record_mem_error(err, done, measure_error_area(pid, word_addr, done, size, err));
        errno = err;
        return -1;
    }
}

int context_get_mem_error_info(MemoryErrorInfo* info) {
    if (!mem_err_valid) {
        set_errno(ERR_OTHER, "Extended memory error info not available");
        return -1;
    }
    *info = mem_err_info;
    return 0;
}

// Serves register bytes from the cache and loads what is missing. A load validates a whole word or
// block, so the loop mostly passes over the bytes that follow. With a null buffer it only fills
// the cache, which is how context_write_reg uses it.
int context_read_reg(Context* thread, RegisterDefinition* def, unsigned offset, unsigned size, void* buf) {
    LinuxContextExtension* ext = linux_ext(thread);
    const size_t start = def->offset + offset;
    if (ext->regs == nullptr || start + size > kRegsSize) {
        errno = ext->regs == nullptr ? ERR_INV_CONTEXT : ERR_INV_DATA_SIZE;
        return -1;
    }
    for (size_t i = start; i < start + size; i++) {
        if (ext->regs_valid[i])
            continue;
        if (load_regs(thread, i) < 0) {
            int err = errno;
            trace(LOG_ALWAYS, "error: reading registers failed: ctx %#lx, id %s, error %d %s", ctx_addr(thread),
                  thread->id, err, errno_to_str(err));
            errno = err;
            return -1;
        }
    }
    if (buf != nullptr)
        std::memcpy(buf, ext->regs + start, size);
    return 0;
}

// Changes only the cache and marks the bytes dirty; the kernel sees them when write_back_regs runs
// before the next resume.
int context_write_reg(Context* thread, RegisterDefinition* def, unsigned offset, unsigned size, const void* buf) {
    LinuxContextExtension* ext = linux_ext(thread);
    const size_t start = def->offset + offset;
    if (ext->regs == nullptr || start + size > kRegsSize) {
        errno = ext->regs == nullptr ? ERR_INV_CONTEXT : ERR_INV_DATA_SIZE;
        return -1;
    }
    // The old contents must be loaded before they are modified, because the write-back sends whole
    // words or the whole floating-point block. One read call covers the entire range, hence the
    // break after it.
    for (size_t i = start; i < start + size; i++) {
        if (ext->regs_valid[i])
            continue;
        if (context_read_reg(thread, def, offset, size, nullptr) < 0)
            return -1;
        break;
    }
    // An unchanged value is not marked dirty, which spares a system call at the next resume.
    if (std::memcmp(ext->regs + start, buf, size) == 0)
        return 0;
    std::memcpy(ext->regs + start, buf, size);
    std::memset(ext->regs_dirty + start, 0xff, size);
    return 0;
}

namespace {

// The kernel's number of the interrupted system call; not in the register
// table, whose order is seen by clients.
RegisterDefinition* orig_rax_def() {
    static RegisterDefinition def = [] {
        RegisterDefinition d{};
        d.name = "orig_rax";
        // The general registers lie at the start of the cache in the layout of user_regs_struct,
        // so the structure's offset is the cache offset as well.
        d.offset = offsetof(user_regs_struct, orig_rax);
        d.size = 8;
        d.dwarf_id = d.eh_frame_id = -1;
        return d;
    }();
    return &def;
}

} // namespace

int context_get_syscall_restart(Context* thread, int64_t* nr) {
    return context_read_reg(thread, orig_rax_def(), 0, sizeof(*nr), nr);
}

// Takes effect at the next resume, like any register write. On x86-64 Linux the value -1 keeps the
// kernel from restarting the interrupted call.
int context_set_syscall_restart(Context* thread, int64_t nr) {
    return context_write_reg(thread, orig_rax_def(), 0, sizeof(nr), &nr);
}

unsigned context_word_size(Context*) { return 8; }

// An address is its own canonical form, and only the context changes, to the one that owns the
// memory. The reported block is the aligned 1 MiB around the address: 0x7f1234567890 lies in the
// block at 0x7f1234500000. Each output except canonical_ctx may be null.
int context_get_canonical_addr(Context* ctx, uint64_t addr, Context** canonical_ctx, uint64_t* canonical_addr,
                               uint64_t* block_addr, uint64_t* block_size) {
    constexpr uint64_t kBlock = 0x100000;
    *canonical_ctx = ctx->memory_space;
    if (canonical_addr != nullptr)
        *canonical_addr = addr;
    if (block_addr != nullptr)
        *block_addr = addr & ~(kBlock - 1);
    if (block_size != nullptr)
        *block_size = kBlock;
    return 0;
}

Context* context_get_group(Context* ctx, int group) {
    static bool cpu_ready = false;
    switch (group) {
    case CONTEXT_GROUP_INTERCEPT:
        return ctx;
    case CONTEXT_GROUP_CPU:
        // The disassembler is set up once, when the CPU group is first asked for.
        if (!cpu_ready) {
            ini_cpu_disassembler(context_cpu_group());
            cpu_ready = true;
        }
        return context_cpu_group();
    default:
        return ctx->memory_space;
    }
}

int context_get_supported_bp_access_types(Context* ctx) { return cpu_bp_get_capabilities(ctx); }

int context_plant_breakpoint(TargetBreakpoint* bp) { return cpu_bp_plant(bp); }

int context_unplant_breakpoint(TargetBreakpoint* bp) { return cpu_bp_remove(bp); }

int context_get_memory_map(Context* ctx, MemoryRegionArray* map) {
    char path[4096];
    std::snprintf(path, sizeof(path), "/proc/%d/maps", linux_ext(ctx->memory_space)->pid);
    // The "e" opens the file close-on-exec, so a process started meanwhile does not inherit it. On
    // failure errno is left as fopen set it.
    FILE* f = std::fopen(path, "re");
    if (f == nullptr)
        return -1;
    linux_read_maps(f, map);
    std::fclose(f);
    return 0;
}

int context_get_isa(Context* ctx, uint64_t addr, IsaInfo* isa) {
    std::memset(isa, 0, sizeof(*isa));
    isa->def = "X86_64";
    if (get_context_isa(ctx, addr, &isa->isa, &isa->addr, &isa->size) < 0)
        return -1;
    // Where no particular ISA is known for the address, the default names the entry to look up. A
    // name that is not in the table leaves the size and alignment at the 0 set above.
    const char* name = isa->isa != nullptr ? isa->isa : isa->def;
    struct IsaShape {
        const char* name;
        unsigned max_size;
        unsigned alignment;
    };
    static const IsaShape shapes[] = {
        {"386", 15, 0}, {"X86_64", 15, 0}, {"ARM", 4, 4},   {"A64", 4, 4},
        {"PPC", 4, 4},  {"PPC64", 4, 4},   {"Thumb", 4, 2}, {"ThumbEE", 4, 2},
    };
    for (const IsaShape& s : shapes) {
        if (std::strcmp(name, s.name) == 0) {
            isa->max_instruction_size = s.max_size;
            isa->alignment = s.alignment;
            break;
        }
    }
    return 0;
}

// ---- /proc maps ----

namespace {

// Makes room for one more region: the capacity goes from 0 to 8, then doubles. The array may move,
// so pointers into it are stale after the call. The new entries are zeroed, and linux_read_maps
// relies on that for the fields it does not set.
void grow_map(MemoryRegionArray* map) {
    if (map->region_cnt < map->region_max)
        return;
    const unsigned max = map->region_max < 8 ? 8 : map->region_max * 2;
    map->regions = static_cast<MemoryRegion*>(loc_realloc(map->regions, sizeof(MemoryRegion) * max));
    std::memset(map->regions + map->region_max, 0, sizeof(MemoryRegion) * (max - map->region_max));
    map->region_max = max;
}

} // namespace

// Turns the lines of a maps file into regions appended to `map`. Adjacent pieces of one file are
// joined, and memory directly behind a region is taken as its bss. Other mappings without a file,
// such as [stack], are left out.
void linux_read_maps(FILE* f, MemoryRegionArray* map) {
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
        unsigned long start = 0, end = 0, offs = 0, major = 0, minor = 0;
        long inode = 0;
        char perm[16];
        int consumed = 0;
        // %n is not counted as a conversion, so a complete line gives 7. It records where the name
        // begins. A line of another form ends the reading, and the regions found so far are kept.
        if (std::sscanf(line, "%lx-%lx %15s %lx %lx:%lx %ld%n", &start, &end, perm, &offs, &major, &minor, &inode,
                        &consumed) != 7)
            break;
        char* name = line + consumed;
        while (*name == ' ' || *name == '\t') name++;
        size_t len = std::strcspn(name, "\n");
        if (len > 4095)
            len = 4095;
        name[len] = 0;
        uint32_t flags = 0;
        if (std::strchr(perm, 'r'))
            flags |= MM_FLAG_READ;
        if (std::strchr(perm, 'w'))
            flags |= MM_FLAG_WRITE;
        if (std::strchr(perm, 'x'))
            flags |= MM_FLAG_EXECUTE;
        // Mappings without any access, such as guard areas, are not listed.
        if (flags == 0)
            continue;
        // Device 08:01, for example, becomes 0x801.
        const uint64_t dev = (major << 8) | minor;
        MemoryRegion* prev = map->region_cnt > 0 ? &map->regions[map->region_cnt - 1] : nullptr;
        const uint32_t given = MM_VALID_ADDR | MM_VALID_SIZE | MM_VALID_FILE_OFFS | MM_VALID_FILE_SIZE;
        if (inode != 0 && name[0] != '[') {
            // Joins a piece that continues the previous region both in memory and in the file. A
            // region at 0x1000 of size 0x1000 with file offset 0, followed by 0x2000-0x5000 at
            // offset 0x1000, becomes one region of size 0x4000. An executable region is not
            // extended, and neither is one that already has a bss tail, for which size and
            // file_size differ.
            if (prev != nullptr && (prev->flags & MM_FLAG_EXECUTE) == 0 && prev->file_size == prev->size &&
                prev->dev == dev && prev->ino == static_cast<uint64_t>(inode) &&
                prev->addr + prev->file_size == start && prev->file_offs + prev->file_size == offs) {
                prev->flags |= flags;
                prev->size = prev->file_size = end - prev->addr;
                continue;
            }
            grow_map(map);
            MemoryRegion* r = &map->regions[map->region_cnt++];
            r->addr = start;
            r->size = r->file_size = end - start;
            r->file_offs = offs;
            r->dev = dev;
            r->ino = static_cast<uint64_t>(inode);
            r->flags = flags;
            r->valid = given;
            r->file_name = loc_strdup(name);
            continue;
        }
        if (name[0] == 0 || std::strcmp(name, "[heap]") == 0) {
            // Anonymous memory that does not begin exactly where the last region ends belongs to
            // no file here and is dropped.
            if (prev == nullptr || prev->addr + prev->size != start)
                continue;
            if (prev->flags & MM_FLAG_EXECUTE) {
                grow_map(map);
                // Fetched again because grow_map may have moved the array.
                prev = &map->regions[map->region_cnt - 1];
                MemoryRegion* r = &map->regions[map->region_cnt++];
                r->addr = start;
                r->size = end - start;
                r->bss = 1;
                r->flags = flags;
                r->valid = given;
                r->dev = prev->dev;
                r->ino = prev->ino;
                // Numbered as if the file went on behind the previous region; file_size stays 0,
                // as no byte of it comes from the file.
                r->file_offs = prev->file_offs + prev->size;
                r->file_name = prev->file_name != nullptr ? loc_strdup(prev->file_name) : nullptr;
            } else {
                prev->flags |= flags;
                // Only size grows while file_size stays, and the difference is the bss. A region
                // at 0x3000 with 0x1000 file bytes, followed by anonymous 0x4000-0x6000, ends with
                // size 0x3000 and file_size 0x1000.
                prev->size = end - prev->addr;
            }
        }
    }
    // getline allocates the line with malloc, so it goes back through free.
    std::free(line);
}
