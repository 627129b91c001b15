// "BootInfo.txt": the byte form, its CRC-32 (checked against Python's
// zlib.crc32), escaping, refused files and the replacement of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "BootInfo.hpp"
#include "FilesPaths.hpp"
#include "TestFiles.hpp"

namespace boot_info_test {

using namespace VivedOzuzoveDezezazudNs;
using namespace std::string_literals;

namespace {

// The length is passed explicitly because the encoded form contains zero bytes; a null buffer from
// the encoder becomes an empty string.
std::string Bytes(const BootInfoMap& map) {
    SharedPtr<BytesBuffer> buffer = EncodeBootInfo(map);
    return buffer ? std::string(reinterpret_cast<const char*>(buffer->UnderlyingBuffer()), buffer->GetLength())
                  : std::string();
}

bool Decode(const std::string& bytes, BootInfoMap& map) {
    return DecodeBootInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), map);
}

// The CRC of the file after its first four bytes, as Python's zlib computes it.
std::string PythonCrc(const std::string& path) {
    // The path stands between single quotes in the shell command, so it must not contain one
    // itself. The slice [4:] leaves out the stored CRC, which does not cover itself.
    const std::string command =
        "/usr/bin/python3 -c \"import sys, zlib; print('%08x' % zlib.crc32(open(sys.argv[1], 'rb').read()[4:]))\" '" +
        path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    char line[32] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // fgets keeps the line feed that print adds, which is why StoredCrc ends its text with one
    // too. An empty string means that Python gave no output.
    return got ? std::string(line) : std::string();
}

// Records behind a valid CRC, so that only their form can be wrong.
std::string Sealed(const std::string& records) {
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(records.data()), records.size()));
    std::string bytes(4, '\0');
    // The CRC is stored with its lowest byte first: 0xD202EF8D becomes 8D EF 02 D2.
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(crc >> (8 * i));
    }
    return bytes + records;
}

// Turns the four stored bytes round into the text PythonCrc returns, so 8D EF 02 D2 gives
// "d202ef8d" and a line feed. The casts to uint8_t keep a byte such as D2 from being sign-extended
// and printed as ffffffd2 where char is signed.
std::string StoredCrc(const std::string& bytes) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x\n", static_cast<uint8_t>(bytes[3]),
                  static_cast<uint8_t>(bytes[2]), static_cast<uint8_t>(bytes[1]), static_cast<uint8_t>(bytes[0]));
    return text;
}

// Gives each test a folder made before it and removed after it, so no test sees a file written by
// another.
class BootInfoTest : public testing::Test {
protected:
    void SetUp() override {
        folder = TestFiles::MakeFolder("bootinfo");
        path = folder + "AppData/BootInfo.txt";
    }
    void TearDown() override { TestFiles::Remove(folder); }

    std::string folder;
    std::string path;
};

// Compares the written file with fixed bytes, then has Python compute the CRC independently. The
// empty map still yields one zero byte, the final empty record, after its CRC. In the second case
// the CRC is a literal of its own, because the c of "current" is a hexadecimal digit and would
// otherwise be taken into the escape \xF2.
TEST_F(BootInfoTest, ByteExamplesMatchPythonCrc) {
    struct Case {
        BootInfoMap map;
        std::string bytes;
    } cases[] = {
        {{}, "\x8D\xEF\x02\xD2\0"s},
        {{{"current", "Factory"}}, "\x1C\x69\x6D\xF2"s + "current=Factory\0\0"s},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteBootInfo(path.c_str(), c.map));
        const std::string written = TestFiles::Read(path);
        EXPECT_EQ(written, c.bytes);
        EXPECT_EQ(PythonCrc(path), StoredCrc(written));
        BootInfoMap read;
        ASSERT_TRUE(ReadBootInfo(path.c_str(), read));
        EXPECT_EQ(read, c.map);
    }
}

TEST_F(BootInfoTest, EscapedTextsReadBackWhole) {
    // These pairs hold what the record form could lose or misread: separators, comment signs,
    // backslashes, zero bytes, blanks at either end, a value of blanks alone and an empty key.
    const BootInfoMap map = {
        {"current", "Staging"},
        {"rollback", "Factory "},
        {" lead", "\ttab"},
        {"k=ey", "v=alue"},
        {"#hash", "#value"},
        {"semi;colon", "a;b;c"},
        {"back\\slash", "\\"},
        {"ze\0ro"s, "nul\0l"s},
        {"blank", "   "},
        {"", "empty key"},
    };
    ASSERT_TRUE(WriteBootInfo(path.c_str(), map));
    const std::string written = TestFiles::Read(path);
    EXPECT_EQ(PythonCrc(path), StoredCrc(written));
    // The round trip alone would also pass if both directions shared a mistake, so the escaped
    // form itself is checked for a backslash before each semicolon and hash sign.
    EXPECT_NE(written.find("semi\\;colon=a\\;b\\;c"), std::string::npos);
    EXPECT_NE(written.find("\\#hash=\\#value"), std::string::npos);
    BootInfoMap read;
    ASSERT_TRUE(ReadBootInfo(path.c_str(), read));
    EXPECT_EQ(read, map);
}

