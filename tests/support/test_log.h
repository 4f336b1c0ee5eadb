// Logs that tests read back: a log file with a name, for tests that go
// through open_log_file, and an unnamed file set as the log directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A temporary log file; removed with the object, after closing the log if it
// is still open.
class TempLog {
public:
    TempLog();
    ~TempLog();
    TempLog(const TempLog&) = delete;
    TempLog& operator=(const TempLog&) = delete;

    bool ok() const { return made_; } // the file could be made
    const char* path() const { return path_.c_str(); }
    std::string contents() const;
    std::vector<std::string> lines() const;

private:
    std::string path_;
    bool made_ = false;
};

// Sends the log lines of `mode` to an unnamed temporary file from now until
// lines() or the end of the object.
class CapturedLog {
public:
    explicit CapturedLog(uint32_t mode);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    bool ok() const { return file_ != nullptr; }
    // Stops the log and gives what was written, a line each.
    std::vector<std::string> lines();

private:
    void stop();
    FILE* file_;
};

// The message part of a log line (after "VYR hh:mm:ss.mmm: "); empty for a
// line too short to have the prefix.
std::string log_message(const std::string& line);
