// Application capsules installed into a temporary update folder and packed
// from a temporary current folder: capsules made by Info-ZIP and damaged
// ones, existing targets, paths that try to leave the folder, and downloads
// read back by unzip and Python's zipfile.
#include "ApplicationCapsuleHelpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CapsuleDocuments.hpp"
#include "CapsuleManifest.hpp"
#include "CapsuleTestRig.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace application_capsule_helpers_test {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::ZipArchive;
namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;  // path or entry name, content

// A missing file reads as an empty string, just like an empty one; Listing tells the two apart.
static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent folders and replaces the content of an existing file. The stream is a
// temporary, so it is closed at the end of the statement and the content can be read back on the
// next line.
static void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The fixed seed gives the same bytes on each run. Deflate cannot shrink them, which is how tests
// get a stored entry out of ZipArchive.
static std::string Noise(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

static std::string Prose(std::size_t size) {
    static const std::string words = "the camera installs what the capsule lists, file by file; ";
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) out += words.substr(i % 7) + std::to_string(i) + "\n";
    out.resize(size);
    return out;
}

// Names go into the XML without escaping, so items given here must not contain double quotes,
// ampersands or angle brackets.
static std::string ManifestXml(const std::vector<CapsuleItem>& items) {
    // Destination first: the device writes the other order, readers take both.
    std::string text = "<?xml version=\"1.0\"?>\n<manifest>\n";
    for (const CapsuleItem& item : items) {
        text += "  <item destination=\"" + item.destination + "\" name=\"" + item.name + "\"/>\n";
    }
    return text + "</manifest>\n";
}

static SharedPtr<BytesBuffer> Bytes(const std::string& text) {
    return MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
}

static std::string Text(const SharedPtr<BytesBuffer>& bytes) {
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->UnderlyingBuffer()), bytes->GetLength()) : "";
}

// An archive of the entries by ZipArchive: stored when deflate does not shrink them.
static std::string OurArchive(const Files& entries) {
    ZipArchive archive;
    for (const auto& [name, content] : entries) {
        EXPECT_TRUE(archive.AddEntry(name.c_str(), Bytes(content))) << name;
    }
    return Text(archive.GetBuffer());
}

// ZIP numbers are little-endian: the bytes 01 02 00 00 read as 513. The casts to uint8_t keep a
// char of 0x80 or more from being sign-extended, and the top byte is widened to unsigned before it
// is shifted by 24.
static uint32_t Get32(const std::string& bytes, std::size_t at) {
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
           static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}
