/*
 * Captures the process-wide log for tests in two ways. TempLog only makes a named file and leaves
 * opening the log on it to the test, while CapturedLog points log_file at an unnamed file and
 * reads it back through the same FILE. log_file is global, so the later of two captures wins.
 */
#include "tests/support/test_log.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "framework/trace.h"

TempLog::TempLog() {
    const char* dir = getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/vyr-log-XXXXXX";
    int fd = mkstemp(path_.data());
    made_ = fd >= 0;
    if (made_)
        close(fd);
}

TempLog::~TempLog() {
    if (log_file != nullptr && log_file != stderr)
        open_log_file(nullptr);
    unlink(path_.c_str());
}

std::string TempLog::contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> TempLog::lines() const {
    std::vector<std::string> res;
    std::istringstream in(contents());
    for (std::string line; std::getline(in, line);) res.push_back(line);
    return res;
}

CapturedLog::CapturedLog(uint32_t mode) : file_(tmpfile()) {
    if (file_ == nullptr)
        return;
    log_file = file_;
    log_mode = mode;
}

CapturedLog::~CapturedLog() {
    stop();
    if (file_ != nullptr)
        fclose(file_);
}

void CapturedLog::stop() {
    // Leaves alone a log that was set after this one, and makes a second call do nothing.
    if (file_ == nullptr || log_file != file_)
        return;
    log_mode = 0;
    log_file = nullptr;
}

std::vector<std::string> CapturedLog::lines() {
    std::vector<std::string> lines;
    if (file_ == nullptr)
        return lines;
    // Stopped first, since the rewind moves the position that log writes use too.
    stop();
    fflush(file_);
    rewind(file_);
    // A line longer than 511 characters comes back in pieces.
    char buf[512];
    while (fgets(buf, sizeof(buf), file_) != nullptr) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string log_message(const std::string& line) {
    const size_t prefix = strlen("VYR 00:00:00.000: ");
    return line.size() >= prefix ? line.substr(prefix) : std::string();
}
