// Fixture files for the runtime's tests: a fresh folder per test process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ZIDUD.FileUtilities.hpp"

namespace TestFiles {

// A folder of its own under the test temporary folder, ending with "/".
inline std::string MakeFolder(const std::string& name) {
    const std::string folder = ::testing::TempDir() + "zulruntime_" + std::to_string(::getpid()) + "_" + name + "/";
    std::string command = "rm -rf '" + folder + "'";
    if (std::system(command.c_str()) != 0) {
        return folder;
    }
    VivedOzuzoveDezezazudNs::FileUtilities::CreateDirectory(folder.c_str(), true);
    return folder;
}

inline void Remove(const std::string& folder) {
    const std::string command = "rm -rf '" + folder + "'";
    [[maybe_unused]] const int status = std::system(command.c_str());
}

// Writes the bytes (which may hold zero bytes), making missing folders.
inline bool Write(const std::string& path, const std::string& bytes) {
    std::string folder;
    std::string name;
    VivedOzuzoveDezezazudNs::FileUtilities::SplitPath(path, folder, name);
    if (!folder.empty() && !VivedOzuzoveDezezazudNs::FileUtilities::CreateDirectory(folder.c_str(), true)) {
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

inline std::string Read(const std::string& path) {
    std::string bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.append(chunk, got);
    }
    std::fclose(file);
    return bytes;
}

}  // namespace TestFiles