// An entry with an empty value does not survive a round trip: its record is in the bytes, yet
// reading gives no "update" key.
TEST_F(BootInfoTest, EmptyValuesAreWrittenButNotRead) {
    const std::string bytes = Bytes({{"update", ""}, {"current", "Factory"}});
    EXPECT_NE(bytes.find("update=\0"s), std::string::npos);
    BootInfoMap read;
    ASSERT_TRUE(Decode(bytes, read));
    EXPECT_EQ(read, (BootInfoMap{{"current", "Factory"}}));
}

TEST_F(BootInfoTest, RefusedFiles) {
    const std::string good = Bytes({{"current", "Factory"}});
    std::string badCrc = good;
    // One flipped bit in the stored CRC, with the records untouched, must be enough for a refusal.
    badCrc[0] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        // Number of map entries after decoding, counting the "kept" entry that was there before.
        std::size_t entries;
    } cases[] = {
        {"valid", good, true, 2},
        {"bad CRC", badCrc, false, 0},
        {"CRC only", good.substr(0, 4), false, 0},
        {"no final empty record", Sealed("current=Factory\0"s), false, 0},
        {"record without =", Sealed("current\0\0"s), false, 0},
        {"blank record", Sealed(" \0\0"s), false, 0},
        {"comment record", Sealed(" #note=1\0current=Staging\0\0"s), true, 2},
        {"later record wins", Sealed("current=A\0current=B\0\0"s), true, 2},
        {"data after the empty record", Sealed("\0junk"s), true, 1},
    };
    for (const Case& c : cases) {
        // The earlier entry shows what decoding does to a filled map: success adds to it, so
        // "valid" ends with 2 entries, while refused bytes leave it empty. In "later record wins"
        // the two records for "current" share one entry, again giving 2. Data behind the empty
        // record is ignored, so that case succeeds with "kept" alone.
        BootInfoMap map{{"kept", "1"}};
        EXPECT_EQ(Decode(c.bytes, map), c.ok) << c.name;
        EXPECT_EQ(map.size(), c.entries) << c.name;
    }

    // A missing file leaves the map as it is.
    BootInfoMap map{{"kept", "1"}};
    EXPECT_FALSE(ReadBootInfo((folder + "missing").c_str(), map));
    EXPECT_EQ(map.size(), 1u);
}

TEST_F(BootInfoTest, ReplacesTheFileWhole) {
    ASSERT_TRUE(WriteBootInfo(path.c_str(), {{"current", "Factory"}, {"rollback", "Staging"}}));
    ASSERT_TRUE(WriteBootInfo(path.c_str(), {{"current", "Staging"}}));
    BootInfoMap read;
    ASSERT_TRUE(ReadBootInfo(path.c_str(), read));
    EXPECT_EQ(read, (BootInfoMap{{"current", "Staging"}}));
    // No temporary file is left beside it.
    EXPECT_EQ(FileUtilities::ReadDirectory((folder + "AppData").c_str())->Count(), 1);

    // The old file is replaced, never rewritten in place: a second name of
    // it still holds the old bytes, whole.
    const std::string oldBytes = TestFiles::Read(path);
    const std::string second = folder + "second-name";
    // A hard link names the same inode, so writing in place would show through the second name,
    // while a new file put under the old name leaves it alone.
    ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
    ASSERT_TRUE(WriteBootInfo(path.c_str(), {{"current", "Factory"}}));
    EXPECT_EQ(TestFiles::Read(second), oldBytes);
    // The first four bytes are the CRC; the comparison starts at the records.
    EXPECT_EQ(TestFiles::Read(path).substr(4), "current=Factory\0\0"s);
    struct stat status = {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    // A folder in place of the file cannot be replaced by it.
    const std::string folderPath = folder + "AppData/dir";
    ASSERT_TRUE(FileUtilities::CreateDirectory((folderPath + "/x").c_str(), true));
    EXPECT_FALSE(WriteBootInfo(folderPath.c_str(), {{"current", "Factory"}}));

    // The registry's path is the default.
    FilesPaths::Reset();
    ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::AppDataFolder, (folder + "data").c_str()));
    ASSERT_TRUE(FilesPaths::ApplicationFolders());
    ASSERT_TRUE(WriteBootInfo({{"update", "Staging"}}));
    EXPECT_EQ(TestFiles::Read(folder + "data//BootInfo.txt").substr(4), "update=Staging\0\0"s);
    // Reading adds to the map, so the "current" entry from the earlier read would otherwise remain
    // and spoil the comparison.
    read.clear();
    ASSERT_TRUE(ReadBootInfo(read));
    EXPECT_EQ(read, (BootInfoMap{{"update", "Staging"}}));
    // The registry outlives the test object, so the path into this test's folder is taken out
    // again.
    FilesPaths::Reset();
}

}  // namespace

}  // namespace boot_info_test
