// Processes, threads and debug events of the Linux back end.
#include "linux/context_linux.h"

#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "framework/errors.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "linux/context_linux_internal.h"
#include "services/expressions/expression_grammar.h"
#include "services/runctrl.h"
#include "services/elf/elf.h"
#include "services/elf/elf_loader.h"
#include "services/elf/elf_symbols.h"
#include "services/profiler/profiler_sst.h"
#include "linux/tracer.h"
#include "services/breakpoint_planting.h"
#include "services/breakpoints.h"
#include "services/context.h"
#include "services/memorymap.h"
#include "services/contextquery.h"
#include "services/cpudefs.h"
#include "services/waitpid.h"
#include "x86_64/cpudefs_mdep.h"
#include "x86_64/context_hwbp.h"

// Turns wait reports from traced Linux tasks into a tree of process and thread contexts and the
// events sent about them. waitpid_listener splits the reports into exits and stops; a stop is
// matched to a context, created if need be, then goes through prepare_thread, handle_event and
// record_stop in that order. Live contexts sit in a pid hash, while processes awaiting their first
// stop wait on attach_list or detach_list. Tasks that no event announces are found by scanning
// /proc. init_contexts_sys_dep has to run first, since the lists and extension offsets are
// unusable before it.
long linux_ext_offset = 0;

namespace {

// Bucket count for the pid hash: pid 1024 lands in bucket 1, and pids 1 and 1024 share that chain.
constexpr int kPidHashSize = 1023;
constexpr int kTraceOptions = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                              PTRACE_O_TRACEVFORKDONE | PTRACE_O_TRACEEXIT;
// The six option bits are 2, 4, 8, 16, 32 and 64, which add up to 126 or 0x7e. The assertion fails
// the build if the set is changed without updating this value.
static_assert(kTraceOptions == 0x7e);

// Holds processes and threads together. A process and its main thread have the same pid and so
// share a bucket; a lookup tells them apart by whether parent is set.
LINK context_pid_hash[kPidHashSize];
long pid_hash_link_offset = 0;
// Processes waiting for their first stop: being attached, or forked children
// to be detached. Linked through list_link, newest first.
LINK attach_list;
// Filled by new_process_child when children are not to be followed, and emptied by
// detach_forked_child at the first stop or by event_pid_exited if the child ends sooner.
LINK detach_list;

LINK* hash_link(Context* ctx) { return context_ext<LINK>(ctx, pid_hash_link_offset); }
// Inverse of hash_link: steps back from the embedded link to the context that contains it, so both
// must use the same offset.
Context* hashl2ctxp(LINK* l) { return reinterpret_cast<Context*>(reinterpret_cast<char*>(l) - pid_hash_link_offset); }

// The pid in the extension must be set before this call, because it picks the bucket; changing it
// afterwards would leave the context on a chain where lookups do not search.
void pid_hash_add(Context* ctx) {
    list_add_last(hash_link(ctx), &context_pid_hash[linux_ext(ctx)->pid % kPidHashSize]);
}

void pid_hash_remove(Context* ctx) {
    LINK* l = hash_link(ctx);
    // Contexts that never went live (detached forks) were never linked.
    if (l->next != nullptr)
        list_remove(l);
}

// Runs on the exited event, so a context leaves the hash whichever path reported its end.
void pid_hash_context_exited(Context* ctx, void*) { pid_hash_remove(ctx); }

ContextEventListener pid_hash_listener = {nullptr, pid_hash_context_exited, nullptr, nullptr, nullptr, nullptr};

// Code 0 is a plain signal stop with no ptrace event. An unexpected code is logged and still gives
// a printable name, so callers can format the result without a check.
const char* event_name(int event) {
    switch (event) {
    case 0:
        return "none";
    case PTRACE_EVENT_FORK:
        return "fork";
    case PTRACE_EVENT_VFORK:
        return "vfork";
    case PTRACE_EVENT_CLONE:
        return "clone";
    case PTRACE_EVENT_EXEC:
        return "exec";
    case PTRACE_EVENT_VFORK_DONE:
        return "vfork-done";
    case PTRACE_EVENT_EXIT:
        return "exit";
    }
    trace(LOG_ALWAYS, "event_name(): unexpected event code %d", event);
    return "unknown";
}

// Works for attach_list and detach_list alike, as both chain contexts through list_link. The walk
// ends on returning to the head, so an empty list gives null.
Context* find_on_list(LINK* head, int pid) {
    for (LINK* l = head->next; l != head; l = l->next) {
        Context* c = ctxl2ctxp(l);
        if (linux_ext(c)->pid == pid)
            return c;
    }
    return nullptr;
}

// A process with no children counts as fully exited, because the loop then finds nothing to object
// to.
bool all_threads_exited(Context* process) {
    for (LINK* l = process->children.next; l != &process->children; l = l->next) {
        if (!cldl2ctxp(l)->exited)
            return false;
    }
    return true;
}

// list_link serves both the pending lists and the global list of contexts, so a context waiting on
// attach_list must be removed from there before it comes here.
void make_live(Context* ctx) {
    list_add_last(&ctx->list_link, &context_root);
    pid_hash_add(ctx);
}

// Builds the context of a thread and announces it. A null creator means the thread was found by
// attaching rather than reported by a clone or fork event. The context is linked to its process,
// the global list and the hash before the created event goes out, so listeners can already look it
// up.
Context* add_thread(Context* process, Context* creator, int tid) {
    LinuxContextExtension* pext = linux_ext(process);
    Context* ctx = create_context(pid2id(tid, pext->pid));
    LinuxContextExtension* ext = linux_ext(ctx);
    ext->pid = tid;
    // A newly traced task is expected to report a SIGSTOP first; prepare_thread clears the mark
    // when that stop arrives.
    ext->sigstop_posted = 1;
    ext->attach_mode = pext->attach_mode;
    // Three parallel buffers of equal size: the cached register bytes, which of them are current,
    // and which were changed and still have to be written to the thread.
    ext->regs = static_cast<uint8_t*>(loc_alloc_zero(kRegsSize));
    ext->regs_valid = static_cast<uint8_t*>(loc_alloc_zero(kRegsSize));
    ext->regs_dirty = static_cast<uint8_t*>(loc_alloc_zero(kRegsSize));
    ctx->memory_space = process;
    ctx->big_endian = process->big_endian;
    if (creator != nullptr) {
        sigset_copy(&ctx->signals_dont_stop, &creator->signals_dont_stop);
        sigset_copy(&ctx->signals_dont_pass, &creator->signals_dont_pass);
        // The thread keeps a pointer to its creator, so it takes a reference that holds the
        // creator in memory even after that one has exited.
        context_lock(creator);
        ctx->creator = creator;
    }
    ctx->parent = process;
    context_lock(process);
    // A thread that appears while its process is being detached is born exiting and inherits the
    // request, so it is not held for a client.
    if (pext->detach_requested) {
        ctx->exiting = 1;
        ext->detach_requested = 1;
    } else if (creator == nullptr || creator->parent != process) {
        // Threads found by attaching, and the first thread of a forked process, are to be held for
        // the client unless the mode forbids it. A thread cloned inside the same process has a
        // creator with the same parent and keeps running.
        if ((pext->attach_mode & CONTEXT_ATTACH_NO_STOP) == 0)
            ctx->pending_intercept = 1;
    }
    list_add_last(&ctx->sibling_link, &process->children);
    make_live(ctx);
    ctx->ref_count = 1;
    profiler_sst_add(ctx);
    trace(LOG_EVENTS, "event: new context %#lx, id %s", reinterpret_cast<unsigned long>(ctx), ctx->id);
    send_context_created_event(ctx);
    return ctx;
}

// Tasks a scan attached whose first stop is still to come, with their
// process's pid: one that ends before it stops may have started a thread no
// scan saw, so its end calls for another scan.
std::map<int, int>& scan_attached = *new std::map<int, int>;

// Whether this agent traces the task (attached, its first stop still to come).
bool traced_by_agent(int tid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/status", tid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    // Starts at -1, which no process id equals, so a status text without the tracer line reads as
    // not traced by this agent.
    int tracer = -1;
    char line[256];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            tracer = static_cast<int>(std::strtol(line + 10, nullptr, 10));
            break;
        }
    }
    std::fclose(f);
    return tracer == getpid();
}

