// File-system operations over POSIX calls; every failure is a result, and no
// descriptor or stream is left open behind a failed operation.
#include "ZIDUD.FileUtilities.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace VivedOzuzoveDezezazudNs {

namespace file_utilities {
namespace {

// New files hold data: readable by all, writable by the owner, executable by
// nobody (the umask may take more away). Folders keep their search bit.
constexpr mode_t DataFileMode = 0644;

int OpenFolder(const std::string& folder) {
    return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Writes the bytes, flushes them and (for a regular file) syncs them to the
// medium, then closes the stream in every case; true only when all of that
// worked.
bool WriteSyncClose(FILE* file, const void* data, std::size_t length, bool sync) {
    bool ok = length == 0 || std::fwrite(data, 1, length, file) == length;
    ok = std::fflush(file) == 0 && ok;
    ok = ok && (!sync || ::fsync(::fileno(file)) == 0);
    return std::fclose(file) == 0 && ok;
}

// The folder of path, made when missing and opened (-1 on failure or for a
// path without a file name), and the file name in it.
int OpenParentFolder(const std::string& path, std::string& name,
                     FileUtilities::Durability durability = FileUtilities::Durability::Synced) {
    std::string folder;
    FileUtilities::SplitPath(path, folder, name);
    if (name.empty() || !FileUtilities::CreateDirectory(folder.c_str(), true, durability)) {
        return -1;
    }
    return OpenFolder(folder);
}

using FolderId = std::pair<dev_t, ino_t>;

// Recursive listing; `chain` holds the folders from the top down to this one,
// so a link pointing back at any of them is not followed.
void ListInto(const std::string& folder, bool recursive, std::vector<FolderId>& chain,
              FileUtilities::NameList& out) {
    SharedPtr<FileUtilities::NameList> names = FileUtilities::ReadDirectory(folder.c_str());
    if (!names) {
        return;
    }
    for (int i = 0; i < names->Count(); ++i) {
        const std::string name = names->Get(i);
        const std::string full = folder + "/" + name;
        struct stat st{};
        if (recursive && FileUtilities::Exists(full.c_str()) == FileUtilities::Directory &&
            ::stat(full.c_str(), &st) == 0) {
            const FolderId id{st.st_dev, st.st_ino};
            bool loop = false;
            for (const FolderId& seen : chain) {
                loop = loop || seen == id;
            }
            if (!loop) {
                chain.push_back(id);
                FileUtilities::NameList inner;
                ListInto(full, true, chain, inner);
                chain.pop_back();
                for (int k = 0; k < inner.Count(); ++k) {
                    out.Add(name + "/" + inner.Get(k));
                }
                continue;
            }
        }
        out.Add(name);
    }
}

}  // namespace
}  // namespace file_utilities

void FileUtilities::SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        name = path;
    } else if (slash + 1 == path.size()) {
        folder = path.substr(0, slash);
        name.clear();
    } else {
        folder = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
}

FileUtilities::Kind FileUtilities::Exists(const char* path) {
    if (path == nullptr || ::access(path, F_OK) != 0) {
        return NotFound;
    }
    struct stat st{};
    if (::stat(path, &st) != 0) {
        return Failed;
    }
    return S_ISDIR(st.st_mode) ? Directory : File;
}

SharedPtr<BytesBuffer> FileUtilities::ReadFile(const char* path) {
    if (path == nullptr || Exists(path) != File) {
        return SharedPtr<BytesBuffer>();
    }
    FILE* file = std::fopen(path, "rbe");
    if (file == nullptr) {
        return SharedPtr<BytesBuffer>();
    }
    SharedPtr<BytesBuffer> result;
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
    }
    if (size >= 0 && size <= INT32_MAX && std::fseek(file, 0, SEEK_SET) == 0) {
        SharedPtr<BytesBuffer> buffer = MakeShared<BytesBuffer>(static_cast<int32_t>(size));
        if (buffer) {
            const std::size_t read =
                size == 0 ? 0 : std::fread(buffer->UnderlyingBuffer(), 1, static_cast<std::size_t>(size), file);
            // A file that shrank under us is a failed read, not a short buffer.
            if (read == static_cast<std::size_t>(size)) {
                result = buffer;
            }
        }
    }
    std::fclose(file);
    return result;
}

