// A scratch folder of the running test, removed with the object.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TestName.h"

namespace rts::test {

class RondelTestDir {
public:
    RondelTestDir()
        : dir_(std::filesystem::temp_directory_path() /
               ("rondel_" + std::to_string(::getpid()) + "_" + CurrentTestName()))
    {
        std::filesystem::create_directories(dir_);
    }
    ~RondelTestDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    RondelTestDir(const RondelTestDir&) = delete;
    RondelTestDir& operator=(const RondelTestDir&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Writes a file of the folder and returns its path.
    std::string Write(const std::string& name, const std::string& text) const
    {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return Path(name);
    }

private:
    std::filesystem::path dir_;
};

} // namespace rts::test
