// File-system operations of the program: splitting paths, classifying them,
// reading and writing whole files, creating files and folders, listing folders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace VivedOzuzoveDezezazudNs {

class FileUtilities {
public:
    // What Exists finds at a path.
    enum Kind : int32_t {
        Directory = 0,  // a folder
        File = 1,       // exists and is not a folder (regular file, device, socket ...)
        NotFound = 2,   // the existence test failed
        Failed = 3,     // exists, but its status cannot be read
    };

    using NameList = Collections::List<std::string>;

    // Splits at the last "/": a/b/c gives "a/b/" and "c"; "name" gives "" and
    // "name"; "dir/" gives "dir" and "".
    static void SplitPath(const std::string& path, std::string& folder, std::string& name);

    static Kind Exists(const char* path);

    // The whole file in a new buffer; empty for a null path, a path that is not
    // of kind File, a file that cannot be opened or sized, or one that delivers
    // fewer bytes than its size (it shrank while being read).
    static SharedPtr<BytesBuffer> ReadFile(const char* path);

    // Replaces the file (making missing folders) with the buffer's bytes:
    // they are written to a temporary file beside it, flushed and synced,
    // which is then renamed over the old file and the folder synced. True
    // only when all of that worked; on failure the temporary file is removed
    // and the old file is left as it was. A link keeps being a link (the file
    // it leads to is replaced); a device or pipe is written in place. No
    // program code writes through it today (the network configuration,
    // nal/src/InterfacesEngine.cpp, writes and renames its own temporary
    // file); the class library's tests use it for ZIP archives and files.
    static bool WriteFile(const char* path, const SharedPtr<BytesBuffer>& buffer);

    // A stream open for writing on a newly created (or, with overwrite, truncated
    // regular) file; missing folders are made. Null on failure. Caller closes it.
    static FILE* CreateFile(const char* path, bool overwrite);

    // Whether a copy or a new folder is synced to the medium here, or left to
    // a caller that syncs the whole file system (syncfs) once it is done.
    enum class Durability { Synced, LeftToCaller };

    // Copies a regular file to target (making missing folders) with the
    // source's permission bits, in the kernel, and (Synced) syncs the copy to
    // the medium. An existing target is replaced in place, unless it is the
    // source itself. False when the source is not a regular file or any step
    // fails; a target this call created or truncated is then removed.
    static bool CopyFile(const char* source, const char* target, Durability durability = Durability::Synced);

    // Makes the folder (and with recursive its missing parents); true when it
    // exists afterwards (single level: also when something else is there).
    // Synced: the parent of each folder made is synced.
    static bool CreateDirectory(const char* path, bool recursive, Durability durability = Durability::Synced);

    // Names of the folder's entries in system order without "." and "..";
    // an empty list when the path is not a readable folder.
    static SharedPtr<NameList> ReadDirectory(const char* path);

    // Entry paths relative to the folder; with recursive, each subfolder is
    // replaced by its own listing prefixed with "name/". A symbolic link that
    // leads back into a folder being listed is given as a name, not descended.
    static SharedPtr<NameList> ListDirectory(const char* path, bool recursive);

    // Removes everything inside the folder (subfolders depth first, each
    // removal synced in its parent) and keeps the folder; true when a final
    // listing finds it empty. Single failures only show in that listing.
    static bool ClearDirectory(const char* path);
};

}  // namespace VivedOzuzoveDezezazudNs
