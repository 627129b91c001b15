// A temporary system root for the network layer's files: the layer's
// absolute paths are taken under it while a test runs.
#pragma once

#include <filesystem>
#include <string>

#include "NalSystem.hpp"

namespace NetworkAbstractionLayerNs::test {

class TemporarySystemRoot {
public:
    TemporarySystemRoot();
    ~TemporarySystemRoot();
    TemporarySystemRoot(const TemporarySystemRoot&) = delete;
    TemporarySystemRoot& operator=(const TemporarySystemRoot&) = delete;

    // Writes a file at the absolute system path (under the root).
    void Write(const std::string& systemPath, const std::string& content) const;
    void MakeFolder(const std::string& systemPath) const;
    // Makes the system path a symbolic link to target.
    void Link(const std::string& systemPath, const std::string& target) const;
    const std::filesystem::path& Path() const { return root; }

private:
    std::filesystem::path root;
    SystemEnvironment saved;
};

}  // namespace NetworkAbstractionLayerNs::test