// Attaches every task of the process that has no context and is not traced
// yet. A task the agent already attached (whose first stop is still to come)
// refuses a second PTRACE_ATTACH with EPERM and needs nothing more. Returns
// the number of tasks that call for another scan: those attached, and those
// that ended or were ending before they could be: a listing of the tasks
// taken while others end may skip some, and an untraced task that ends may
// have started one that no scan saw yet, which nothing else would ever report.
// A task counts once for refusing (`refused`): one traced by another
// debugger refuses every time.
int attach_new_tasks(Context* process, std::set<int>* refused) {
    int again = 0;
    int cnt = 0;
    // If the task directory cannot be opened the count stays 0, the loop is skipped and the scan
    // reports nothing new.
    int* tids = get_thread_ids(linux_ext(process)->pid, &cnt);
    for (int i = 0; i < cnt; i++) {
        if (context_find_from_pid(tids[i], 1) != nullptr)
            continue;
        if (tracer_ptrace(PTRACE_ATTACH, tids[i], nullptr, nullptr) < 0) {
            // ESRCH means the task is gone. EPERM is ambiguous: it also comes back for a task this
            // agent already holds, so the tracer is looked up before the task is counted as
            // ending.
            const bool ended = errno == ESRCH || (errno == EPERM && !traced_by_agent(tids[i]));
            // insert reports true only the first time a tid is added. A task held by another
            // debugger thus yields 1 on the first pass and 0 on the next, which lets the repeated
            // scan come to an end.
            if (ended && refused->insert(tids[i]).second)
                again++;
            continue;
        }
        // Keeps the owning process's pid, so that an end before the first stop can be traced back
        // to the process that needs another scan.
        scan_attached[tids[i]] = linux_ext(process)->pid;
        add_waitpid_process(tids[i]);
        again++;
    }
    return again;
}

// Scans until a scan finds nothing new. Bounded: threads that keep ending
// faster than they can be attached must not hold the agent for good.
void attach_all_new_tasks(Context* process) {
    // Shared by the passes; a fresh set for each pass would count the same refusing task again and
    // the loop would run to its limit.
    std::set<int> refused;
    for (int pass = 0; pass < 1000; pass++)
        if (attach_new_tasks(process, &refused) == 0)
            return;
    trace(LOG_ALWAYS, "Warning: threads of %s keep changing while being attached", process->id);
}

