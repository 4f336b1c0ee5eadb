// Breakpoint hits: collecting the hits of a stop, the context filters and
// conditions that decide them, hit counters, ignore counts, stop groups,
// temporary breakpoints and eventpoint callbacks.
#include "services/breakpoint_hits.h"

#include <cerrno>
#include <cstring>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "services/expressions/expression_grammar.h"
#include "services/breakpoints_internal.h"
#include "services/cache.h"
#include "services/context_backend.h"
#include "services/contextquery.h"
#include "services/cpudefs.h"
#include "services/runctrl.h"
#include "services/symbols/symbols_mux.h"

namespace {

// Exact, case-sensitive match in a null-terminated list. A null list or a null name matches
// nothing.
bool name_in(char** names, const char* name) {
    if (names == nullptr || name == nullptr)
        return false;
    for (char** n = names; *n != nullptr; n++) {
        if (std::strcmp(*n, name) == 0)
            return true;
    }
    return false;
}

// Filters combine with AND, and a filter that is not set passes. Ids and names accept the thread
// or its process, so listing a process id covers its threads; `bp->ctx` has no such fallback and
// must be the very context that stopped.
int check_context_ids_condition(Breakpoint* bp, Context* ctx) {
    if (bp->ctx != nullptr && bp->ctx != ctx)
        return 0;
    Context* prs = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    if (bp->context_ids != nullptr) {
        if (!name_in(bp->context_ids, ctx->id) && (prs == nullptr || !name_in(bp->context_ids, prs->id)))
            return 0;
    }
    if (bp->context_names != nullptr) {
        if (!name_in(bp->context_names, ctx->name) &&
            (prs == nullptr || prs->name == nullptr || !name_in(bp->context_names, prs->name)))
            return 0;
    }
    // run_context_query is given just the context and works on the query parsed last, so the two
    // calls must stay adjacent. A query that does not parse rejects the context.
    if (bp->context_query != nullptr) {
        if (parse_context_query(bp->context_query) < 0 || !run_context_query(ctx))
            return 0;
    }
    return 1;
}

bool is_live(Breakpoint* bp) { return bp->enabled && bp->client_cnt > 0; }

// Records one hit per (context, breakpoint, instruction) and decides it here if nothing forces a
// cycle. `need_cycle` is shared by the hits of a stop and is not cleared once set.
void add_hit(BreakpointEvaluationRequest* req, Context* ctx, Breakpoint* bp, BreakpointInstruction* bi,
             bool& need_cycle) {
    // A repeated record would raise the hit counter twice for one stop.
    for (unsigned i = 0; i < req->hit_cnt; i++) {
        const BreakpointHit& h = req->hits[i];
        if (h.ctx == ctx && h.bp == bp && h.bi == bi)
            return;
    }
    if (req->hit_cnt == req->hit_max) {
        req->hit_max += 4;
        req->hits = static_cast<BreakpointHit*>(loc_realloc(req->hits, sizeof(BreakpointHit) * req->hit_max));
    }
    BreakpointHit& h = req->hits[req->hit_cnt++];
    h = BreakpointHit{ctx, bp, bi, 0, 0, 0};
    // The hit keeps a raw context pointer, so it holds one lock until empty_hits or
    // finish_active_hits gives it back.
    context_lock(ctx);
    // With a cycle coming, a decision here would be wasted: evaluate_request_conditions clears
    // condition_ok and starts over. A breakpoint that is not live keeps condition_ok at 0.
    if (need_cycle || !is_live(bp))
        return;
    if (bp->condition != nullptr || bp->stop_group != nullptr || bp->temporary) {
        need_cycle = true;
    } else if (check_context_ids_condition(bp, ctx)) {
        h.condition_ok = 1;
    }
}

// Several breakpoints, and several groups, can share one instruction; references of other groups
// are passed over.
void add_instruction_hits(BreakpointEvaluationRequest* req, Context* ctx, Context* group, BreakpointInstruction* bi,
                          bool& need_cycle) {
    for (unsigned i = 0; i < bi->ref_cnt; i++) {
        if (bi->refs[i].ctx == group)
            add_hit(req, ctx, bi->refs[i].bp, bi, need_cycle);
    }
}

// A value of size 0 (no value) counts as false; a value made from a symbol
// takes the symbol's size first. 0, or -1 with errno when the value has no
// boolean.
int value_is_true(ExpressionValue& v, bool* result) {
    int b = 0;
    *result = false;
    if (v.symbol != nullptr && v.size == 0 && get_symbol_size(v.symbol, &v.size) < 0)
        return -1;
    if (v.size == 0)
        return 0;
    if (value_to_boolean(&v, &b) < 0)
        return -1;
    *result = b != 0;
    return 0;
}

// Decides the hit for the current default channel. condition_ok is set but not cleared here, so
// over several channels one true result is enough.
void evaluate_condition(BreakpointHit& h) {
    Breakpoint* bp = h.bp;
    ErrorReport* report = nullptr;
    if (is_live(bp) && check_context_ids_condition(bp, h.ctx)) {
        if (bp->condition == nullptr) {
            h.condition_ok = 1;
        } else {
            ExpressionValue v;
            std::memset(&v, 0, sizeof(v));
            bool truth = false;
            // In the top frame, so that its locals are seen; the value is
            // loaded by the conversion once its size is known.
            if (evaluate_expression(h.ctx, -2, 0, bp->condition, 0, &v) < 0 || value_is_true(v, &truth) < 0) {
                // Saved first, because the channel calls below may change errno.
                const int err = errno;
                Channel* c = cache_channel();
                if (c == nullptr || !is_channel_closed(c)) {
                    // A condition that cannot be evaluated stops the thread,
                    // so that the client sees why.
                    h.condition_ok = 1;
                    report = get_error_report(err);
                }
            } else if (truth) {
                h.condition_ok = 1;
            }
        }
    }
    // While cache data is missing the error is not a settled result, so it is not stored on the
    // instruction. A later evaluation begins with condition_ok cleared again.
    if (cache_miss_count() > 0) {
        release_error_report(report);
        return;
    }
    // Storing a report that equals the old one would announce a status change for nothing. The new
    // report is either released or handed to the instruction, and a null one clears an earlier
    // error.
    BreakpointInstruction* bi = h.bi;
    const bool same =
        (report == nullptr && bi->condition_error == nullptr) ||
        (report != nullptr && bi->condition_error != nullptr && compare_error_reports(report, bi->condition_error));
    if (same) {
        release_error_report(report);
        return;
    }
    release_error_report(bi->condition_error);
    bi->condition_error = report;
    bp->status_changed = 1;
}

// Once per client channel, as locations are evaluated.
void evaluate_condition_for_channels(BreakpointHit& h) {
    Breakpoint* bp = h.bp;
    bool by_ref = false;
    for (LINK* l = bp->link_clients.next; l != &bp->link_clients; l = l->next) {
        BreakpointClientRef* r = VYR_CONTAINER_OF(l, BreakpointClientRef, link_bp);
        if (r->channel == nullptr)
            continue;
        // One reference with a channel is enough to skip the fallback over open channels below.
        by_ref = true;
        cache_set_def_channel(r->channel);
        evaluate_condition(h);
        cache_set_def_channel(nullptr);
    }
    if (by_ref)
        return;
    bool any_open = false;
    for (LINK* l = channel_root.next; l != &channel_root; l = l->next) {
        Channel* c = VYR_CONTAINER_OF(l, Channel, chanlink);
        if (is_channel_closed(c))
            continue;
        any_open = true;
        cache_set_def_channel(c);
        evaluate_condition(h);
        cache_set_def_channel(nullptr);
    }
    // With no channel to evaluate for, the condition is still decided once, without a default
    // channel.
    if (!any_open)
        evaluate_condition(h);
}

// Finds or creates the counter of a (breakpoint, group) pair. It is linked from both sides, and
// the zeroed allocation starts the count at 0.
BreakpointHitCounter* hit_counter(Breakpoint* bp, Context* group) {
    for (LINK* l = bp->link_hit_count.next; l != &bp->link_hit_count; l = l->next) {
        BreakpointHitCounter* c = VYR_CONTAINER_OF(l, BreakpointHitCounter, link_bp);
        if (c->ctx == group)
            return c;
    }
    auto* c = static_cast<BreakpointHitCounter*>(loc_alloc_zero(sizeof(BreakpointHitCounter)));
    c->ctx = group;
    list_add_first(&c->link_bp, &bp->link_hit_count);
    list_add_first(&c->link_ctx, &bp_ext(group)->link_hit_count);
    return c;
}

const char* bp_id_or_null(Breakpoint* bp) { return bp->id[0] != 0 ? bp->id : nullptr; }

// Counts the hits whose condition held and acts on those past the ignore count. With ignore_count
// 2, the first and second hits raise the count to 1 and 2 and are passed over; the third makes it
// 3 and triggers.
void done_condition_evaluation(BreakpointEvaluationRequest* req) {
    for (unsigned i = 0; i < req->hit_cnt; i++) {
        BreakpointHit& h = req->hits[i];
        if (!h.evaluated || h.ctx->exited || h.ctx->exiting || !h.condition_ok)
            continue;
        Breakpoint* bp = h.bp;
        // Keyed by the request's group, so threads of one group share a count.
        BreakpointHitCounter* c = hit_counter(bp, req->ctx);
        c->count++;
        bp->status_changed = 1;
        if (c->count <= bp->ignore_count)
            continue;
        // The callback takes the place of the suspension. `triggered` stays 0, so
        // finish_active_hits neither walks a stop group nor removes a temporary breakpoint for
        // this hit.
        if (bp->event_callback != nullptr) {
            bp->event_callback(h.ctx, bp->event_callback_args);
            continue;
        }
        h.triggered = 1;
        // A stop group is suspended later, in finish_active_hits.
        if (bp->stop_group == nullptr)
            suspend_by_breakpoint(h.ctx, h.ctx, bp_id_or_null(bp), bp->skip_prologue);
    }
}

// Gives back the locks taken by add_hit; the array stays allocated for the next stop.
void empty_hits(BreakpointEvaluationRequest* req) {
    for (unsigned i = 0; i < req->hit_cnt; i++) context_unlock(req->hits[i].ctx);
    req->hit_cnt = 0;
}

} // namespace

