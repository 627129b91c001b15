/*
 * Points the layer's process-wide system environment at a new temporary folder for the life of an
 * object, and fills that folder on request. The destructor puts the saved environment back before
 * it deletes the folder, so objects whose lives overlap must be destroyed in reverse order of
 * creation.
 */
#include "NalTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace NetworkAbstractionLayerNs::test {

TemporarySystemRoot::TemporarySystemRoot() : saved(GetSystemEnvironment()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nal-root-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder";
    }
    root = pattern;
    SystemEnvironment environment = saved;
    environment.root = root.string();
    SetSystemEnvironment(environment);
}

TemporarySystemRoot::~TemporarySystemRoot() {
    SetSystemEnvironment(saved);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void TemporarySystemRoot::Write(const std::string& systemPath, const std::string& content) const {
    // Joined as text because systemPath is absolute: the path operator / would drop the root and
    // give the real system file.
    const std::filesystem::path path = root.string() + systemPath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

void TemporarySystemRoot::MakeFolder(const std::string& systemPath) const {
    std::filesystem::create_directories(root.string() + systemPath);
}

void TemporarySystemRoot::Link(const std::string& systemPath, const std::string& target) const {
    const std::filesystem::path path = root.string() + systemPath;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
}

}  // namespace NetworkAbstractionLayerNs::test