// Completes an attach when the main thread first stops: the process goes live, then its main
// thread is added, then the remaining tasks are attached. With tasks 100, 101 and 102 in process
// 100, the loop attaches 101 and 102; the follow-up scan skips 100, which has a context, and finds
// the other two already traced.
void attach_first_stop(Context* process, int signal) {
    LinuxContextExtension* pext = linux_ext(process);
    const int pid = pext->pid;
    list_remove(&process->list_link);
    make_live(process);
    process->ref_count = 1;
    profiler_sst_add(process);
    send_context_created_event(process);
    Context* main_thread = add_thread(process, nullptr, pid);
    // A process that asked to be traced itself reports SIGTRAP at its first stop, so no SIGSTOP is
    // outstanding. Left set, the mark would stay until some later SIGSTOP.
    if (signal == SIGTRAP && (pext->attach_mode & CONTEXT_ATTACH_SELF) != 0)
        linux_ext(main_thread)->sigstop_posted = 0;
    int cnt = 0;
    int* tids = get_thread_ids(pid, &cnt);
    for (int i = 0; i < cnt; i++) {
        if (tids[i] == pid)
            continue;
        if (tracer_ptrace(PTRACE_ATTACH, tids[i], nullptr, nullptr) < 0) {
            int err = errno;
            trace(LOG_ALWAYS, "error: ptrace(PTRACE_ATTACH) failed: pid %d, error %d %s", tids[i], err,
                  errno_to_str(err));
        } else {
            scan_attached[tids[i]] = pid;
        }
        add_waitpid_process(tids[i]);
    }
    // Threads that ran meanwhile may have created threads the scan did not
    // see; their creators are not traced for clones yet, so nothing else
    // would ever report them.
    attach_all_new_tasks(process);
    if (pext->attach_callback != nullptr) {
        ContextAttachCallBack done = pext->attach_callback;
        void* data = pext->attach_data;
        // The fields are cleared before the call so the callback cannot run a second time. It runs
        // before record_stop, so the main thread is not yet marked as stopped when the client
        // hears of the attach.
        pext->attach_callback = nullptr;
        pext->attach_data = nullptr;
        done(0, process, data);
    }
}

void detach_forked_child(Context* child) {
    const int pid = linux_ext(child)->pid;
    list_remove(&child->list_link);
    // The child's memory was copied from the parent with break instructions in it. They have to
    // come out while the child is still traced and stopped; once detached, hitting one would raise
    // a SIGTRAP that nobody handles.
    unplant_breakpoints(child);
    child->exited = 1;
    if (tracer_ptrace(PTRACE_DETACH, pid, nullptr, nullptr) < 0) {
        int err = errno;
        trace(LOG_ALWAYS, "error: ptrace(PTRACE_DETACH) failed: pid %d, error %d %s", pid, err, errno_to_str(err));
    }
    // Gives up the reference that new_process_child set through ref_count.
    context_unlock(child);
}

// Creates the context of a forked process and either brings it live with its main thread or parks
// it until it can be detached. The caller has already registered the pid with the wait code.
void new_process_child(Context* thread, int child_pid) {
    Context* process = thread->parent;
    LinuxContextExtension* text = linux_ext(thread);
    Context* child = create_context(pid2id(child_pid, 0));
    LinuxContextExtension* cext = linux_ext(child);
    cext->pid = child_pid;
    // The child is traced through its parent's fork options, so its first stop must not be treated
    // like that of a process which asked to be traced.
    cext->attach_mode = text->attach_mode & ~CONTEXT_ATTACH_SELF;
    child->memory_access |= MEM_ACCESS_INSTRUCTION | MEM_ACCESS_DATA | MEM_ACCESS_USER;
    child->memory_space = child;
    child->big_endian = process->big_endian;
    context_lock(thread);
    child->creator = thread;
    sigset_copy(&child->signals_dont_stop, &thread->signals_dont_stop);
    sigset_copy(&child->signals_dont_pass, &thread->signals_dont_pass);
    child->ref_count = 1;
    // Done for both outcomes below: a child that is to be detached also needs its inherited
    // breakpoints on record, or unplant_breakpoints would have nothing to remove.
    clone_breakpoints_on_process_fork(thread, child);
    if (cext->attach_mode & CONTEXT_ATTACH_CHILDREN) {
        make_live(child);
        profiler_sst_add(child);
        send_context_created_event(child);
        // The creator belongs to another process here, so add_thread requests an intercept for the
        // child's first thread unless the mode says not to stop.
        add_thread(child, thread, child_pid);
    } else {
        list_add_first(&child->list_link, &detach_list);
    }
}

