// The symbol reader that forwards questions to the Symbols service of the
// peer on the current transaction's channel: name searches, and every
// question about addresses no local file serves, go to the peer as Symbols
// commands; each answer (errors included) is cached per channel, so one
// question costs one request until its entry is dropped. Dispatch thread
// only, inside data-cache transactions.
#pragma once

// Registers the reader with the symbol multiplexer and its channel close
// listener.
void proxy_reader_ini_symbols_lib();
