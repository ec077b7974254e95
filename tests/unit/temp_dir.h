// A fresh directory under the system temp folder, removed with everything in
// it when the object goes. The agent's unit tests and the monitors' tests
// share it.
#ifndef TRESSEL_TESTS_TEMP_DIR_H
#define TRESSEL_TESTS_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

class TempDir {
public:
    explicit TempDir(const char* prefix = "tressel-test") {
        const std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rest) const { return path_ + "/" + rest; }

    // Makes the folder `relative` below this one, with its parents; returns
    // its full path.
    std::string make_dir(const std::string& relative) const {
        const std::string full = *this / relative;
        std::error_code ec;
        std::filesystem::create_directories(full, ec);
        return full;
    }
    // Writes `text` to the file `relative` below this folder (making its
    // folders); returns the file's full path.
    std::string write(const std::string& relative, const std::string& text) const {
        const std::string full = *this / relative;
        const std::filesystem::path parent = std::filesystem::path(full).parent_path();
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        std::ofstream(full) << text;
        return full;
    }

private:
    std::string path_;
};

#endif
