// Whole-file text helpers for tests that hand a program its input in a file
// and read back what it wrote.
#pragma once

#include <string>

// Writes `text` to `path`, replacing the file; a file that cannot be opened
// fails the current test.
void write_file(const std::string& path, const std::string& text);

// The whole content of `path`; "<missing>" when it cannot be opened, so that
// a failed comparison says why.
std::string read_file(const std::string& path);
