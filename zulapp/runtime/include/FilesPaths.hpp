// The application's registry of folders and files: every component asks it
// for a path instead of building one. All entries derive from the root folder;
// the command line may move the root and seven other folders, and the entries
// below a moved folder follow it on the next rebuild.
#pragma once

#include <cstddef>
#include <cstdint>

class FilesPaths {
public:
    // Entries in the order the rebuild fills them: folders, then files.
    enum Entry : int32_t {
        RootFolder,
        AppFilesFolder,
        TemplatesFolder,
        SchemaFolder,
        DefaultsFolder,
        WebPageFolder,
        AppDataFolder,
        JobsFolder,
        EnvironmentFolder,
        KeyValueFolder,
        UpdateFolder,
        FactoryFolder,
        CurrentFolder,
        HandoverFolder,
        LogFolder,
        InfoFolder,
        ConfigFolder,
        IniFilesFolder,
        CalibrationFolder,
        DefaultsFile,
        JobsDatabase,
        EnvironmentDatabase,
        KeyValueDatabase,
        BootInfoFile,
        HandoverEnvironmentFile,
        ModelIniFile,
        GelIniFile,
        CameraHeadIniFile,
        VersionApplIniFile,
        NetworkIniFile,
        InterfacesFile,
        DefaultInterfacesFile,
        EntryCount,
    };

    // Longest path an entry holds, in characters (without the terminator).
    static constexpr std::size_t MaxPathLength = 261;

    // Rebuilds every entry that was not overridden from its parents' current
    // paths. A path that would not fit leaves its entry empty and makes the
    // answer false; the other entries are still rebuilt.
    static bool ApplicationFolders();

    // Sets the entry's path (a folder gets a trailing "/") and marks it
    // overridden. False, with the entry unchanged, when the path does not fit.
    static bool SetApplicationPath(Entry entry, const char* path);

    // Clears every override and rebuilds the defaults.
    static void Reset();

    static const char* Path(Entry entry);
    // The entry's label, or null for the entries that have none.
    static const char* Description(Entry entry);
    // The accessor name of the entry, for messages.
    static const char* Name(Entry entry);
    static bool IsFolder(Entry entry);
    static bool IsOverridden(Entry entry);

    static const char* RootFolderPath() { return Path(RootFolder); }
    static const char* AppFilesFolderPath() { return Path(AppFilesFolder); }
    static const char* TemplatesFolderPath() { return Path(TemplatesFolder); }
    static const char* SchemaFolderPath() { return Path(SchemaFolder); }
    static const char* DefaultsFolderPath() { return Path(DefaultsFolder); }
    static const char* WebPageFolderPath() { return Path(WebPageFolder); }
    static const char* AppDataFolderPath() { return Path(AppDataFolder); }
    static const char* JobsFolderPath() { return Path(JobsFolder); }
    static const char* EnvironmentFolderPath() { return Path(EnvironmentFolder); }
    static const char* KeyValueFolderPath() { return Path(KeyValueFolder); }
    static const char* UpdateFolderPath() { return Path(UpdateFolder); }
    static const char* FactoryFolderPath() { return Path(FactoryFolder); }
    static const char* CurrentFolderPath() { return Path(CurrentFolder); }
    static const char* HandoverFolderPath() { return Path(HandoverFolder); }
    static const char* LogFolderPath() { return Path(LogFolder); }
    static const char* InfoFolderPath() { return Path(InfoFolder); }
    static const char* ConfigFolderPath() { return Path(ConfigFolder); }
    static const char* IniFilesFolderPath() { return Path(IniFilesFolder); }
    static const char* CalibrationFolderPath() { return Path(CalibrationFolder); }
    static const char* DefaultsFilePath() { return Path(DefaultsFile); }
    static const char* JobsDatabasePath() { return Path(JobsDatabase); }
    static const char* EnvironmentDatabasePath() { return Path(EnvironmentDatabase); }
    static const char* KeyValueDatabasePath() { return Path(KeyValueDatabase); }
    static const char* BootInfoFilePath() { return Path(BootInfoFile); }
    static const char* HandoverEnvironmentFilePath() { return Path(HandoverEnvironmentFile); }
    static const char* ModelIniFilePath() { return Path(ModelIniFile); }
    static const char* GelIniFilePath() { return Path(GelIniFile); }
    static const char* CameraHeadIniFilePath() { return Path(CameraHeadIniFile); }
    static const char* VersionApplIniFilePath() { return Path(VersionApplIniFile); }
    static const char* NetworkIniFilePath() { return Path(NetworkIniFile); }
    static const char* InterfacesFilePath() { return Path(InterfacesFile); }
    static const char* DefaultInterfacesFilePath() { return Path(DefaultInterfacesFile); }
};