// Learns the pid of the new task and decides whether it is a thread or a process. When ptrace
// cannot supply a pid, the task is looked for in /proc; that search covers the tasks of this
// process, so it can recover a lost thread but not a forked child.
void handle_new_task(Context* thread, int event) {
    Context* process = thread->parent;
    LinuxContextExtension* ext = linux_ext(thread);
    unsigned long msg = 0;
    int child_pid = 0;
    if (tracer_ptrace(PTRACE_GETEVENTMSG, ext->pid, nullptr, &msg) < 0) {
        int err = errno;
        if (err != ESRCH) {
            trace(LOG_ALWAYS, "error: ptrace(PTRACE_GETEVENTMSG) failed; pid %d, error %d %s", ext->pid, err,
                  errno_to_str(err));
            return;
        }
        child_pid = get_child_pid(linux_ext(process)->pid);
    } else if (msg == SIGKILL) {
        child_pid = get_child_pid(linux_ext(process)->pid);
    } else {
        child_pid = static_cast<int>(msg);
    }
    if (child_pid == 0) {
        trace(LOG_ALWAYS, "cannot trace %s - aborted by SIGKILL", event_name(event));
        return;
    }
    add_waitpid_process(child_pid);
    // A group leader has its own pid as group id. Child 205 with group 200 is a thread of process
    // 200, while child 205 with group 205 is a new process.
    if (get_thread_group_id(child_pid) == child_pid) {
        new_process_child(thread, child_pid);
        return;
    }
    // The new thread's context may already exist when an attach scan found it first.
    if (context_find_from_pid(child_pid, 1) != nullptr)
        return;
    add_thread(process, thread, child_pid);
}

// Looks for a thread that was cloned just before its creator was killed and whose clone event
// never came. It is set up much as in add_thread, but is always marked exiting and never asks for
// an intercept.
void find_lost_clone(Context* thread) {
    Context* process = thread->parent;
    const int tid = get_child_pid(linux_ext(process)->pid);
    if (tid == 0)
        return;
    const int state = get_process_state(tid);
    // A negative state means the task has vanished since the listing, so there is nothing to
    // track.
    if (state < 0)
        return;
    LinuxContextExtension* pext = linux_ext(process);
    Context* ctx = create_context(pid2id(tid, pext->pid));
    LinuxContextExtension* ext = linux_ext(ctx);
    ext->pid = tid;
    ext->sigstop_posted = 1;
    ext->attach_mode = pext->attach_mode;
    ext->detach_requested = pext->detach_requested;
    ext->regs = static_cast<uint8_t*>(loc_alloc_zero(kRegsSize));
    ext->regs_valid = static_cast<uint8_t*>(loc_alloc_zero(kRegsSize));
    ext->regs_dirty = static_cast<uint8_t*>(loc_alloc_zero(kRegsSize));
    ctx->exiting = 1;
    ctx->memory_space = process;
    ctx->big_endian = process->big_endian;
    sigset_copy(&ctx->signals_dont_stop, &thread->signals_dont_stop);
    sigset_copy(&ctx->signals_dont_pass, &thread->signals_dont_pass);
    context_lock(thread);
    ctx->creator = thread;
    ctx->parent = process;
    context_lock(process);
    list_add_last(&ctx->sibling_link, &process->children);
    make_live(ctx);
    ctx->ref_count = 1;
    trace(LOG_ALWAYS, "error: lost clone %s", ctx->id);
    trace(LOG_EVENTS, "event: new context %#lx, id %s", reinterpret_cast<unsigned long>(ctx), ctx->id);
    profiler_sst_add(ctx);
    send_context_created_event(ctx);
    // A task that is already stopped is handed on as an ordinary SIGSTOP stop. The context had to
    // go live first, so that linux_pid_stopped finds it instead of making another; a task still
    // running is left to the wait code.
    if (state == 'T' || state == 't')
        linux_pid_stopped(tid, SIGSTOP, 0);
    else
        add_waitpid_process(tid);
}

// Runs at each stop before the event is handled. The trace options are set once; if that fails
// ptrace_options stays 0 and the next stop tries again.
void prepare_thread(Context* thread, int signal) {
    LinuxContextExtension* ext = linux_ext(thread);
    if (signal == SIGSTOP)
        ext->sigstop_posted = 0;
    ext->stop_tries = 0;
    if (ext->ptrace_options != 0)
        return;
    if (tracer_ptrace(PTRACE_SETOPTIONS, ext->pid, nullptr, reinterpret_cast<void*>(static_cast<long>(kTraceOptions))) <
        0) {
        int err = errno;
        trace(LOG_ALWAYS, "error: ptrace(PTRACE_SETOPTIONS) failed: pid %d, error %s", ext->pid, errno_to_str(err));
        return;
    }
    ext->ptrace_options = kTraceOptions;
    // Until now this thread could create threads that nothing traces.
    if (thread->parent != nullptr) {
        attach_all_new_tasks(thread->parent);
    }
}

void handle_event(Context* thread, int event) {
    Context* process = thread->parent;
    LinuxContextExtension* ext = linux_ext(thread);
    switch (event) {
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
        handle_new_task(thread, event);
        break;
    case PTRACE_EVENT_EXEC:
        // Exec replaces the address space, so breakpoints planted in the old image no longer
        // exist. They are invalidated before listeners hear of the change and may act on the new
        // mappings.
        invalidate_breakpoints_on_process_exec(thread);
        send_context_changed_event(thread);
        memory_map_event_mapping_changed(process);
        break;
    case PTRACE_EVENT_EXIT:
        // After a posted SIGKILL the thread may have cloned without its event being delivered, so
        // this is the last chance to find such a child.
        if (ext->sigkill_posted)
            find_lost_clone(thread);
        // The thread still exists at this event; its actual end is reported later through
        // event_pid_exited. Pending register changes are dropped so that none are written to a
        // dying thread.
        thread->exiting = 1;
        if (ext->regs_dirty != nullptr)
            std::memset(ext->regs_dirty, 0, kRegsSize);
        set_context_state_name(thread, "Zombie");
        break;
    default:
        break;
    }
}

