// The folder and file registry: defaults, overrides and refused lengths.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ApplicationEntry.hpp"
#include "FilesPaths.hpp"

namespace files_paths_test {

namespace {

// These tests exercise the path registry, which is process-wide state, so the fixture resets it
// before and after each test to keep overrides from leaking into the next one. They start from the
// built-in paths, go on to the overrides that ApplyPathOverrides stores and rebuilds from, and end
// at the length limit. Setting an entry and rebuilding the entries derived from it are separate
// steps: SetApplicationPath changes one entry, ApplicationFolders recomputes the ones below it.
class FilesPathsTest : public testing::Test {
protected:
    void SetUp() override { FilesPaths::Reset(); }
    void TearDown() override { FilesPaths::Reset(); }
};

TEST_F(FilesPathsTest, Defaults) {
    // Each entry needs a row here. The size check against EntryCount stops the test when an entry
    // is added to the enum without one.
    const std::pair<FilesPaths::Entry, const char*> expected[] = {
        {FilesPaths::RootFolder, "./"},
        {FilesPaths::AppFilesFolder, "./AppFiles"},
        {FilesPaths::TemplatesFolder, "./AppFiles/Templates"},
        {FilesPaths::SchemaFolder, "./AppFiles/Schema"},
        {FilesPaths::DefaultsFolder, "./AppFiles/Defaults"},
        {FilesPaths::WebPageFolder, "./AppFiles/WebPage"},
        {FilesPaths::AppDataFolder, "./AppData"},
        {FilesPaths::JobsFolder, "./AppData/Jobs"},
        {FilesPaths::EnvironmentFolder, "./AppData/Environment"},
        {FilesPaths::KeyValueFolder, "./AppData/KeyValue"},
        {FilesPaths::UpdateFolder, "./.update"},
        {FilesPaths::FactoryFolder, "./.factory"},
        {FilesPaths::CurrentFolder, "./.current"},
        {FilesPaths::HandoverFolder, "./.handover"},
        {FilesPaths::LogFolder, "./log"},
        {FilesPaths::InfoFolder, "./.current/Info"},
        {FilesPaths::ConfigFolder, "./../.config"},
        {FilesPaths::IniFilesFolder, "./../.config/cfg"},
        {FilesPaths::CalibrationFolder, "./../.config/calib"},
        {FilesPaths::DefaultsFile, "./AppFiles/Defaults/Defaults.xml"},
        {FilesPaths::JobsDatabase, "./AppData/Jobs/data.mdb"},
        {FilesPaths::EnvironmentDatabase, "./AppData/Environment/data.mdb"},
        {FilesPaths::KeyValueDatabase, "./AppData/KeyValue/data.mdb"},
        {FilesPaths::BootInfoFile, "./AppData/BootInfo.txt"},
        {FilesPaths::HandoverEnvironmentFile, "./.handover/environment"},
        {FilesPaths::ModelIniFile, "./../.config/cfg/model.ini"},
        {FilesPaths::GelIniFile, "./../.config/cfg/gel.ini"},
        {FilesPaths::CameraHeadIniFile, "./../.config/cfg/camera_head.ini"},
        {FilesPaths::VersionApplIniFile, "./.current/Info/version-appl.ini"},
        {FilesPaths::NetworkIniFile, "./../.config/cfg/network.ini"},
        {FilesPaths::InterfacesFile, "./AppData/interfaces"},
        {FilesPaths::DefaultInterfacesFile, "./AppFiles/Defaults/interfaces"},
    };
    ASSERT_EQ(std::size(expected), static_cast<std::size_t>(FilesPaths::EntryCount));
    for (const auto& [entry, path] : expected) {
        EXPECT_STREQ(FilesPaths::Path(entry), path) << FilesPaths::Name(entry);
        // The enum keeps all folders ahead of DefaultsFile, the first file, so one comparison
        // tells the two kinds apart. A folder added after DefaultsFile would fail here.
        EXPECT_EQ(FilesPaths::IsFolder(entry), entry < FilesPaths::DefaultsFile) << FilesPaths::Name(entry);
    }
    EXPECT_STREQ(FilesPaths::BootInfoFilePath(), "./AppData/BootInfo.txt");
    EXPECT_STREQ(FilesPaths::Description(FilesPaths::IniFilesFolder), ".Ini Files Folder");
    // A description is optional and comes back as a null pointer, so a caller has to test it
    // before printing.
    EXPECT_EQ(FilesPaths::Description(FilesPaths::ConfigFolder), nullptr);
    EXPECT_STREQ(FilesPaths::Description(FilesPaths::ModelIniFile), "model.ini");
}

// The option sequence of main: each given path in the fixed order, then a rebuild.
TEST_F(FilesPathsTest, OverrideTable) {
    // A folder override gets a "/" at its end unless it has one: "/data" and "/data/" both become
    // "/data/". Entries under the root are joined without a second slash ("/data/AppData"), while
    // those under any other overridden folder keep both ("/var/app//Jobs"). An empty override, as
    // for index 4, leaves the default "./log".
    struct Case {
        std::vector<std::pair<int, const char*>> overrides;  // index into PathOverrides::Options
        std::vector<std::pair<FilesPaths::Entry, const char*>> expected;
    } cases[] = {
        {{{0, "/data"}},
         {{FilesPaths::RootFolder, "/data/"},
          {FilesPaths::AppDataFolder, "/data/AppData"},
          {FilesPaths::ConfigFolder, "/data/../.config"},
          {FilesPaths::HandoverFolder, "/data/.handover"}}},
        {{{0, "/data"}, {2, "/var/app"}},
         {{FilesPaths::AppDataFolder, "/var/app/"},
          {FilesPaths::JobsFolder, "/var/app//Jobs"},
          {FilesPaths::BootInfoFile, "/var/app//BootInfo.txt"},
          {FilesPaths::UpdateFolder, "/data/.update"}}},
        {{{5, "/cur"}},
         {{FilesPaths::CurrentFolder, "/cur/"},
          {FilesPaths::InfoFolder, "/cur//Info"},
          {FilesPaths::VersionApplIniFile, "/cur//Info/version-appl.ini"}}},
        {{{4, ""}}, {{FilesPaths::LogFolder, "./log"}}},
        {{{0, "/data/"}, {1, "/opt/files"}, {3, "cfg"}},
         {{FilesPaths::RootFolder, "/data/"},
          {FilesPaths::AppFilesFolder, "/opt/files/"},
          {FilesPaths::DefaultsFile, "/opt/files//Defaults/Defaults.xml"},
          {FilesPaths::ConfigFolder, "cfg/"},
          {FilesPaths::ModelIniFile, "cfg//cfg/model.ini"},
          {FilesPaths::LogFolder, "/data/log"}}},
    };
    for (const Case& c : cases) {
        // SetUp runs once for the whole table, so without this reset the overrides of one case
        // would still be in place for the next.
        FilesPaths::Reset();
        PathOverrides paths;
        for (const auto& [index, path] : c.overrides) {
            paths.paths[index] = path;
        }
        ASSERT_TRUE(ApplyPathOverrides(paths));
        for (const auto& [entry, path] : c.expected) {
            EXPECT_STREQ(FilesPaths::Path(entry), path) << FilesPaths::Name(entry);
        }
    }
}

TEST_F(FilesPathsTest, PathsThatDoNotFitAreRefused) {
    // 261 characters fit; with the folder's added "/" 261 is one too many.
    const std::string fits(260, 'a');
    // 260 characters plus the added "/" make exactly 261, the longest path an entry holds.
    ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::LogFolder, fits.c_str()));
    EXPECT_EQ(std::string(FilesPaths::LogFolderPath()), fits + "/");
    const std::string tooLong(261, 'b');
    EXPECT_FALSE(FilesPaths::SetApplicationPath(FilesPaths::LogFolder, tooLong.c_str()));
    // A refused path leaves the entry as it was; neither a shortened path nor an empty one
    // replaces it.
    EXPECT_EQ(std::string(FilesPaths::LogFolderPath()), fits + "/");
    const std::string fileFits(261, 'c');
    // Files get no "/" added, so all 261 characters are available to the caller and only the 262nd
    // is refused.
    EXPECT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::BootInfoFile, fileFits.c_str()));
    EXPECT_FALSE(FilesPaths::SetApplicationPath(FilesPaths::BootInfoFile, (fileFits + "c").c_str()));

    // A root whose derived entries outgrow the entries: those entries, and
    // the entries under them, are emptied, never cut.
    FilesPaths::Reset();
    // The length is chosen so that the limit falls between sibling folders: "/AppFiles/Schema"
    // adds 16 and gives 261, which fits, while "/AppFiles/Templates" adds 19 and gives 264, which
    // does not.
    const std::string root(245, 'r');
    ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::RootFolder, root.c_str()));
    // The rebuild reports failure but does not stop at the first entry that is too long; the
    // checks below find later entries filled in.
    EXPECT_FALSE(FilesPaths::ApplicationFolders());
    const std::string schema = root + "/AppFiles/Schema";
    ASSERT_EQ(schema.size(), FilesPaths::MaxPathLength);
    EXPECT_EQ(FilesPaths::SchemaFolderPath(), schema);
    EXPECT_STREQ(FilesPaths::TemplatesFolderPath(), "");
    EXPECT_STREQ(FilesPaths::DefaultsFolderPath(), "");
    // An entry under an emptied folder must be empty too. Joining the file name to an empty folder
    // would give "/Defaults.xml", a path in the root of the file system.
    EXPECT_STREQ(FilesPaths::DefaultsFilePath(), "");
    EXPECT_STREQ(FilesPaths::EnvironmentFolderPath(), "");
    EXPECT_STREQ(FilesPaths::EnvironmentDatabasePath(), "");
    EXPECT_EQ(std::string(FilesPaths::JobsFolderPath()), root + "/AppData/Jobs");
    EXPECT_EQ(std::string(FilesPaths::IniFilesFolderPath()), root + "/../.config/cfg");
    // Its folder fits with 260 characters, but "/model.ini" adds 10 more, so here only the file is
    // emptied.
    EXPECT_STREQ(FilesPaths::ModelIniFilePath(), "");

    PathOverrides paths;
    paths.paths[0] = root.c_str();
    FilesPaths::Reset();
    // The message goes to standard output, so capturing has to begin before the call. Several
    // entries overflow with this root, yet exactly one line is expected, naming the templates
    // folder.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ApplyPathOverrides(paths));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Application path too long error: TemplatesFolderPath\n");
}

}  // namespace

}  // namespace files_paths_test