void evaluate_breakpoint(Context* ctx) {
    Context* group = context_get_group(ctx, CONTEXT_GROUP_BREAKPOINT);
    if (group == nullptr)
        return;
    BreakpointEvaluationRequest* req = get_breakpoint_request(group);
    // A busy request is already in a cycle. New hits are appended unevaluated, and
    // finish_active_hits posts the request again for them.
    const bool busy = is_breakpoint_request_busy(req);
    bool need_cycle = busy;
    if (ctx->stopped_at_breakpoint) {
        uint64_t pc = 0;
        Context* mem = nullptr;
        uint64_t caddr = 0;
        // Without a canonical address no instruction can be looked up, so the stop is turned into
        // an exception stop that carries the error text.
        if (get_PC(ctx, &pc) < 0 || context_get_canonical_addr(ctx, pc, &mem, &caddr, nullptr, nullptr) < 0) {
            const int err = set_errno(errno, "Cannot evaluate breakpoint");
            ctx->stopped_by_exception = 1;
            ctx->pending_intercept = 1;
            loc_free(ctx->exception_text);
            ctx->exception_text = loc_strdup(errno_to_str(err));
        } else if (BreakpointInstruction* bi = find_instruction(ctx, pc); bi != nullptr && bi->planted) {
            add_instruction_hits(req, ctx, group, bi, need_cycle);
        }
    }
    if (ctx->hit_hw_breakpoints != nullptr) {
        for (TargetBreakpoint** t = ctx->hit_hw_breakpoints; *t != nullptr; t++) {
            BreakpointInstruction* bi = VYR_CONTAINER_OF(*t, BreakpointInstruction, cb);
            add_instruction_hits(req, ctx, group, bi, need_cycle);
        }
    }
    if (req->hit_cnt == 0)
        return;
    // The hits stay in the request, with their contexts locked, until the cycle has evaluated
    // them.
    if (need_cycle) {
        if (!busy)
            post_breakpoint_request_for_hits(req);
        return;
    }
    // add_hit has already set condition_ok where it applies; done_condition_evaluation also wants
    // the evaluated mark.
    for (unsigned i = 0; i < req->hit_cnt; i++) req->hits[i].evaluated = 1;
    done_condition_evaluation(req);
    for (unsigned i = 0; i < req->hit_cnt; i++) {
        Breakpoint* bp = req->hits[i].bp;
        if (bp->status_changed && !is_replant_pending())
            notify_breakpoint_status(bp);
    }
    empty_hits(req);
}