// Fills in why and where the thread stopped, then tells listeners. The fields are settled before
// the stopped event is sent, because listeners read them from the context.
void record_stop(Context* thread, int signal, int event) {
    LinuxContextExtension* ext = linux_ext(thread);
    bool exception = false;
    // SIGTRAP and SIGSTOP are produced by debugging itself and are not kept as pending. A SIGSEGV,
    // by contrast, becomes pending and also counts as an exception unless the client chose not to
    // stop on it.
    if (signal != SIGTRAP && signal != SIGSTOP) {
        sigset_set(&thread->signals_pending, signal, 1);
        // A thread being detached passes the signal on at its detach rather
        // than being held for a client.
        if (!sigset_get(&thread->signals_dont_stop, signal) && !ext->detach_requested) {
            exception = true;
            if (!is_intercepted(thread))
                thread->pending_intercept = 1;
        }
    }
    ext->end_of_step = 0;
    ext->ptrace_event = event;
    thread->stopped_by_exception = exception ? 1 : 0;
    thread->signal = signal;
    thread->stopped_at_breakpoint = 0;
    thread->hit_hw_breakpoints = nullptr;
    thread->stopped = 1;
    // Cached registers date from before the thread ran. Without this, get_PC could return the
    // address of the previous stop.
    std::memset(ext->regs_valid, 0, kRegsSize);
    uint64_t pc = 0;
    get_PC(thread, &pc);
    trace(LOG_EVENTS, "event: pid %d stopped at PC = %#lx", ext->pid, static_cast<unsigned long>(pc));
    int hw_hit = 0;
    cpu_bp_on_suspend(thread, &hw_hit);
    // Ptrace events also arrive as SIGTRAP, so a plain trap is recognised by event 0 as well.
    if (event == 0 && signal == SIGTRAP) {
        size_t bp_size = 0;
        get_break_instruction(thread, &bp_size);
        // The trap leaves the PC just past the break instruction. With a one-byte instruction and
        // a PC of 0x401001, address 0x401000 is checked, and if a breakpoint is there the PC is
        // moved back so the original instruction can run on resume.
        thread->stopped_at_breakpoint = is_breakpoint_address(thread, pc - bp_size);
        if (thread->stopped_at_breakpoint && set_PC(thread, pc - bp_size) < 0) {
            int err = errno;
            trace(LOG_ALWAYS, "Cannot adjust PC after breakpoint: %s", errno_to_str(err));
        }
        // A trap ends a step only when neither a software nor a hardware breakpoint accounts for
        // it, and only if a step was pending.
        ext->end_of_step = !thread->stopped_at_breakpoint && !hw_hit ? ext->pending_step : 0;
    }
    // Cleared at every stop, so a step interrupted by a signal or event does not make a later trap
    // look like its end.
    ext->pending_step = 0;
    cpu_disable_stepping_mode(thread);
    send_context_stopped_event(thread);
    // The sampling request is used up by this stop. A stop that came for another reason while the
    // timer is armed cancels the timer, so that it does not fire on a stopped thread.
    if (ext->sample_at_stop) {
        ext->sample_at_stop = 0;
        profiler_sst_sample(thread, pc);
    } else if (ext->sample_timer_armed) {
        linux_cancel_sample_timer(thread);
    }
}

// Finds what the ended pid stood for, trying in turn a live thread, a process still being
// attached, a forked child awaiting detach, and a task that a scan attached but that never
// stopped.
void event_pid_exited(int pid, int code, int signal) {
    Context* thread = context_find_from_pid(pid, 1);
    if (thread != nullptr) {
        trace(LOG_EVENTS, "event: ctx %#lx, pid %d, exit status %d, term signal %d",
              reinterpret_cast<unsigned long>(thread), pid, code, signal);
        thread->exiting = 1;
        linux_cancel_sample_timer(thread);
        // A stopped thread is first reported as started, so listeners that pair stops with starts
        // do not keep it counted as stopped.
        if (thread->stopped)
            send_context_started_event(thread);
        linux_free_regs(thread);
        cpu_disable_stepping_mode(thread);
        linux_thread_exited(thread);
        return;
    }
    Context* process = find_on_list(&attach_list, pid);
    if (process != nullptr) {
        LinuxContextExtension* ext = linux_ext(process);
        list_remove(&process->list_link);
        // The context never went live, so it gets its single reference here for the callback to
        // use, and context_unlock below releases it.
        process->ref_count = 1;
        if (ext->attach_callback != nullptr) {
            ContextAttachCallBack done = ext->attach_callback;
            ext->attach_callback = nullptr;
            // An unknown status or a clean exit still has to read as a failure.
            done(code > 0 ? code : EINVAL, process, ext->attach_data);
        }
        process->exited = 1;
        context_unlock(process);
        return;
    }
    // A forked child that was to be detached and ended before its first stop.
    process = find_on_list(&detach_list, pid);
    if (process != nullptr) {
        list_remove(&process->list_link);
        process->exited = 1;
        context_unlock(process);
        return;
    }
    trace(LOG_EVENTS, "event: ctx not found, pid %d, exit status %d, term signal %d", pid, code, signal);
    auto scanned = scan_attached.find(pid);
    if (scanned != scan_attached.end()) {
        // With 101 recorded under process 100, the end of 101 looks up process 100 and rescans it.
        // The entry is erased only after its value has been read, and before the rescan, which may
        // add entries of its own.
        Context* owner = context_find_from_pid(scanned->second, 0);
        scan_attached.erase(scanned);
        if (owner != nullptr && !owner->exited)
            attach_all_new_tasks(owner);
    }
}

