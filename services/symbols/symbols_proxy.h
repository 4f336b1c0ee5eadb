// The symbol reader that forwards questions to the Symbols service of the
// peer on the current channel. For now a stand-in that acts as a peer
// without the service: searches find nothing, address questions have no
// information, and no symbol ID is its.
#pragma once

// Registers the reader with the symbol multiplexer.
void proxy_reader_ini_symbols_lib();
