// Folder and file registry: fixed entries, each a default built from its
// parent's current path unless the command line set it.
#include "FilesPaths.hpp"

#include <cstdio>
#include <cstring>

namespace files_paths {
namespace {

// Marks the root entry, the only one allowed an empty parent path.
constexpr int32_t NoParent = -1;

// How the default path of an entry is built: parent's path + separator + leaf.
struct Definition {
    const char* name;
    const char* description;
    bool isFolder;
    int32_t parent;
    const char* separator;
    const char* leaf;
};

// Indexed by Entry, so the rows must keep the order of that enumeration. A parent must also stand
// before its children, because the paths are built in one pass from top to bottom.
constexpr Definition Definitions[FilesPaths::EntryCount] = {
    {"RootFolderPath", "Root Folder", true, NoParent, "", "./"},
    {"AppFilesFolderPath", "Application Files Folder", true, FilesPaths::RootFolder, "", "AppFiles"},
    {"TemplatesFolderPath", "Templates Folder", true, FilesPaths::AppFilesFolder, "/", "Templates"},
    {"SchemaFolderPath", "Schema Folder", true, FilesPaths::AppFilesFolder, "/", "Schema"},
    {"DefaultsFolderPath", "Defaults Folder", true, FilesPaths::AppFilesFolder, "/", "Defaults"},
    {"WebPageFolderPath", "WebPage Folder", true, FilesPaths::AppFilesFolder, "/", "WebPage"},
    {"AppDataFolderPath", "Application Data Folder", true, FilesPaths::RootFolder, "", "AppData"},
    {"JobsFolderPath", "Jobs Data Folder", true, FilesPaths::AppDataFolder, "/", "Jobs"},
    {"EnvironmentFolderPath", "Environment Data Folder", true, FilesPaths::AppDataFolder, "/", "Environment"},
    {"KeyValueFolderPath", "KeyValue Data Folder", true, FilesPaths::AppDataFolder, "/", "KeyValue"},
    {"UpdateFolderPath", "Update Folder", true, FilesPaths::RootFolder, "", ".update"},
    {"FactoryFolderPath", "Factory Folder", true, FilesPaths::RootFolder, "", ".factory"},
    {"CurrentFolderPath", "Current Folder", true, FilesPaths::RootFolder, "", ".current"},
    {"HandoverFolderPath", "Handover Folder", true, FilesPaths::RootFolder, "", ".handover"},
    {"LogFolderPath", "Log Folder", true, FilesPaths::RootFolder, "", "log"},
    {"InfoFolderPath", "Info Folder", true, FilesPaths::CurrentFolder, "/", "Info"},
    {"ConfigFolderPath", nullptr, true, FilesPaths::RootFolder, "", "../.config"},
    {"IniFilesFolderPath", ".Ini Files Folder", true, FilesPaths::ConfigFolder, "/", "cfg"},
    {"CalibrationFolderPath", "Calibration Files Folder", true, FilesPaths::ConfigFolder, "/", "calib"},
    {"DefaultsFilePath", nullptr, false, FilesPaths::DefaultsFolder, "/", "Defaults.xml"},
    {"JobsDatabasePath", nullptr, false, FilesPaths::JobsFolder, "/", "data.mdb"},
    {"EnvironmentDatabasePath", nullptr, false, FilesPaths::EnvironmentFolder, "/", "data.mdb"},
    {"KeyValueDatabasePath", nullptr, false, FilesPaths::KeyValueFolder, "/", "data.mdb"},
    {"BootInfoFilePath", nullptr, false, FilesPaths::AppDataFolder, "/", "BootInfo.txt"},
    {"HandoverEnvironmentFilePath", nullptr, false, FilesPaths::HandoverFolder, "/", "environment"},
    {"ModelIniFilePath", "model.ini", false, FilesPaths::IniFilesFolder, "/", "model.ini"},
    {"GelIniFilePath", "gel.ini", false, FilesPaths::IniFilesFolder, "/", "gel.ini"},
    {"CameraHeadIniFilePath", "camera_head.ini", false, FilesPaths::IniFilesFolder, "/", "camera_head.ini"},
    {"VersionApplIniFilePath", "version-appl.ini", false, FilesPaths::InfoFolder, "/", "version-appl.ini"},
    {"NetworkIniFilePath", "network.ini", false, FilesPaths::IniFilesFolder, "/", "network.ini"},
    {"InterfacesFilePath", nullptr, false, FilesPaths::AppDataFolder, "/", "interfaces"},
    {"DefaultInterfacesFilePath", nullptr, false, FilesPaths::DefaultsFolder, "/", "interfaces"},
};

// The changeable side of an entry; the fixed side is its Definition.
struct Record {
    const char* description = nullptr;
    // Set by SetApplicationPath and cleared by Reset; while set, ApplicationFolders leaves the
    // path alone.
    bool overridden = false;
    // One byte more than the longest path, for the terminator. An empty string stands for a
    // default that didn't fit.
    char path[FilesPaths::MaxPathLength + 1] = {};
};

Record Records[FilesPaths::EntryCount];

// Guards the array accesses, since an Entry may be cast from an arbitrary number.
bool Valid(FilesPaths::Entry entry) { return entry >= 0 && entry < FilesPaths::EntryCount; }

// Default built at static initialisation, so that no reader ever sees an
// unfilled registry.
[[maybe_unused]] const bool DefaultsBuilt = FilesPaths::ApplicationFolders();

}  // namespace
}  // namespace files_paths