void waitpid_listener(int pid, int exited, int code, int signal, int event, int, void*) {
    if (exited)
        event_pid_exited(pid, code, signal);
    else
        linux_pid_stopped(pid, signal, event);
}

// Compares through memory_space, so a query for pid 100 matches process 100 and also its threads.
int cmp_linux_pid(Context* ctx, const char* v) {
    Context* process = ctx->memory_space;
    return process != nullptr && linux_ext(process)->pid == static_cast<int>(std::strtol(v, nullptr, 10));
}

// Restricted to threads; without the state check a process would match as well, since it has the
// same pid as its main thread.
int cmp_linux_tid(Context* ctx, const char* v) {
    return context_has_state(ctx) && linux_ext(ctx)->pid == static_cast<int>(std::strtol(v, nullptr, 10));
}

// Ignores the context: the contexts all run on this machine, so the answer is the same for each.
int cmp_linux_kernel_name(Context*, const char* v) {
    struct utsname u;
    if (uname(&u) < 0)
        return 0;
    return std::strcmp(u.sysname, v) == 0;
}

// Supplies two names for expressions; a return of 0 says the name is not handled here.
int expression_identifier_callback(Context* ctx, int, char* name, ExpressionValue* v) {
    if (ctx == nullptr || linux_ext(ctx)->pid == 0)
        return 0;
    const bool brk = std::strcmp(name, "$loader_brk") == 0;
    const bool state = std::strcmp(name, "$loader_state") == 0;
    if (!brk && !state)
        return 0;
    ElfFile* file = nullptr;
    uint64_t addr = elf_get_debug_structure_address(ctx, &file);
    if (addr == 0)
        str_exception(ERR_OTHER, "Cannot access loader data");
    std::memset(v, 0, sizeof(*v));
    v->context = ctx;
    v->type_class = 4;
    v->big_endian = ctx->big_endian;
    // The value is described by its address in the traced process, so nothing is read from memory
    // at this point.
    v->in_target = 1;
    if (file != nullptr && file->elf64) {
        // These are the offsets of r_brk and r_state in the loader's r_debug structure. With
        // 8-byte words the version and map pointer fill 0 to 15, placing the fields at 16 and 24;
        // with 4-byte words they are at 8 and 12. An unknown file is treated as 32-bit.
        v->address = addr + (brk ? 16 : 24);
        v->size = 8;
    } else {
        v->address = addr + (brk ? 8 : 12);
        v->size = 4;
    }
    return 1;
}

// The loader calls its break address before and after it changes the module list, with a state of
// 1 while adding, 2 while removing and 0 when done. A hit with 1 is just remembered; the following
// hit with 0 then reports a module as loaded. The previous state is kept per process, as the two
// hits need not come from the same thread.
void eventpoint_at_loader(Context* ctx, void*) {
    if (linux_ext(ctx)->pid == 0)
        return;
    Context* process = ctx->parent != nullptr ? ctx->parent : ctx;
    LinuxContextExtension* pext = linux_ext(process);
    ElfFile* file = nullptr;
    uint64_t addr = elf_get_debug_structure_address(ctx, &file);
    if (addr == 0)
        return;
    const bool is64 = file != nullptr && file->elf64;
    uint64_t state = 0;
    if (elf_read_memory_word(ctx, file, addr + (is64 ? 24 : 12), &state) < 0) {
        int err = errno;
        trace(LOG_ALWAYS, "Can't read loader state flag: %s", errno_to_str(err));
        process->pending_intercept = 1;
        // Forgetting the old state keeps a later 0 from being taken as the end of a change whose
        // progress could not be read.
        pext->loader_state = 0;
        return;
    }
    if (state == 0 && pext->loader_state == 1)
        memory_map_event_module_loaded(process);
    if (state == 0 && pext->loader_state == 2)
        memory_map_event_module_unloaded(process);
    pext->loader_state = state;
}

// By the time main is reached the loader has mapped the startup libraries, so the mappings are
// announced afresh. The mode decides only whether the thread is then suspended.
void eventpoint_at_main(Context* ctx, void*) {
    if (linux_ext(ctx)->pid == 0)
        return;
    Context* process = ctx->parent != nullptr ? ctx->parent : ctx;
    send_context_changed_event(process);
    memory_map_event_mapping_changed(process);
    if ((linux_ext(process)->attach_mode & CONTEXT_ATTACH_NO_MAIN) == 0)
        suspend_by_breakpoint(ctx, ctx, nullptr, 1);
}

} // namespace

