/*
 * Builds paths by putting a root that a macro fixes at compile time before a relative path, and
 * finds the files of build targets by exact name in a constant table.
 */
#include "TestPaths.hpp"

#include <stdexcept>

namespace testpaths {
namespace {

// An empty relative path gives the bare root without a trailing slash; with the root "/src", "a/b"
// gives "/src/a/b".
std::string Join(const char* root, std::string_view relative) {
    std::string path(root);
    if (!relative.empty()) {
        path += '/';
        path += relative;
    }
    return path;
}

struct Target {
    std::string_view name;
    const char* file;
};

constexpr Target Targets[] = {
    {"zulapp", ZUL_FILE_zulapp},
    {"zuldemojob", ZUL_FILE_zuldemojob},
    {"zulstorage_commit_loop", ZUL_FILE_zulstorage_commit_loop},
    {"tavulcontroller_sim", ZUL_FILE_tavulcontroller_sim},
    {"zentrelctl", ZUL_FILE_zentrelctl},
    {"zentrel_fake", ZUL_FILE_zentrel_fake},
};

}  // namespace

std::string SourcePath(std::string_view relative) { return Join(ZUL_SOURCE_ROOT, relative); }

std::string BuildPath(std::string_view relative) { return Join(ZUL_BUILD_ROOT, relative); }

std::string TargetFile(std::string_view target) {
    for (const Target& known : Targets) {
        if (known.name == target) return known.file;
    }
    throw std::invalid_argument("no build target file known as \"" + std::string(target) + "\"");
}

}  // namespace testpaths
