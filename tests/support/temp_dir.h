// A fresh directory under /tmp for the files and sockets a test hands to the
// programs it starts; removed with what the test left in it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vyr_test {

class TempDir {
public:
    // The directory is /tmp/<tag>-XXXXXX, so that one left behind by a killed
    // test run says which test made it.
    explicit TempDir(const std::string& tag = "vyr-test") {
        std::string name = "/tmp/" + tag + "-XXXXXX";
        if (mkdtemp(name.data()) != nullptr)
            path_ = name;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (path_.empty())
            return;
        if (DIR* dir = opendir(path_.c_str())) {
            while (dirent* e = readdir(dir)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    unlink((path_ + "/" + e->d_name).c_str());
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    // "" when the directory could not be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace vyr_test