void linux_free_regs(Context* thread) {
    LinuxContextExtension* ext = linux_ext(thread);
    loc_free(ext->regs);
    loc_free(ext->regs_valid);
    loc_free(ext->regs_dirty);
    // The null pointers show that the buffers are gone; handle_event, for one, tests regs_dirty
    // before clearing it.
    ext->regs = ext->regs_valid = ext->regs_dirty = nullptr;
}

// Reports the thread first and the process after its last thread. The check relies on the thread's
// exited flag being set by the time the event call returns.
void linux_thread_exited(Context* thread) {
    Context* process = thread->parent;
    send_context_exited_event(thread);
    if (process != nullptr && !process->exited && all_threads_exited(process)) {
        process->exiting = 1;
        send_context_exited_event(process);
    }
}

// Entry point for stops, real or supplied by find_lost_clone. A pid without a context may be the
// first stop of an attach, a new thread of a live process, or a forked child to let go.
void linux_pid_stopped(int pid, int signal, int event) {
    trace(LOG_EVENTS, "event: pid %d stopped, signal %d, event %s", pid, signal, event_name(event));
    detach_waitpid_process();
    // Once a task has stopped it is properly tracked, so its later end no longer calls for a
    // rescan.
    scan_attached.erase(pid);
    Context* thread = context_find_from_pid(pid, 1);
    if (thread == nullptr) {
        Context* process = find_on_list(&attach_list, pid);
        if (process != nullptr) {
            attach_first_stop(process, signal);
            // attach_first_stop creates the main thread's context, which is looked up here so that
            // the same stop can be processed for it.
            thread = context_find_from_pid(pid, 1);
        } else if ((process = context_find_from_pid(get_thread_group_id(pid), 0)) != nullptr) {
            thread = add_thread(process, nullptr, pid);
        } else if ((process = find_on_list(&detach_list, pid)) != nullptr) {
            detach_forked_child(process);
            return;
        }
        if (thread == nullptr)
            return;
    }
    prepare_thread(thread, signal);
    handle_event(thread, event);
    record_stop(thread, signal, event);
}

// Only starts the attach: a return of 0 means the request was made, and the callback reports the
// outcome at the first stop or at an early exit. On -1 no context exists and the callback is not
// called.
int context_attach(int pid, ContextAttachCallBack done, void* client_data, int mode) {
    trace(LOG_CONTEXT, "context: attaching pid %d", pid);
    // A process that called context_attach_self is traced already, so the ptrace request is left
    // out in that mode.
    if ((mode & CONTEXT_ATTACH_SELF) == 0 && tracer_ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) < 0) {
        int err = errno;
        trace(LOG_ALWAYS, "error: ptrace(PTRACE_ATTACH) failed: pid %d, error %d %s", pid, err, errno_to_str(err));
        // Tracing may overwrite errno, so the saved value is restored for the caller.
        errno = err;
        return -1;
    }
    add_waitpid_process(pid);
    Context* ctx = create_context(pid2id(pid, 0));
    ctx->big_endian = 0;
    ctx->memory_space = ctx;
    ctx->memory_access |= MEM_ACCESS_INSTRUCTION | MEM_ACCESS_DATA | MEM_ACCESS_USER;
    LinuxContextExtension* ext = linux_ext(ctx);
    ext->pid = pid;
    ext->attach_callback = done;
    ext->attach_data = client_data;
    ext->attach_mode = mode;
    list_add_first(&ctx->list_link, &attach_list);
    return 0;
}

// Has to be called in the process that wants to be traced, unlike context_attach, which the tracer
// calls with CONTEXT_ATTACH_SELF for the same process.
int context_attach_self() {
    if (tracer_ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0) {
        int err = errno;
        trace(LOG_ALWAYS, "error: ptrace(PTRACE_TRACEME) failed: pid %d, error %d %s", getpid(), err,
              errno_to_str(err));
        errno = err;
        return -1;
    }
    return 0;
}

// Threads are the contexts with a parent, and they alone carry registers and a run state; a
// process context gives false.
bool context_has_state(const Context* ctx) { return ctx != nullptr && ctx->parent != nullptr; }

// A nonzero thread argument asks for the thread, zero for the process. For pid 100 both may be on
// the chain, and the test on parent picks the right one.
Context* context_find_from_pid(int pid, int thread) {
    // Besides being meaningless here, a negative pid would give a negative remainder and index
    // outside the table.
    if (pid <= 0)
        return nullptr;
    LINK* head = &context_pid_hash[pid % kPidHashSize];
    // The table is set up by the back end's start; before it nothing is live.
    if (head->next == nullptr)
        return nullptr;
    for (LINK* l = head->next; l != head; l = l->next) {
        Context* c = hashl2ctxp(l);
        // Exited contexts are passed over, since the kernel may give their pid to a new task.
        if (c->exited)
            continue;
        if (linux_ext(c)->pid != pid)
            continue;
        if ((c->parent != nullptr) == (thread != 0))
            return c;
    }
    return nullptr;
}

Context* id2ctx(const char* id) {
    int parent = 0;
    int pid = id2pid(id, &parent);
    if (pid == 0)
        return nullptr;
    // A nonzero parent from id2pid marks the id as that of a thread, so it selects the kind of
    // context to search for.
    Context* ctx = context_find_from_pid(pid, parent != 0);
    // "P<p>.<t>" names thread t only when t belongs to process p.
    if (ctx != nullptr && parent != 0 && linux_ext(ctx->parent)->pid != parent)
        return nullptr;
    return ctx;
}