// Builds each path that wasn't set by hand and returns false if one didn't fit. The root "./"
// gives "./AppFiles" with an empty separator, and that gives "./AppFiles/Templates" with "/". Run
// it again after SetApplicationPath to carry a new folder down to its children.
bool FilesPaths::ApplicationFolders() {
    bool allFit = true;
    char work[512];
    for (int32_t i = 0; i < EntryCount; ++i) {
        const files_paths::Definition& definition = files_paths::Definitions[i];
        files_paths::Record& record = files_paths::Records[i];
        record.description = definition.description;
        // The path set by hand stays, and children later in the pass build on it.
        if (record.overridden) {
            continue;
        }
        const char* parent =
            definition.parent == files_paths::NoParent ? "" : files_paths::Records[definition.parent].path;
        // snprintf returns the length the whole path needs even when it had to cut it, so the
        // check below also catches a cut path, provided MaxPathLength stays below the size of
        // work.
        const int length = std::snprintf(work, sizeof work, "%s%s%s", parent, definition.separator, definition.leaf);
        if (length < 0 || static_cast<std::size_t>(length) > MaxPathLength ||
            (definition.parent != files_paths::NoParent && parent[0] == '\0')) {
            // Too long here, or its parent already was: no truncated path is ever handed out.
            record.path[0] = '\0';
            // The pass goes on, so unrelated entries still get their paths. Descendants of this
            // one come out empty too, unless they or a folder between were set by hand.
            allFit = false;
            continue;
        }
        std::memcpy(record.path, work, static_cast<std::size_t>(length) + 1);
    }
    return allFit;
}

// Changes this one entry only; paths already built from it keep their old text until
// ApplicationFolders runs. A refused call leaves the entry as it was.
bool FilesPaths::SetApplicationPath(Entry entry, const char* path) {
    if (!files_paths::Valid(entry) || path == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(path);
    // The root's children are joined without a separator, so a folder needs its own final slash:
    // "/data" is stored as "/data/" and later yields "/data/AppData". An empty folder path becomes
    // "/". File paths are kept as given.
    const bool addSlash = files_paths::Definitions[entry].isFolder && (length == 0 || path[length - 1] != '/');
    // The added slash counts towards the limit: a folder path of exactly MaxPathLength characters
    // fits only if it already ends in one.
    if (length + (addSlash ? 1 : 0) > MaxPathLength) {
        return false;
    }
    files_paths::Record& record = files_paths::Records[entry];
    std::memcpy(record.path, path, length);
    if (addSlash) {
        record.path[length] = '/';
    }
    record.path[length + (addSlash ? 1 : 0)] = '\0';
    record.overridden = true;
    return true;
}

// The flags are cleared for all entries before the rebuild, as ApplicationFolders would otherwise
// skip those set by hand.
void FilesPaths::Reset() {
    for (files_paths::Record& record : files_paths::Records) {
        record.overridden = false;
    }
    ApplicationFolders();
}

// Points into the registry itself, so the text behind the pointer changes when the entry is set or
// rebuilt. The result is empty, not null, for an invalid entry.
const char* FilesPaths::Path(Entry entry) { return files_paths::Valid(entry) ? files_paths::Records[entry].path : ""; }

// Null isn't proof of an invalid entry: several valid ones, such as the config folder, have no
// description.
const char* FilesPaths::Description(Entry entry) {
    return files_paths::Valid(entry) ? files_paths::Records[entry].description : nullptr;
}

const char* FilesPaths::Name(Entry entry) {
    return files_paths::Valid(entry) ? files_paths::Definitions[entry].name : "";
}

bool FilesPaths::IsFolder(Entry entry) { return files_paths::Valid(entry) && files_paths::Definitions[entry].isFolder; }

bool FilesPaths::IsOverridden(Entry entry) {
    return files_paths::Valid(entry) && files_paths::Records[entry].overridden;
}
