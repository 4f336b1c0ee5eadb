// The line-number reader that asks the LineNumbers service of the peer on
// the current transaction's channel, after the agent's own reader: each
// answer (errors and empty ones included) is cached per channel until the
// process it is about changes its memory map, exits or is created again, or
// the channel closes. Dispatch thread only, inside data-cache transactions.
#pragma once

// Registers the reader with the line-number multiplexer, and its context,
// memory-map and channel close listeners.
void proxy_reader_ini_line_numbers_lib();