// Restarts from condition_ok 0, so it can be run again for the same hits. Hits of breakpoints that
// are not live are marked evaluated too, which lets finish_active_hits drop them.
void evaluate_request_conditions(BreakpointEvaluationRequest* req) {
    for (unsigned i = 0; i < req->hit_cnt; i++) {
        BreakpointHit& h = req->hits[i];
        h.condition_ok = 0;
        h.evaluated = 1;
        if (is_live(h.bp))
            evaluate_condition_for_channels(h);
    }
}

// Two passes: hits are counted in every active request before the second pass removes a temporary
// breakpoint, so one hit in two groups is counted in both.
void finish_active_hits() {
    for (LINK* l = evaluations_active.next; l != &evaluations_active; l = l->next)
        done_condition_evaluation(VYR_CONTAINER_OF(l, BreakpointEvaluationRequest, link_active));
    for (LINK* l = evaluations_active.next; l != &evaluations_active; l = l->next) {
        BreakpointEvaluationRequest* req = VYR_CONTAINER_OF(l, BreakpointEvaluationRequest, link_active);
        unsigned kept = 0;
        for (unsigned i = 0; i < req->hit_cnt; i++) {
            // Copied, because the loop compacts the same array as it goes.
            BreakpointHit h = req->hits[i];
            if (!h.evaluated) {
                // A stop that came after this group's conditions ran: it
                // waits for the next cycle instead of being dropped unseen.
                req->hits[kept++] = h;
                continue;
            }
            Breakpoint* bp = h.bp;
            if (h.triggered && bp->stop_group != nullptr) {
                for (char** id = bp->stop_group; *id != nullptr; id++) {
                    if (Context* c = id2ctx(*id))
                        suspend_by_breakpoint(c, h.ctx, bp_id_or_null(bp), bp->skip_prologue);
                }
            }
            if (h.triggered && bp->temporary)
                remove_all_client_refs(bp);
            context_unlock(h.ctx);
        }
        req->hit_cnt = kept;
        if (kept > 0)
            post_breakpoint_request_for_hits(req);
    }
}

// Frees the array but gives back no context locks, so the hits must have been emptied before.
void free_request_hits(BreakpointEvaluationRequest* req) {
    loc_free(req->hits);
    req->hits = nullptr;
    req->hit_cnt = 0;
    req->hit_max = 0;
}