static uint16_t Get16(const std::string& bytes, std::size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}
// The reverse of Get32: 0x01020304 is written as 04 03 02 01. Four bytes are overwritten in place,
// so the archive keeps its length and the offsets in it stay valid.
static void Put32(std::string& bytes, std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The central directory record of the entry.
static std::size_t CentralRecord(const std::string& archive, const std::string& name) {
    // The four signature bytes can also turn up inside entry data, so a hit counts only when the
    // name fits: its length is at offset 28 of the record, and the name itself starts at 46.
    const std::string signature("PK\1\2", 4);
    for (std::size_t at = archive.find(signature); at != std::string::npos; at = archive.find(signature, at + 1)) {
        if (archive.compare(at + 46, Get16(archive, at + 28), name) == 0) return at;
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

static std::size_t DataOffset(const std::string& archive, const std::string& name) {
    // Offset 42 of the central record holds the position of the local header. That header has 30
    // fixed bytes, then the name and the extra field, whose lengths are at 26 and 28. With a
    // header at 100, the name "two" and no extra field, the data starts at 100 + 30 + 3 = 133.
    const std::size_t local = Get32(archive, CentralRecord(archive, name) + 42);
    return local + 30 + Get16(archive, local + 26) + Get16(archive, local + 28);
}

static int Shell(const std::string& command) { return std::system(command.c_str()); }

// Each test gets its own root with three folders: update receives the installs, current is the
// source of downloads, and outside holds a sentinel file that escaping paths would reach. Upload
// and Download build a new helper per call but share the rig's stage, so a cancellation holds for
// the rest of the test.
class ApplicationCapsule : public ::testing::Test, protected packagestest::CapsuleRig {
protected:
    void SetUp() override {
        ASSERT_TRUE(Make());
        // Process id and test name keep test processes that run side by side out of each other's
        // folders. What an earlier run left under the same name is removed first.
        root = fs::path(::testing::TempDir()) /
               ("zulpackages_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(update());
        fs::create_directories(current());
        Write(outside() / "sentinel", "keep");
        // From here FilesPaths names this test's folders; TearDown resets it before it removes
        // them.
        ASSERT_TRUE(packagestest::UseFolders(update().string(), current().string()));
    }

    void TearDown() override {
        FilesPaths::Reset();
        fs::remove_all(root);
    }

    fs::path update() const { return root / "update"; }
    fs::path current() const { return root / "current"; }
    fs::path outside() const { return root / "outside"; }

    void EmptyUpdateFolder() {
        fs::remove_all(update());
        fs::create_directories(update());
    }

    UploadPackageResult::scope Upload(const std::string& capsule, const std::string& type = "Application") {
        // A copy, so the rig's description is unchanged for the next call. The type decides the
        // name of the description file, which is Info/Application.manifest for the default.
        CapsuleDescription withType = description;
        withType.type = type;
        SharedPtr<ApplicationCapsuleUploadHelper> helper =
            MakeShared<ApplicationCapsuleUploadHelper>(withType, *uploadOwner);
        return helper->Upload(Bytes(capsule), *stage);
    }

    bool Download(const std::vector<CapsuleItem>& items, SharedPtr<BytesBuffer>& out) {
        CapsuleDescription installed = description;
        installed.items = items;
        SharedPtr<ApplicationCapsuleDownloadHelper> helper =
            MakeShared<ApplicationCapsuleDownloadHelper>(installed, *downloadOwner);
        return helper->Download(out, *stage);
    }

    // The stage's cancellation as the transfer requests it.
    void CancelStage() { (void)stage->Cancel(); }

    // Every path below the folder, relative, folders included.
    static std::set<std::string> Listing(const fs::path& folder) {
        std::set<std::string> names;
        // The iterator does not follow links to folders, so a planted link is listed as one entry
        // and the files behind it are not.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            names.insert(fs::relative(entry.path(), folder).string());
        }
        return names;
    }

    // Nothing outside the application folders changed.
    void ExpectOutsideUntouched() {
        EXPECT_EQ(std::set<std::string>{"sentinel"}, Listing(outside()));
        EXPECT_EQ("keep", Read(outside() / "sentinel"));
    }

    std::string DescriptionFile(const std::vector<CapsuleItem>& items) const {
        CapsuleDescription installed = description;
        installed.items = items;
        // The expected text comes from DescriptionFileText, so a change of format moves it too;
        // the Info-ZIP test also parses the written file back.
        return DescriptionFileText(installed);
    }

    fs::path root;
};

// A source tree whose entry names differ from the destinations: an empty
// file, noise that deflate cannot shrink, text longer than the 1 MiB piece
// the extraction inflates at a time, and nested folders.
const Files SourceFiles = {
    {"empty", ""},
    {"bin/noise.bin", Noise(300 << 10, 1)},
    {"doc/readme.txt", Prose(2 << 20)},
    {"deep/er/still/leaf.cfg", "[leaf]\nvalue=1\n"},
};

static std::vector<CapsuleItem> SourceItems() {
    std::vector<CapsuleItem> items;
    for (const auto& [name, content] : SourceFiles) items.push_back({"AppFiles/" + name, name});
    return items;
}

TEST_F(ApplicationCapsule, CapsulesOfInfoZipInstallByteForByte) {
    const fs::path source = root / "source";
    for (const auto& [name, content] : SourceFiles) Write(source / name, content);
    Write(source / CapsuleManifestEntry, ManifestXml(SourceItems()));
    // With -0 zip stores the entries and with -9 it deflates those that shrink, so both ways of
    // reading an entry are taken.
    for (const char* level : {"-0", "-9"}) {
        SCOPED_TRACE(level);
        EmptyUpdateFolder();
        const fs::path capsule = root / (std::string("capsule") + level + ".zip");
        // The capsule is written beside the source folder, so zip does not pack it into itself.
        // With -r the archive also has entries for the folders, which the manifest does not list.
        ASSERT_EQ(0, Shell("cd '" + source.string() + "' && zip -q -X -r " + level + " '" + capsule.string() + "' ."));
        ASSERT_EQ(UploadPackageResult::Done, Upload(Read(capsule)));
        for (const CapsuleItem& item : SourceItems()) {
            EXPECT_EQ(0, Shell("cmp -s '" + (source / item.name).string() + "' '" + (update() / item.destination).string() + "'"))
                << item.destination;
        }
        EXPECT_EQ(DescriptionFile(SourceItems()), Read(update() / "Info/Application.manifest"));
        CapsuleDescription written;
        ASSERT_TRUE(ParseDescriptionFile(Read(update() / "Info/Application.manifest"), written));
        EXPECT_EQ(SourceItems(), written.items);
        // Only the description and the items: no file written aside is left.
        std::set<std::string> expected = {"Info", "Info/Application.manifest", "AppFiles", "AppFiles/bin", "AppFiles/doc",
                                          "AppFiles/deep", "AppFiles/deep/er", "AppFiles/deep/er/still"};
        for (const CapsuleItem& item : SourceItems()) expected.insert(item.destination);
        EXPECT_EQ(expected, Listing(update()));
    }
}

TEST_F(ApplicationCapsule, DamagedEntriesFailAndLeaveNoPartOfTheirFile) {
    // Entry "one" stays intact and comes first in the manifest, so each case also shows what a
    // failure leaves of the items before it.
    const std::string first = "first item";
    const std::string text = Prose(200 << 10);
    const std::string noise = Noise(4096, 2);
    const std::vector<CapsuleItem> items = {{"one", "one"}, {"two", "two"}};
    struct Case {
        const char* what;
        std::string content;                  // of entry "two"
        void (*damage)(std::string& archive);  // applied to the whole capsule
    };
    // The offsets are those of the central record: 10 is the method, 16 the CRC, 20 the compressed
    // size and 24 the full size. The long text is deflated and the noise is stored, so the content
    // picks the way the entry is read. Local headers keep their values, so the rows that change
    // the record are noticed only by a reader that goes by the central record.
    const Case cases[] = {
        {"CRC of a deflated entry", text, [](std::string& a) { Put32(a, CentralRecord(a, "two") + 16, Get32(a, CentralRecord(a, "two") + 16) ^ 1); }},
        {"inflates past its size", text, [](std::string& a) { Put32(a, CentralRecord(a, "two") + 24, Get32(a, CentralRecord(a, "two") + 24) - 1); }},
        {"ends before its size", text, [](std::string& a) { Put32(a, CentralRecord(a, "two") + 24, Get32(a, CentralRecord(a, "two") + 24) + 1); }},
        {"deflate data broken", text, [](std::string& a) { a[DataOffset(a, "two") + 100] ^= 0x55; }},
        {"stored data changed", noise, [](std::string& a) { a[DataOffset(a, "two") + 7] ^= 1; }},
        {"stored sizes differ", noise, [](std::string& a) { Put32(a, CentralRecord(a, "two") + 20, Get32(a, CentralRecord(a, "two") + 20) - 1); }},
        {"unknown method", text, [](std::string& a) { a[CentralRecord(a, "two") + 10] = 12; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyUpdateFolder();
        std::string capsule = OurArchive({{"one", first}, {"two", c.content}, {CapsuleManifestEntry, ManifestXml(items)}});
        c.damage(capsule);
        EXPECT_EQ(UploadPackageResult::Failed, Upload(capsule));
        EXPECT_EQ(first, Read(update() / "one"));
        // The exact listing shows that nothing of "two" is left, not even a partial file under
        // another name, while "one" and the description remain.
        EXPECT_EQ((std::set<std::string>{"Info", "Info/Application.manifest", "one"}), Listing(update()));
    }

    // A damaged manifest entry: failed, nothing written.
    EmptyUpdateFolder();
    std::string capsule = OurArchive({{"one", first}, {CapsuleManifestEntry, ManifestXml({{"one", "one"}})}});
    // The CRC field is set to 0 while the data stays. The manifest is read before the first write,
    // so unlike above not even the description appears.
    Put32(capsule, CentralRecord(capsule, CapsuleManifestEntry) + 16, 0);
    EXPECT_EQ(UploadPackageResult::Failed, Upload(capsule));
    EXPECT_TRUE(Listing(update()).empty());
}

TEST_F(ApplicationCapsule, InvalidCapsulesAnswerTwo) {
    const std::string manifest = ManifestXml({{"a", "a"}});
    struct Case {
        const char* what;
        std::string capsule;
    };
    // The last four rows are readable archives whose manifest is missing or unusable. The name in
    // the last row differs from orvalen.manifest in its first letter alone, so the lookup has to
    // respect case.
    const Case cases[] = {
        {"no archive", Noise(1000, 3)},
        {"empty bytes", ""},
        {"no manifest", OurArchive({{"a", "content"}})},
        {"manifest not XML", OurArchive({{"a", "content"}, {CapsuleManifestEntry, "<manifest><item"}})},
        {"item without name", OurArchive({{"a", "content"}, {CapsuleManifestEntry, "<manifest><item destination=\"a\"/></manifest>"}})},
        {"manifest of another case", OurArchive({{"a", "content"}, {"Orvalen.manifest", manifest}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UploadPackageResult::InvalidCapsule, Upload(c.capsule));
        EXPECT_TRUE(Listing(update()).empty());
    }
}

TEST_F(ApplicationCapsule, AMissingEntryAnswersTwoAfterTheItemsBeforeIt) {
    // The entry "c" is there and still is not installed: items are taken in manifest order, and
    // the first missing entry ends the upload. What was written before it is not taken back.
    const std::string capsule = OurArchive(
        {{"a", "first"}, {"c", "third"}, {CapsuleManifestEntry, ManifestXml({{"a", "a"}, {"b", "b"}, {"c", "c"}})}});
    EXPECT_EQ(UploadPackageResult::InvalidCapsule, Upload(capsule));
    EXPECT_EQ("first", Read(update() / "a"));
    EXPECT_EQ((std::set<std::string>{"Info", "Info/Application.manifest", "a"}), Listing(update()));
}

TEST_F(ApplicationCapsule, AManifestWithoutItemsInstallsOnlyTheDescription) {
    EXPECT_EQ(UploadPackageResult::Done, Upload(OurArchive({{CapsuleManifestEntry, "<manifest/>"}})));
    EXPECT_EQ((std::set<std::string>{"Info", "Info/Application.manifest"}), Listing(update()));
    EXPECT_EQ(DescriptionFile({}), Read(update() / "Info/Application.manifest"));
}

TEST_F(ApplicationCapsule, DescriptionsAreDataItemsStayRunnableAndFoldersSearchable) {
    // Stored and deflated entries take different roads to their file.
    const std::vector<CapsuleItem> items = {{"AppFiles/a.txt", "a"}, {"AppFiles/deep/b.bin", "b"}};
    ASSERT_EQ(UploadPackageResult::Done,
              Upload(OurArchive({{"a", Prose(64 << 10)}, {"b", Noise(1000, 2)}, {CapsuleManifestEntry, ManifestXml(items)}})));
    auto modeOf = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(0, ::stat(path.c_str(), &status)) << path;
        return status.st_mode & 07777;
    };
    // The description the device writes is data: not executable.
    const mode_t description = modeOf(update() / "Info/Application.manifest");
    // 0111 covers the execute bits of owner, group and others. The checks below look at the
    // owner's bits alone, since the others can depend on the umask.
    EXPECT_EQ(0u, description & 0111) << "mode " << std::oct << description;
    EXPECT_EQ(0600u, description & 0600) << "mode " << std::oct << description;
    // The capsule's items are the application, programs among them, and the
    // archive carries no modes: the owner may run each.
    for (const fs::path& file : {update() / "AppFiles/a.txt", update() / "AppFiles/deep/b.bin"}) {
        EXPECT_EQ(0700u, modeOf(file) & 0700) << file;
    }
    for (const fs::path& folder : {update() / "AppFiles", update() / "AppFiles/deep", update() / "Info"}) {
        EXPECT_EQ(0700u, modeOf(folder) & 0700) << folder;
    }
}

TEST_F(ApplicationCapsule, AnExistingTargetPassesOnlyWhenIdentical) {
    const std::string content = Prose(70 << 10);
    std::string sameSize = content;
    // One bit of the last byte differs, so the size and the earlier bytes agree and only a
    // comparison to the very end finds it.
    sameSize.back() ^= 1;
    struct Case {
        const char* what;
        std::vector<CapsuleItem> items;
        void (*plant)(const fs::path& update, const std::string& content, const std::string& sameSize);
        UploadPackageResult::scope expected;
        // Null where the loop does not compare the content: a folder has none, and the file of
        // another size is checked after the loop.
        const std::string* left;  // the target's content afterwards
    };
    const Case cases[] = {
        {"identical file", {{"t", "e"}}, [](const fs::path& u, const std::string& c, const std::string&) { Write(u / "t", c); },
         UploadPackageResult::Done, &content},
        {"same size, other bytes", {{"t", "e"}},
         [](const fs::path& u, const std::string&, const std::string& s) { Write(u / "t", s); }, UploadPackageResult::Failed,
         &sameSize},
        {"other size", {{"t", "e"}}, [](const fs::path& u, const std::string&, const std::string&) { Write(u / "t", "short"); },
         UploadPackageResult::Failed, nullptr},
        {"a folder", {{"t", "e"}}, [](const fs::path& u, const std::string&, const std::string&) { fs::create_directories(u / "t"); },
         UploadPackageResult::Failed, nullptr},
        {"one destination twice, same content", {{"t", "e"}, {"t", "e2"}}, nullptr, UploadPackageResult::Done, &content},
        {"one destination twice, other content", {{"t", "e"}, {"t", "e3"}}, nullptr, UploadPackageResult::Failed, &content},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyUpdateFolder();
        // The two rows without a plant need none: their first item makes the file that the second
        // one meets.
        if (c.plant != nullptr) c.plant(update(), content, sameSize);
        struct stat before {};
        ::stat((update() / "t").c_str(), &before);
        // Entries "e" and "e2" hold the same content and "e3" differs in the last byte, which is
        // what the rows with one destination twice rely on.
        const std::string capsule =
            OurArchive({{"e", content}, {"e2", content}, {"e3", sameSize}, {CapsuleManifestEntry, ManifestXml(c.items)}});
        EXPECT_EQ(c.expected, Upload(capsule));
        if (c.left != nullptr) {
            EXPECT_EQ(*c.left, Read(update() / "t"));
        }
        // Equal content could also come from a new file moved into place; an equal inode rules
        // that out.
        if (c.plant != nullptr && c.left != nullptr) {
            struct stat after {};
            ::stat((update() / "t").c_str(), &after);
            EXPECT_EQ(before.st_ino, after.st_ino) << "an existing file is never replaced";
        }
    }
    EmptyUpdateFolder();
    Write(update() / "t", "short");
    EXPECT_EQ(UploadPackageResult::Failed, Upload(OurArchive({{"e", content}, {CapsuleManifestEntry, ManifestXml({{"t", "e"}})}})));
    EXPECT_EQ("short", Read(update() / "t"));
}

TEST_F(ApplicationCapsule, PathsFromTheCapsuleNeverLeaveTheUpdateFolder) {
    const std::string sentinel = (outside() / "sentinel").string();
    // Destinations: the capsule is invalid before anything is written, even
    // with a good item before the bad one.
    const std::string destinations[] = {"../outside/sentinel", "../outside/new", sentinel, "a/../../outside/new",
                                        "./a", "a//b", "a/", "a\\..\\b"};
    // Not all of these lead out of the folder: ./a, a//b and a/ stay inside and are refused all
    // the same.
    for (const std::string& bad : destinations) {
        SCOPED_TRACE(bad);
        EmptyUpdateFolder();
        // The entry holds "keep", the sentinel's own content. An upload that followed the path to
        // the sentinel would meet an identical file and could answer Done, so the expected
        // InvalidCapsule shows that the path itself was refused.
        const std::string capsule = OurArchive({{"e", "keep"}, {CapsuleManifestEntry, ManifestXml({{"ok", "e"}, {bad, "e"}})}});
        EXPECT_EQ(UploadPackageResult::InvalidCapsule, Upload(capsule));
        EXPECT_TRUE(Listing(update()).empty());
        ExpectOutsideUntouched();
    }
    // Types name the description file.
    const std::string capsule = OurArchive({{"e", "keep"}, {CapsuleManifestEntry, ManifestXml({{"ok", "e"}})}});
    // The capsule itself can be installed, so the type alone causes the refusal. The type is not
    // read from the capsule, and the answer is Failed and not InvalidCapsule.
    for (const char* type : {"../../outside/sentinel", "..", "a/b", "", "..\\x"}) {
        SCOPED_TRACE(type);
        EmptyUpdateFolder();
        EXPECT_EQ(UploadPackageResult::Failed, Upload(capsule, type));
        EXPECT_TRUE(Listing(update()).empty());
        ExpectOutsideUntouched();
    }
}

TEST_F(ApplicationCapsule, ALinkPlantedInTheUpdateFolderIsNotFollowed) {
    struct Case {
        const char* what;
        const char* link;  // below the update folder, to the outside folder or its sentinel
        bool toSentinel;
        std::vector<CapsuleItem> items;
    };
    const Case cases[] = {
        {"the description's folder", "Info", false, {{"ok", "e"}}},
        {"the description file", "Info/Application.manifest", true, {{"ok", "e"}}},
        {"a folder on the way", "AppFiles", false, {{"ok", "e"}, {"AppFiles/new", "e"}}},
        {"the target", "target", true, {{"ok", "e"}, {"target", "e"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyUpdateFolder();
        // For the description file this makes Info a real folder, so that the link is the file
        // itself; for Info the parent is the update folder.
        fs::create_directories((update() / c.link).parent_path());
        fs::create_symlink(c.toSentinel ? outside() / "sentinel" : outside(), update() / c.link);
        // The same size as the sentinel: only the link check stands between the write and it.
        EXPECT_EQ(UploadPackageResult::Failed,
                  Upload(OurArchive({{"e", "evil"}, {CapsuleManifestEntry, ManifestXml(c.items)}})));
        ExpectOutsideUntouched();
    }
}

TEST_F(ApplicationCapsule, ACancelledStageStopsAfterAnItem) {
    const std::string capsule =
        OurArchive({{"a", "first"}, {"b", "second"}, {CapsuleManifestEntry, ManifestXml({{"a", "a"}, {"b", "b"}})}});
    // Cancelled before the upload starts, and "a" is still installed: the stage is asked after an
    // item, not before the first.
    CancelStage();
    EXPECT_EQ(UploadPackageResult::Cancelled, Upload(capsule));
    EXPECT_EQ((std::set<std::string>{"Info", "Info/Application.manifest", "a"}), Listing(update()));
}

// The Python side of the download check: the archive's names in order, each
// entry's content and method, and the manifest's items with their attribute order.
constexpr const char* PythonCheck = R"(
import sys, zipfile, xml.etree.ElementTree as ET
archive, folder = sys.argv[1], sys.argv[2]
pairs = [a.split('=', 1) for a in sys.argv[3:]]
z = zipfile.ZipFile(archive)
assert z.testzip() is None
names = [i.filename for i in z.infolist()]
assert names == [n for n, _ in pairs] + ['orvalen.manifest'], names
for name, destination in pairs:
    assert z.read(name) == open(folder + '/' + destination, 'rb').read(), name
info = {i.filename: i for i in z.infolist()}
assert info['noise'].compress_type == zipfile.ZIP_STORED
assert info['text'].compress_type == zipfile.ZIP_DEFLATED
root = ET.fromstring(z.read('orvalen.manifest'))
assert root.tag == 'manifest'
items = [list(i.attrib.items()) for i in root]
assert items == [[('name', n), ('destination', d)] for n, d in pairs], items
)";

TEST_F(ApplicationCapsule, DownloadsReadBackWithUnzipAndPython) {
    // The entry names "text" and "noise" are looked up by the Python check, which expects the
    // first to be deflated and the second to be stored.
    const std::vector<CapsuleItem> items = {
        {"AppFiles/bin/zulapp", "text"}, {"AppFiles/noise.bin", "noise"}, {"empty.cfg", "empty"}, {"a/b/c/d.txt", "d"}};
    Write(current() / "AppFiles/bin/zulapp", Prose(3 << 20));
    Write(current() / "AppFiles/noise.bin", Noise(200, 4));
    Write(current() / "empty.cfg", "");
    Write(current() / "a/b/c/d.txt", "deep");
    SharedPtr<BytesBuffer> out;
    ASSERT_TRUE(Download(items, out));
    const fs::path archive = root / "download.zip";
    Write(archive, Text(out));
    EXPECT_EQ(0, Shell("unzip -tqq '" + archive.string() + "'"));
    Write(root / "check.py", PythonCheck);
    std::string command = "/usr/bin/python3 '" + (root / "check.py").string() + "' '" + archive.string() + "' '" +
                          current().string() + "'";
    // The script splits each pair at the first equals sign. The order of the pairs is the order it
    // expects in the archive, with the manifest last.
    for (const CapsuleItem& item : items) command += " '" + item.name + "=" + item.destination + "'";
    EXPECT_EQ(0, Shell(command));

    // What was packed installs again as it was.
    ASSERT_EQ(UploadPackageResult::Done, Upload(Text(out)));
    for (const CapsuleItem& item : items) {
        EXPECT_EQ(Read(current() / item.destination), Read(update() / item.destination)) << item.destination;
    }
}

TEST_F(ApplicationCapsule, DownloadsRefuseMissingFilesStrayPathsAndCancellation) {
    // This file comes first in the rows that name it, so the refusal comes at a later item, when
    // there was already something to pack.
    Write(current() / "present", "here");
    fs::create_directories(current() / "folder");
    fs::create_symlink(outside(), current() / "link");
    struct Case {
        const char* what;
        std::vector<CapsuleItem> items;
    };
    const Case cases[] = {
        {"a missing file", {{"present", "p"}, {"absent", "a"}}},
        {"a folder", {{"present", "p"}, {"folder", "f"}}},
        {"leaving the folder", {{"present", "p"}, {"../outside/sentinel", "s"}}},
        {"an absolute path", {{(outside() / "sentinel").string(), "s"}}},
        {"through a link", {{"present", "p"}, {"link/sentinel", "s"}}},
    };
    // Finding the same pointer in out afterwards shows that a failed download does not touch it,
    // not even to hand over a part of the archive.
    const SharedPtr<BytesBuffer> before = Bytes("unchanged");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedPtr<BytesBuffer> out = before;
        EXPECT_FALSE(Download(c.items, out));
        EXPECT_EQ(before.Get(), out.Get());
    }
    // This comes last because the stage is shared and stays cancelled. The one file asked for is
    // there, so the cancellation alone causes the failure.
    SharedPtr<BytesBuffer> out = before;
    CancelStage();
    EXPECT_FALSE(Download({{"present", "p"}}, out));
    EXPECT_EQ(before.Get(), out.Get());
}

}  // namespace application_capsule_helpers_test
