/*
 * Makes a uniquely named directory under /tmp, hands out paths inside it and deletes it
 * recursively when the object goes.
 */
#pragma once
// A scratch folder for fixture files, removed with everything in it.

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace virerud::monitoring::testing {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/virerud-monitoring-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    // Not copyable: the first copy destroyed would delete the directory under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Write(const std::string& name, const std::string& text) const {
        const std::string p = path_ + "/" + name;
        // The temporary stream closes at the semicolon, so a caller can read the file at once.
        std::ofstream(p, std::ios::trunc) << text;
        return p;
    }
    std::string Path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace virerud::monitoring::testing
