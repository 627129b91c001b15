/*
 * Checks relative paths by their text and on disk: the textual check splits a destination at its
 * slashes and tests each component by itself, while the check on disk walks the components with
 * lstat and looks for symbolic links.
 */
#include "CapsulePaths.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace ORK710_NS {

bool IsSafeDestination(const std::string& destination) {
    if (destination.empty() || destination.front() == '/') return false;
    size_t start = 0;
    while (true) {
        size_t end = destination.find('/', start);
        std::string component = destination.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!IsPlainFileName(component)) return false;
        if (end == std::string::npos) return true;
        // A trailing or doubled slash makes the next component empty, which is refused: both
        // "a/b/" and "a//b" fail.
        start = end + 1;
    }
}

bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length of 3 keeps the zero byte in the set; without it the string would end
    // after the backslash.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool NoLinkBelow(const std::string& folder, const std::string& relative) {
    std::string path = folder;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        path += '/';
        path.append(relative, start, end - start);
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) {
            // A missing component: nothing below it exists either.
            return errno == ENOENT || errno == ENOTDIR;
        }
        if (S_ISLNK(status.st_mode)) return false;
        start = end + 1;
    }
    return true;
}

std::string FolderOf(const char* path) {
    std::string folder = path != nullptr ? path : "";
    // The size test keeps the root: "///" becomes "/", not an empty string.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

}  // namespace ORK710_NS
