// The agent's service registry and listening server.
#include "main/services.h"

#include <cerrno>

#include "framework/channel.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/trap.h"
#include "linux/context_linux.h"
#include "services/breakpoints.h"
#include "services/context.h"
#include "services/contextquery.h"
#include "services/disassembly/disassembly.h"
#include "services/elf/elf.h"
#include "services/elf/elf_symbols.h"
#include "services/expressions/expressions.h"
#include "services/locator.h"
#include "services/memory_service.h"
#include "services/memorymap.h"
#include "services/pathmap.h"
#include "services/processes.h"
#include "services/profiler/profiler.h"
#include "services/profiler/profiler_sst.h"
#include "services/registers_service.h"
#include "services/runcontrol_service.h"
#include "services/stacktrace.h"
#include "services/symbols/linenumbers.h"
#include "services/symbols/symbols.h"
#include "services/target/filesystem.h"
#include "services/target/sysmon.h"
#include "services/streams/diagnostics.h"
#include "services/streams/dprintf.h"
#include "services/streams/streamsservice.h"
#include "services/terminals.h"

namespace {

// Announced with the Symbols service: a peer may forward its symbol
// questions here.
inline constexpr char kSymbolsProxyV1[] = "SymbolsProxyV1";
inline constexpr char kSymbolsProxyV2[] = "SymbolsProxyV2";

// The ELF readers' access to target memory (the run-time loader's data, GOT
// slots): through the process when the context has no memory of its own.
int elf_read_target_memory(Context* ctx, uint64_t address, void* buffer, unsigned size) {
    if (ctx != nullptr && ctx->memory_access == 0)
        ctx = context_get_group(ctx, CONTEXT_GROUP_PROCESS);
    if (ctx == nullptr) {
        set_errno(ERR_INV_CONTEXT, "No target memory access");
        return -1;
    }
    return context_read_mem(ctx, address, buffer, size);
}

void ini_elf_target_access() {
    ini_elf();
    const ElfSymbolHooks hooks = {elf_read_target_memory, nullptr};
    elf_set_symbol_hooks(&hooks);
}

} // namespace

void ini_services(Protocol* proto, VYRBroadcastGroup* bcg) {
    ini_locator_service(proto, bcg);
    ini_context_query_service(proto);
    ini_run_ctrl_service(proto, bcg);
    ini_breakpoints_service(proto, bcg);
    ini_memory_service(proto, bcg);
    ini_memory_map_service(proto, bcg);
    ini_registers_service(proto, bcg);
    // The services of the debug engine, symbols, expressions and target system
    // follow here as they are built, in this order: ContextQuery, RunControl,
    // Breakpoints, Memory, MemoryMap, Registers, StackTrace, Symbols, the
    // announced names "SymbolsProxyV1" and "SymbolsProxyV2" (only together
    // with the proxy symbol reader that they promise), LineNumbers, Processes,
    // FileSystem, SysMonitor, Expressions, Streams, PathMap, Terminals,
    // DPrintf, Disassembly, Profiler, the context layer (register table, then
    // the Linux back end), the ELF cache, the stack-trace sampler and last
    // Diagnostics.
    ini_stack_trace_service(proto, bcg);
    ini_symbols_service(proto);
    protocol_get_service(proto, kSymbolsProxyV1);
    protocol_get_service(proto, kSymbolsProxyV2);
    ini_line_numbers_service(proto);
    ini_processes_service(proto);
    ini_file_system_service(proto);
    ini_sys_mon_service(proto);
    ini_expressions_service(proto);
    ini_streams_service(proto);
    ini_path_map_service(proto, bcg);
    ini_terminals_service(proto);
    ini_dprintf_service(proto);
    ini_disassembly_service(proto);
    ini_profiler_service(proto);
    ini_contexts();
    ini_elf_target_access();
    ini_profiler_sst();
    ini_diagnostics_service(proto);
}

int ini_server(const char* url, Protocol* proto, VYRBroadcastGroup* bcg) {
    int error = trap_run([&] {
        PeerServerPtr ps(channel_peer_from_url(url));
        if (!ps)
            str_exception(ERR_OTHER, "Invalid server URL");
        peer_server_addprop(ps.get(), loc_strdup(PEER_PROP_SERVICE_MANAGER_ID),
                            loc_strdup(get_service_manager_id(proto)));
        ChannelServer* serv = channel_server(ps.get());
        if (serv == nullptr) {
            int err = errno;
            exception(err != 0 ? err : ERR_OTHER);
        }
        // The server owns its peer from here on.
        ps.release();
        serv->new_conn = channel_new_connection;
        serv->protocol = proto;
        serv->bcg = bcg;
    });
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

void channel_new_connection(ChannelServer* serv, Channel* c) {
    protocol_reference(serv->protocol);
    c->protocol = serv->protocol;
    channel_set_broadcast_group(c, serv->bcg);
    channel_start(c);
}