bool FileUtilities::WriteFile(const char* path, const SharedPtr<BytesBuffer>& buffer) {
    using namespace file_utilities;
    if (path == nullptr || !buffer || !buffer->IsInstanced()) {
        return false;
    }
    const std::size_t length = static_cast<std::size_t>(buffer->GetLength());
    struct stat old{};
    const Kind kind = Exists(path);
    if (kind == File && ::stat(path, &old) == 0 && !S_ISREG(old.st_mode)) {
        // A device or pipe is written in place: there is no file to replace.
        FILE* file = std::fopen(path, "wbe");
        if (file == nullptr) {
            return false;
        }
        return WriteSyncClose(file, buffer->UnderlyingBuffer(), length, false);
    }
    if (kind != NotFound && kind != File) {
        return false;
    }
    // A link is kept: the file it leads to is replaced.
    std::string target(path);
    if (kind == File) {
        char* resolved = ::realpath(path, nullptr);
        if (resolved == nullptr) {
            return false;
        }
        target = resolved;
        std::free(resolved);
    }
    std::string name;
    const int dir = OpenParentFolder(target, name);
    if (dir < 0) {
        return false;
    }
    // The new content goes to a temporary file beside the old one and
    // replaces it only once it is on the medium: a failure at any step
    // leaves the old file as it was.
    static std::atomic<unsigned> written{0};
    const std::string temporary =
        "." + name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(written.fetch_add(1));
    const int fd = ::openat(dir, temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, DataFileMode);
    FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wbe");
    if (fd >= 0 && file == nullptr) {
        ::close(fd);
    }
    bool ok = file != nullptr;
    if (ok && kind == File) {
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    ok = ok && WriteSyncClose(file, buffer->UnderlyingBuffer(), length, true);
    file = nullptr;
    ok = ok && ::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0 && ::fsync(dir) == 0;
    if (!ok && fd >= 0) {
        ::unlinkat(dir, temporary.c_str(), 0);
    }
    ::close(dir);
    return ok;
}

FILE* FileUtilities::CreateFile(const char* path, bool overwrite) {
    if (path == nullptr) {
        return nullptr;
    }
    const Kind kind = Exists(path);
    if (kind != NotFound && !(overwrite && kind == File)) {
        return nullptr;
    }
    std::string name;
    const int dir = file_utilities::OpenParentFolder(path, name);
    if (dir < 0) {
        return nullptr;
    }
    // Without overwrite the file must be new, even if one appeared meanwhile.
    const int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | (overwrite ? 0 : O_EXCL);
    const int fd = ::openat(dir, name.c_str(), flags, file_utilities::DataFileMode);
    if (fd < 0) {
        ::close(dir);
        return nullptr;
    }
    ::fsync(fd);
    ::fsync(dir);
    ::close(dir);
    FILE* stream = ::fdopen(fd, "wbe");
    if (stream == nullptr) {
        ::close(fd);
    }
    return stream;
}

bool FileUtilities::CopyFile(const char* source, const char* target, Durability durability) {
    if (source == nullptr || target == nullptr) {
        return false;
    }
    std::string name;
    const int dir = file_utilities::OpenParentFolder(target, name, durability);
    if (dir < 0) {
        return false;
    }
    const int in = ::open(source, O_RDONLY | O_CLOEXEC);
    struct stat from{};
    if (in < 0 || ::fstat(in, &from) != 0 || !S_ISREG(from.st_mode)) {
        if (in >= 0) {
            ::close(in);
        }
        ::close(dir);
        return false;
    }
    // Truncating the source through another name of it would lose its bytes.
    struct stat existing{};
    if (::fstatat(dir, name.c_str(), &existing, 0) == 0 && existing.st_dev == from.st_dev &&
        existing.st_ino == from.st_ino) {
        ::close(in);
        ::close(dir);
        return false;
    }
    const mode_t bits = from.st_mode & 07777;
    const int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits);
    // The creation mode passes through the umask; the copy gets the bits themselves.
    bool ok = out >= 0 && ::fchmod(out, bits) == 0;
    // sendfile moves at most about 2 GiB per call and may stop short.
    off_t offset = 0;
    while (ok && offset < from.st_size) {
        const ssize_t sent = ::sendfile(out, in, &offset, static_cast<std::size_t>(from.st_size - offset));
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // 0 before the size: the source shrank while being copied.
        ok = sent > 0;
    }
    ::close(in);
    ok = ok && (durability == Durability::LeftToCaller || ::fsync(out) == 0);
    if (out >= 0) {
        ok = ::close(out) == 0 && ok;
        if (!ok) {
            ::unlinkat(dir, name.c_str(), 0);
        }
    }
    ::close(dir);
    return ok;
}