// A finished step takes priority over the signal that ended it. Otherwise signal 11 gives "Signal
// 11" and a clone event gives "Event: clone". The text may lie in a static buffer that the next
// call overwrites, so callers must copy it to keep it.
const char* context_suspend_reason(Context* ctx) {
    static char buf[128];
    LinuxContextExtension* ext = linux_ext(ctx);
    if (ext->end_of_step)
        return "Step";
    if (ext->ptrace_event == 0) {
        if (ctx->signal == SIGTRAP || ctx->signal == SIGSTOP)
            return "Suspended";
        std::snprintf(buf, sizeof(buf), "Signal %d", ctx->signal);
        return buf;
    }
    std::snprintf(buf, sizeof(buf), "Event: %s", event_name(ext->ptrace_event));
    return buf;
}

void init_contexts_sys_dep() {
    linux_ext_offset = context_extension_of<LinuxContextExtension>();
    add_waitpid_listener(waitpid_listener, nullptr);
    // The heads start out as null links, and a list walk needs them to point to themselves.
    for (LINK& head : context_pid_hash) list_init(&head);
    list_init(&attach_list);
    list_init(&detach_list);
    // Must be known before the first context goes live, because hash_link adds this offset to the
    // context's address.
    pid_hash_link_offset = context_extension_of<LINK>();
    add_context_event_listener(&pid_hash_listener, nullptr);
    add_identifier_callback(expression_identifier_callback);
    // The location is an expression resolved by the callback registered just above, so that
    // registration comes first.
    create_eventpoint("$loader_brk", nullptr, eventpoint_at_loader, nullptr);
    add_context_query_comparator("pid", cmp_linux_pid);
    add_context_query_comparator("tid", cmp_linux_tid);
    add_context_query_comparator("KernelName", cmp_linux_kernel_name);
    create_eventpoint("main", nullptr, eventpoint_at_main, nullptr);
}

void ini_contexts() {
    ini_cpudefs();
    init_contexts_sys_dep();
}

// ---- /proc ----

namespace {

// The format must take exactly one int. The "e" mode opens the file close-on-exec, so a program
// started meanwhile does not inherit the descriptor.
FILE* open_proc(const char* fmt, int pid) {
    char path[4096];
    std::snprintf(path, sizeof(path), fmt, pid);
    return std::fopen(path, "re");
}

} // namespace

// Returns the state letter of the task, or EOF, which is negative and so distinct from any letter,
// if it cannot be read.
int get_process_state(int pid) {
    FILE* f = open_proc("/proc/%d/stat", pid);
    if (f == nullptr)
        return EOF;
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The command name stands in parentheses and may contain some itself, so the last one is
    // sought. In "42 (a) b) S 1" this finds the one before " S", and the letter is two characters
    // on.
    const char* paren = std::strrchr(buf, ')');
    if (paren == nullptr || paren[1] != ' ' || paren[2] == 0)
        return EOF;
    return static_cast<unsigned char>(paren[2]);
}

// Falls back to the given pid when the status cannot be read, which callers then see as a group
// leader.
int get_thread_group_id(int pid) {
    FILE* f = open_proc("/proc/%d/status", pid);
    if (f == nullptr)
        return pid;
    char line[256];
    int tgid = pid;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "Tgid:", 5) == 0) {
            tgid = static_cast<int>(std::strtol(line + 5, nullptr, 10));
            break;
        }
    }
    std::fclose(f);
    return tgid;
}

// Returns the ids in temporary memory that callers do not free. A null result comes with a count
// of 0, so looping up to the count is valid in that case too.
int* get_thread_ids(int pid, int* cnt) {
    *cnt = 0;
    char path[4096];
    std::snprintf(path, sizeof(path), "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return nullptr;
    int max = 0;
    int* ids = nullptr;
    while (dirent* e = readdir(dir)) {
        // Skips "." and "..", which are the entries that do not start with a digit.
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        // Room grows by ten ids at a time, so 23 tasks lead to three allocations and a capacity of
        // 30.
        if (*cnt == max) {
            max += 10;
            ids = static_cast<int*>(tmp_realloc(ids, sizeof(int) * static_cast<size_t>(max)));
        }
        ids[(*cnt)++] = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
    }
    closedir(dir);
    return ids;
}

// Returns the first task of the process that has no live thread context, or 0 if there is none. It
// identifies a new task purely by its being unknown, so a thread must have its context in the hash
// to be passed over.
int get_child_pid(int pid) {
    char path[4096];
    std::snprintf(path, sizeof(path), "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        int err = errno;
        trace(LOG_ALWAYS, "error: opendir(%s) failed; error %d %s", path, err, errno_to_str(err));
        return 0;
    }
    int found = 0;
    while (dirent* e = readdir(dir)) {
        int tid = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
        // Names that are not numbers, such as "." and "..", convert to 0 and are skipped.
        if (tid == 0)
            continue;
        if (context_find_from_pid(tid, 1) == nullptr) {
            found = tid;
            break;
        }
    }
    closedir(dir);
    return found;
}
