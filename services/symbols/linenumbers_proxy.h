// The line-number reader that asks the LineNumbers service of the peer on
// the current channel. For now a stand-in that acts as a peer without the
// service: both questions succeed without any area.
#pragma once

// Registers the reader with the line-number multiplexer.
void proxy_reader_ini_line_numbers_lib();