bool FileUtilities::CreateDirectory(const char* path, bool recursive, Durability durability) {
    if (path == nullptr) {
        return false;
    }
    const std::string text(path);
    if (!recursive) {
        if (Exists(path) != NotFound) {
            return true;
        }
        std::string parent;
        std::string name;
        SplitPath(text, parent, name);
        const int dir = file_utilities::OpenFolder(parent);
        if (dir < 0) {
            return false;
        }
        if (::mkdirat(dir, name.c_str(), 0775) != 0) {
            // Another thread may have made it since the look above: a folder
            // there is what was asked for.
            const bool raced = errno == EEXIST;
            ::close(dir);
            return raced && Exists(path) == Directory;
        }
        if (durability == Durability::Synced) {
            ::fsync(dir);
        }
        ::close(dir);
        return Exists(path) == Directory;
    }

    // Components between the slashes; one empty component after a final "/" is dropped.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) {
            if (start < text.size()) {
                parts.push_back(text.substr(start));
            }
            break;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    std::string prefix;
    std::size_t first = 0;
    while (first < parts.size() && (parts[first] == "." || parts[first] == "..")) {
        prefix += (first == 0 ? "" : "/") + parts[first];
        ++first;
    }
    if (first < parts.size()) {
        if (parts[first].empty() && first == 0) {
            ++first;  // absolute path: the first path built is "/" + component
        } else if (first == 0) {
            prefix = ".";
        }
    }
    for (std::size_t i = first; i < parts.size(); ++i) {
        prefix += "/" + parts[i];
        const Kind kind = Exists(prefix.c_str());
        if (kind == NotFound) {
            if (!CreateDirectory(prefix.c_str(), false, durability)) {
                return false;
            }
        } else if (kind == File) {
            return false;
        }
    }
    return true;
}

SharedPtr<FileUtilities::NameList> FileUtilities::ReadDirectory(const char* path) {
    SharedPtr<NameList> list = MakeShared<NameList>();
    if (!list || path == nullptr) {
        return list;
    }
    DIR* dir = ::opendir(path);
    if (dir == nullptr) {
        return list;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        list->Add(std::string(entry->d_name));
    }
    ::closedir(dir);
    return list;
}

SharedPtr<FileUtilities::NameList> FileUtilities::ListDirectory(const char* path, bool recursive) {
    SharedPtr<NameList> list = MakeShared<NameList>();
    if (!list || path == nullptr) {
        return list;
    }
    std::vector<file_utilities::FolderId> chain;
    struct stat st{};
    if (::stat(path, &st) == 0) {
        chain.emplace_back(st.st_dev, st.st_ino);
    }
    file_utilities::ListInto(path, recursive, chain, *list);
    return list;
}

bool FileUtilities::ClearDirectory(const char* path) {
    if (path == nullptr) {
        return false;
    }
    SharedPtr<NameList> names = ReadDirectory(path);
    if (!names) {
        return false;
    }
    std::string folder(path);
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    for (int i = 0; i < names->Count(); ++i) {
        const std::string& name = names->ItemAt(i);
        const std::string entry = folder + name;
        struct stat status;
        if (::lstat(entry.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            (void)ClearDirectory(entry.c_str());
            const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (parent >= 0) {
                if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
                    (void)::fsync(parent);
                }
                (void)::close(parent);
            }
        } else {
            (void)::remove(entry.c_str());
        }
    }
    SharedPtr<NameList> left = ReadDirectory(path);
    return left && left->Count() == 0 && Exists(path) == Directory;
}

}  // namespace VivedOzuzoveDezezazudNs
