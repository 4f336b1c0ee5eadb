/*
 * Moves whole files to and from strings by byte count, so a NUL in the text does not end it.
 */
#include "tests/support/text_files.h"

#include <gtest/gtest.h>

#include <cstdio>

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    // A failure returns from this function only; the calling test goes on.
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string read_file(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}
