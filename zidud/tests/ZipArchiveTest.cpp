// ZIP archives in memory: round trips, the record layout, damaged and hostile
// archives, file extraction, and interoperability with zip, unzip and Python.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZIDUD.FileUtilities.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace zip_archive_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using Entry = ZipArchive::ZipArchiveEntry;

// The length is passed along with the pointer, so zero bytes inside the text are kept. The cast to
// int32_t limits inputs to sizes below 2 GiB.
SharedPtr<BytesBuffer> Bytes(const std::string& text) {
    return MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
}

// An empty pointer gives the marker "<empty>" while a buffer of length 0 gives "", so a comparison
// can tell a missing result from an entry without content.
std::string Text(const SharedPtr<BytesBuffer>& buffer) {
    return buffer ? std::string(reinterpret_cast<const char*>(buffer->UnderlyingBuffer()), buffer->GetLength())
                  : std::string("<empty>");
}

// The engine is seeded explicitly and its sequence is fixed by the standard, so the same size and
// seed give the same bytes on each run. Tests can therefore call it again instead of keeping the
// data.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

// Lines are 26 or 27 bytes long and repeat after 97 of them, a period of 2609 bytes, which
// deflate's 32 KiB window covers easily. The loop overshoots and the resize cuts the last line, so
// a shorter result is a prefix of a longer one.
std::string Compressible(std::size_t size) {
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) {
        out += "line " + std::to_string(i % 97) + " of the sample text\n";
    }
    out.resize(size);
    return out;
}

// Output and exit status of a shell command.
int Shell(const std::string& command, std::string* output = nullptr) {
    // Only standard output goes through the pipe. Commands that want their error messages in the
    // output append 2>&1 themselves.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char chunk[4096];
    std::string text;
    std::size_t got = 0;
    // Reading to the end before pclose keeps a talkative command from blocking on a full pipe.
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        text.append(chunk, got);
    }
    const int status = ::pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    // A command that ended by a signal has no exit status and reports -1, the same value as a pipe
    // that could not be opened.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// call or shell command sees the whole content. Existing content is replaced; the parent directory
// must already exist.
void WriteAll(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Gives each test its own temporary directory, made before the test body and removed with
// everything in it afterwards. Tests build their paths with Path() so that they cannot collide
// with one another.
class ZipArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ziptestXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    // A written archive of the sample contents, closed.
    SharedPtr<BytesBuffer> Sample() {
        // The archive object ends with this function; the returned shared pointer is what keeps
        // the bytes alive. EXPECT is used below because ASSERT needs a function returning void.
        ZipArchive archive;
        for (const auto& [name, content] : contents_) {
            EXPECT_TRUE(archive.AddEntry(name.c_str(), Bytes(content))) << name;
        }
        return archive.GetBuffer();
    }

    std::string root_;
    // The order matters: entries are enumerated in the order they were added, and the expected
    // method list and the listing printed by Python follow it. The contents cover both outcomes of
    // the method choice, plus a name with directories and blanks.
    const std::vector<std::pair<std::string, std::string>> contents_ = {
        {"text.txt", Compressible(300000)},
        {"random.bin", RandomBytes(70000, 1)},
        {"one", "x"},
        {"empty", ""},
        {"dir/nested/name with blanks.txt", Compressible(1000)},
    };
};

TEST_F(ZipArchiveTest, EmptyArchiveIsTheEndRecordAlone) {
    ZipArchive archive;
    auto bytes = archive.GetBuffer();
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->GetLength(), 22);
    // The initializer sets only the signature; the other 18 bytes are zero, which means no
    // entries, a directory of size 0 at offset 0 and no comment.
    const uint8_t expected[22] = {'P', 'K', 5, 6};
    EXPECT_EQ(std::memcmp(bytes->UnderlyingBuffer(), expected, 22), 0);
    ZipArchive reread(bytes);
    ASSERT_TRUE(reread.IsInstanced());
    EXPECT_EQ(reread.GetEntryCount(), 0);
    // With no entries the enumerator itself is empty, so callers must not assume that they get an
    // object to step through.
    EXPECT_FALSE(reread.GetEntryEnumerator());
}

TEST_F(ZipArchiveTest, RoundTripChoosesMethodAndExtracts) {
    auto bytes = Sample();
    ZipArchive reader(bytes);
    ASSERT_TRUE(reader.IsInstanced());
    ASSERT_EQ(reader.GetEntryCount(), static_cast<int32_t>(contents_.size()));
    auto enumerator = reader.GetEntryEnumerator();
    SharedPtr<Entry> entry;
    std::vector<int32_t> methods;
    while (Collections::EnumerateNext(enumerator, entry)) {
        methods.push_back(entry->method);
        if (entry->method == 0) {
            EXPECT_EQ(entry->compressedSize, entry->uncompressedSize);
        }
    }
    // 8 is deflate and 0 is stored. The two repetitive texts shrink and are deflated; the random
    // bytes, the single character and the empty content would not get smaller, so they are stored.
    EXPECT_EQ(methods, (std::vector<int32_t>{8, 0, 0, 0, 8}));
    for (const auto& [name, content] : contents_) {
        SharedPtr<BytesBuffer> out;
        ASSERT_EQ(reader.Extract(name.c_str(), out), 0) << name;
        EXPECT_EQ(Text(out), content) << name;
    }
    // The output starts out filled to show that a failed lookup clears it. The upper-case name
    // also shows that entry names are matched by exact case.
    SharedPtr<BytesBuffer> out = Bytes("stale");
    EXPECT_EQ(reader.Extract("TEXT.TXT", out), ZipArchive::ResultNoEntry);
    EXPECT_FALSE(out);
    // An archive opened from existing bytes is read-only: adding is refused, and GetBuffer still
    // hands back the buffer it was opened with.
    EXPECT_FALSE(reader.AddEntry("more", Bytes("x")));
    EXPECT_EQ(reader.GetBuffer(), bytes);
}

TEST_F(ZipArchiveTest, DuplicatesAndAddingAfterClosing) {
    ZipArchive archive;
    ASSERT_TRUE(archive.AddEntry("same", Bytes("first")));
    ASSERT_TRUE(archive.AddEntry("same", Bytes("second")));
    // GetBuffer closes the archive by writing the directory, so calling it twice must not append a
    // second one.
    const std::string once = Text(archive.GetBuffer());
    EXPECT_EQ(Text(archive.GetBuffer()), once);  // no second directory
    // Adding after closing has to reopen the archive. The reader then finds three entries, so the
    // two earlier ones are listed again in the new directory.
    ASSERT_TRUE(archive.AddEntry("later", Bytes(Compressible(5000))));
    ZipArchive reader(archive.GetBuffer());
    ASSERT_TRUE(reader.IsInstanced());
    EXPECT_EQ(reader.GetEntryCount(), 3);
    SharedPtr<BytesBuffer> out;
    ASSERT_EQ(reader.Extract("same", out), 0);
    // Duplicate names are both kept and counted, and a lookup by name finds the one added first.
    EXPECT_EQ(Text(out), "first");
    ASSERT_EQ(reader.Extract("later", out), 0);
    EXPECT_EQ(Text(out), Compressible(5000));
    // Written entries stay extractable before closing too.
    ASSERT_EQ(archive.Extract("later", out), 0);

    // The archive's own bytes as the content of a new entry.
    const std::string before = Text(archive.GetBuffer());
    // The source is the archive's own output, which this very call extends. The entry must hold
    // the bytes as they were before the call, hence the copy taken above.
    ASSERT_TRUE(archive.AddEntry("self.zip", archive.GetBuffer()));
    ZipArchive outer(archive.GetBuffer());
    ASSERT_TRUE(outer.IsInstanced());
    ASSERT_EQ(outer.Extract("self.zip", out), 0);
    EXPECT_EQ(Text(out), before);
}

TEST_F(ZipArchiveTest, AddFileStreamsLargeAndIncompressibleFiles) {
    // 3145728 compressible bytes followed by 200000 random ones. The tail does not shrink, but the
    // file as a whole does, so deflate is still expected.
    WriteAll(Path("big"), Compressible(3 << 20) + RandomBytes(200000, 2));
    WriteAll(Path("noise"), RandomBytes(300000, 3));
    WriteAll(Path("void"), "");
    ZipArchive archive;
    auto big = archive.AddFile("big", Path("big").c_str());
    auto noise = archive.AddFile("noise", Path("noise").c_str());
    auto nothing = archive.AddFile("void", Path("void").c_str());
    ASSERT_TRUE(big && noise && nothing);
    EXPECT_EQ(big->method, 8);
    // Random data does not get smaller under deflate, so the entry must end up stored although
    // that is not known until the file has been read.
    EXPECT_EQ(noise->method, 0);
    EXPECT_EQ(nothing->method, 0);
    // A missing file and a directory both give an empty result. The count of 3 checked below shows
    // that neither leaves an entry behind.
    EXPECT_FALSE(archive.AddFile("missing", Path("missing").c_str()));
    EXPECT_FALSE(archive.AddFile("folder", root_.c_str()));
    ZipArchive reader(archive.GetBuffer());
    ASSERT_TRUE(reader.IsInstanced());
    EXPECT_EQ(reader.GetEntryCount(), 3);
    for (const char* name : {"big", "noise", "void"}) {
        SharedPtr<BytesBuffer> out;
        ASSERT_EQ(reader.Extract(name, out), 0) << name;
        EXPECT_EQ(Text(out), ReadAll(Path(name))) << name;
    }
}

// Python's zipfile and unzip accept what is written here, and get the same
// bytes; every entry is dated 1980-01-01, in both of its headers.
TEST_F(ZipArchiveTest, WrittenArchivesPassUnzipAndPython) {
    const std::string zip = Path("ours.zip");
    ASSERT_TRUE(FileUtilities::WriteFile(zip.c_str(), Sample()));
    std::string output;
    // unzip -t decompresses each entry and compares its CRC without writing files; the next
    // command extracts for real so that the contents can be compared.
    EXPECT_EQ(Shell("unzip -tq '" + zip + "' 2>&1", &output), 0) << output;
    ASSERT_EQ(Shell("cd '" + root_ + "' && mkdir out && cd out && unzip -q ../ours.zip 2>&1", &output), 0) << output;
    for (const auto& [name, content] : contents_) {
        EXPECT_EQ(ReadAll(Path("out/" + name)), content) << name;
    }
    // The script reads the local header directly because infolist() reports the date from the
    // central directory. Time and date stand at offset 10 of a local header; the date packs as
    // (year - 1980) << 9 | month << 5 | day, so 1980-01-01 is 1 << 5 | 1 = 0x21.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "import struct\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "for i in z.infolist():\n"
        "    local = struct.unpack_from('<HH', raw, i.header_offset + 10)\n"
        "    assert i.date_time == (1980, 1, 1, 0, 0, 0) and local == (0, 0x21), (i.filename, i.date_time, local)\n"
        "print(' '.join('%s:%d:%d' % (i.filename, i.compress_type, i.file_size) for i in z.infolist()))\n";
    WriteAll(Path("check.py"), script);
    ASSERT_EQ(Shell("/usr/bin/python3 '" + Path("check.py") + "' '" + zip + "' 2>&1", &output), 0) << output;
    // Each item is name:method:uncompressed size, in the order of contents_.
    EXPECT_EQ(output, "text.txt:8:300000 random.bin:0:70000 one:0:1 empty:0:0 dir/nested/name with blanks.txt:8:1000\n");

    ZipArchive empty;
    ASSERT_TRUE(FileUtilities::WriteFile(Path("empty.zip").c_str(), empty.GetBuffer()));
    ASSERT_EQ(Shell("/usr/bin/python3 -c \"import zipfile; assert zipfile.ZipFile('" + Path("empty.zip") +
                      "').namelist() == []\" 2>&1",
                  &output),
              0)
        << output;
}

// Archives from zip -9, zip -0, with a comment, from standard input (seekable
// output with ZIP64 end records, and piped output with data descriptors), and
// from Python (a deflated empty entry).
TEST_F(ZipArchiveTest, ReadsArchivesOfStandardTools) {
    ASSERT_TRUE(FileUtilities::CreateDirectory(Path("src/sub").c_str(), true));
    WriteAll(Path("src/a.txt"), Compressible(100000));
    WriteAll(Path("src/sub/b.bin"), RandomBytes(5000, 4));
    WriteAll(Path("src/c"), "");
    // The names are relative, so zip must run inside src for the stored names to match those
    // looked up below. With -D no entry is written for the directory sub, which keeps the count at
    // 3.
    const std::string names = "a.txt sub/b.bin c";
    struct Case {
        const char* archive;
        std::string command;
    } cases[] = {
        {"z9.zip", "zip -q -9 -D ../z9.zip " + names},
        {"z0.zip", "zip -q -0 -D ../z0.zip " + names},
        {"zc.zip", "zip -q -9 -D ../zc.zip " + names + " && echo 'an archive comment' | zip -q -z ../zc.zip"},
    };
    for (const Case& c : cases) {
        std::string output;
        ASSERT_EQ(Shell("cd '" + Path("src") + "' && " + c.command + " 2>&1", &output), 0) << output;
        ZipArchive reader(FileUtilities::ReadFile(Path(c.archive).c_str()));
        ASSERT_TRUE(reader.IsInstanced()) << c.archive;
        EXPECT_EQ(reader.GetEntryCount(), 3) << c.archive;
        for (const char* name : {"a.txt", "sub/b.bin", "c"}) {
            SharedPtr<BytesBuffer> out;
            ASSERT_EQ(reader.Extract(name, out), 0) << c.archive << " " << name;
            EXPECT_EQ(Text(out), ReadAll(Path(std::string("src/") + name))) << c.archive << " " << name;
        }
    }
    const std::string input = Compressible(40000);
    WriteAll(Path("input"), input);
    for (const std::string command : {"zip -q - - < input > s1.zip", "zip -q - - < input | cat > s2.zip"}) {
        std::string output;
        ASSERT_EQ(Shell("cd '" + root_ + "' && " + command + " 2>&1", &output), 0) << output;
        // Both commands end in a six-character file name, so the last six characters give "s1.zip"
        // or "s2.zip".
        const std::string file = command.substr(command.size() - 6);
        ZipArchive reader(FileUtilities::ReadFile(Path(file).c_str()));
        ASSERT_TRUE(reader.IsInstanced()) << command;
        SharedPtr<BytesBuffer> out;
        // zip names an entry read from standard input "-".
        ASSERT_EQ(reader.Extract("-", out), 0) << command;
        EXPECT_EQ(Text(out), input);
    }
    std::string output;
    ASSERT_EQ(Shell("/usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('" + Path("py.zip") +
                      "', 'w', zipfile.ZIP_DEFLATED); z.writestr('e', b''); z.writestr('f', b'abc' * 1000); "
                      "z.close()\" 2>&1",
                  &output),
              0)
        << output;
    ZipArchive reader(FileUtilities::ReadFile(Path("py.zip").c_str()));
    ASSERT_TRUE(reader.IsInstanced());
    SharedPtr<BytesBuffer> out;
    ASSERT_EQ(reader.Extract("e", out), 0);
    // A deflated entry of size 0 still has a short compressed stream, so it takes the inflating
    // path. Success must give a buffer of length 0, not an empty pointer, since the length is read
    // through it.
    EXPECT_EQ(out->GetLength(), 0);
    ASSERT_EQ(reader.Extract("f", out), 0);
    EXPECT_EQ(out->GetLength(), 3000);
}

// Offsets into a two-entry archive written here.
struct Layout {
    std::string bytes;
    std::size_t central;  // first central header
    std::size_t end;      // end record
};

// Entry "a" is deflated from 2000 bytes and entry "b" is stored with 6 bytes, so the damage tests
// have one entry of each method to patch.
Layout TwoEntries() {
    ZipArchive archive;
    archive.AddEntry("a", Bytes(Compressible(2000)));
    archive.AddEntry("b", Bytes("stored"));
    Layout layout{Text(archive.GetBuffer()), 0, 0};
    // The archive has no comment, so the end record is exactly its last 22 bytes.
    layout.end = layout.bytes.size() - 22;
    layout.central = layout.bytes.find(std::string("PK\1\2", 4));
    return layout;
}

// Writes the low byte first, as ZIP fields are stored: 0x12345678 becomes 78 56 34 12. The field
// must already exist, because the string is not extended.
void Put32(std::string& bytes, std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

uint32_t Get32(const std::string& bytes, std::size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        // Without the cast to uint8_t a byte of 0x80 or more could be sign-extended where char is
        // signed and would set the higher bits of the result.
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
}

void Put16(std::string& bytes, std::size_t at, uint16_t value) {
    bytes[at] = static_cast<char>(value);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// Checks damage to the structure, which must be noticed while opening. A refused archive stays
// usable as an object but answers each extraction with ResultFailure.
TEST(ZipArchiveDamage, DamagedArchivesAreRefused) {
    const Layout good = TwoEntries();
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than 22 bytes", std::string("PK\5\6", 4)});
    cases.push_back({"no end record", std::string(100, 'x')});
    // Each change works on a fresh copy of the good archive, so a case contains exactly one kind
    // of damage.
    auto patched = [&](const char* name, auto change) {
        Layout copy = good;
        change(copy.bytes);
        cases.push_back({name, copy.bytes});
    };
    // Offset 10 of the end record is the total number of entries and offset 16 the start of the
    // directory. The directory holds two headers, so a count of 3 or of 1 contradicts it.
    patched("count differs", [&](std::string& b) { Put16(b, good.end + 10, 3); });
    patched("count too low", [&](std::string& b) { Put16(b, good.end + 10, 1); });
    patched("directory offset past the end", [&](std::string& b) { Put32(b, good.end + 16, 0xFFFFFFF0u); });
    patched("directory offset at garbage", [&](std::string& b) { Put32(b, good.end + 16, 3); });
    // Offset 42 of a central header points to the entry's local header. 5 lies inside the archive
    // but not at a signature, while 0x7FFFFFFF lies far outside.
    patched("local header not a local header", [&](std::string& b) { Put32(b, good.central + 42, 5); });
    patched("local header offset past the end", [&](std::string& b) { Put32(b, good.central + 42, 0x7FFFFFFFu); });
    // In a central header, offset 28 is the name length, 32 the comment length and 20 the
    // compressed size. Each is raised until the range it describes leaves the archive.
    patched("name runs past the end", [&](std::string& b) { Put16(b, good.central + 28, 0xFFFF); });
    patched("comment runs past the end", [&](std::string& b) { Put16(b, good.central + 32, 0xFFFF); });
    patched("data runs past the end", [&](std::string& b) { Put32(b, good.central + 20, 0xFFFFFF00u); });
    // The archive begins with the first local header, so 26 is the offset of that header's name
    // length.
    patched("local name runs past the end", [&](std::string& b) { Put16(b, 26, 0xFFFF); });
    const std::size_t secondCentral = good.bytes.find(std::string("PK\1\2", 4), good.central + 4);
    // Offset 0 is the local header of "a", so both directory entries now lead to the same data.
    patched("two entries share their data", [&](std::string& b) { Put32(b, secondCentral + 42, 0); });
    patched("first data runs into the second header", [&](std::string& b) {
        // The data of "a" begins at 31, after 30 fixed bytes and a one-letter name. If the second
        // local header starts at L, a size of L - 30 makes the data end at L + 1, one byte inside
        // that header.
        Put32(b, good.central + 20, static_cast<uint32_t>(Get32(b, secondCentral + 42) - 30));
    });
    for (const Case& c : cases) {
        ZipArchive reader(Bytes(c.bytes));
        EXPECT_FALSE(reader.IsInstanced()) << c.name;
        SharedPtr<BytesBuffer> out;
        EXPECT_EQ(reader.Extract("a", out), ZipArchive::ResultFailure) << c.name;
    }
    // Every truncation of a good archive is refused or extracts nothing wrong.
    for (std::size_t length = 0; length < good.bytes.size(); ++length) {
        ZipArchive reader(Bytes(good.bytes.substr(0, length)));
        EXPECT_FALSE(reader.IsInstanced()) << length;
    }
    // The unpatched archive opens, so the refusals above come from the changes and not from the
    // base archive.
    ZipArchive reader(Bytes(good.bytes));
    ASSERT_TRUE(reader.IsInstanced());
}

// Checks damage to single entries. The structure stays consistent, so the archive opens and the
// fault shows up only when the entry is extracted, with a result that tells bad data from an entry
// that is too large.
TEST(ZipArchiveDamage, BadEntriesFailExtraction) {
    const Layout good = TwoEntries();
    const std::size_t secondCentral = good.bytes.find(std::string("PK\1\2", 4), good.central + 4);
    // The true sizes are 2000 for "a" and 6 for "b". The claimed size 0x00F00000 is 15728640,
    // while deflate expands at most about 1032 times, so fewer than 2000 compressed bytes cannot
    // reach it. 0x80000000 is one more than an int32_t can hold and is therefore reported as too
    // large. 2001 and 1999 miss the real length by one on either side.
    struct Case {
        const char* name;
        std::size_t at;
        uint32_t value;
        bool wide;
        const char* entry;
        int expected;
    } cases[] = {
        {"crc differs", good.central + 16, 0x12345678u, true, "a", ZipArchive::ResultBadData},
        {"unknown method", good.central + 10, 12, false, "a", ZipArchive::ResultBadData},
        {"encrypted", good.central + 8, 1, false, "a", ZipArchive::ResultBadData},
        {"stored sizes differ", secondCentral + 24, 5, true, "b", ZipArchive::ResultBadData},
        {"size beyond what deflate can give", good.central + 24, 0x00F00000u, true, "a",
         ZipArchive::ResultBadData},
        {"size beyond the limit", good.central + 24, 0x80000000u, true, "a", ZipArchive::ResultEntryTooLarge},
        {"stream shorter than the size", good.central + 24, 2001, true, "a", ZipArchive::ResultBadData},
        {"stream longer than the size", good.central + 24, 1999, true, "a", ZipArchive::ResultBadData},
    };
    for (const Case& c : cases) {
        std::string bytes = good.bytes;
        // Method and flags are two bytes wide; a four-byte write would also overwrite the field
        // that follows.
        if (c.wide) {
            Put32(bytes, c.at, c.value);
        } else {
            Put16(bytes, c.at, static_cast<uint16_t>(c.value));
        }
        ZipArchive reader(Bytes(bytes));
        ASSERT_TRUE(reader.IsInstanced()) << c.name;
        SharedPtr<BytesBuffer> out;
        EXPECT_EQ(reader.Extract(c.entry, out), c.expected) << c.name;
        EXPECT_FALSE(out) << c.name;
    }
    // The caller's limit.
    ZipArchive reader(Bytes(good.bytes));
    SharedPtr<BytesBuffer> out;
    // The limit is inclusive: 2000 bytes fail under a limit of 1999 and pass under 2000.
    EXPECT_EQ(reader.Extract("a", out, 1999), ZipArchive::ResultEntryTooLarge);
    EXPECT_EQ(reader.Extract("a", out, 2000), 0);
    // ExtractEntry fills a buffer supplied by the caller, whose length must fit the entry. 10 does
    // not match 2000, and an empty entry pointer gives the same result code.
    BytesBuffer wrongLength(10);
    auto enumerator = reader.GetEntryEnumerator();
    SharedPtr<Entry> entry;
    ASSERT_TRUE(Collections::EnumerateNext(enumerator, entry));
    EXPECT_EQ(reader.ExtractEntry(entry, wrongLength), ZipArchive::ResultBadOutput);
    EXPECT_EQ(reader.ExtractEntry(SharedPtr<Entry>(), wrongLength), ZipArchive::ResultBadOutput);
}

TEST_F(ZipArchiveTest, ExtractToFile) {
    const std::string content = Compressible(3 << 20);  // several work-buffer chunks
    ZipArchive archive;
    ASSERT_TRUE(archive.AddEntry("big", Bytes(content)));
    ASSERT_TRUE(archive.AddEntry("small", Bytes("small content")));
    ZipArchive reader(archive.GetBuffer());
    ASSERT_TRUE(reader.IsInstanced());

    // None of the three directories exists yet, so the extraction has to create them.
    const std::string target = Path("made/on/demand/big");
    ASSERT_EQ(reader.ExtractToFile("big", target.c_str()), 0);
    EXPECT_EQ(ReadAll(target), content);
    // One item in the directory means that no temporary or partial file was left beside the
    // target.
    EXPECT_EQ(FileUtilities::ListDirectory(Path("made/on/demand").c_str(), false)->Count(), 1);

    // An identical file is left alone: same inode, same time stamp.
    struct stat before{};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ::usleep(20000);
    EXPECT_EQ(reader.ExtractToFile("big", target.c_str()), 0);
    struct stat after{};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // The inode would change if the file were replaced by a new one, and the time stamp if it were
    // rewritten in place. The pause above keeps a rewrite from landing on the same time.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // Other content of either size is not overwritten.
    WriteAll(Path("other"), "small CONTENT");
    // "small CONTENT" has the same 13 bytes in length as the entry, so only comparing the contents
    // reveals the difference; "short" already differs in size.
    EXPECT_EQ(reader.ExtractToFile("small", Path("other").c_str()), ZipArchive::ResultFailure);
    EXPECT_EQ(ReadAll(Path("other")), "small CONTENT");
    WriteAll(Path("other"), "short");
    EXPECT_EQ(reader.ExtractToFile("small", Path("other").c_str()), ZipArchive::ResultFailure);
    EXPECT_EQ(reader.ExtractToFile("small", root_.c_str()), ZipArchive::ResultFailure);
    // A missing entry has its own code here, ResultNoFileEntry, whereas Extract reports
    // ResultNoEntry.
    EXPECT_EQ(reader.ExtractToFile("none", Path("x").c_str()), ZipArchive::ResultNoFileEntry);
}

// Many central entries over one small deflate stream: each entry is within any
// per-entry limit, together they would inflate far beyond the archive's size.
TEST(ZipArchiveDamage, EntriesOverOneStreamAreRefused) {
    ZipArchive one;
    ASSERT_TRUE(one.AddEntry("a", Bytes(Compressible(1 << 20))));
    const std::string bytes = Text(one.GetBuffer());
    const std::size_t central = bytes.find(std::string("PK\1\2", 4));
    // A central header has 46 fixed bytes, and the name follows directly, so index 46 is the
    // letter replaced in each copy.
    const std::string header = bytes.substr(central, 46 + 1);  // one-letter name
    std::string archive = bytes.substr(0, central);
    const uint16_t copies = 200;
    // The local part is kept once and 200 directory entries point at it. Each claims 1 MiB, so
    // together they would give 200 MiB from one small stream.
    for (uint16_t i = 0; i < copies; ++i) {
        std::string copy = header;
        copy[46] = static_cast<char>('A' + i % 26);
        archive += copy;
    }
    std::string end = bytes.substr(bytes.size() - 22);
    // The end record is adjusted to match the copies: the entry counts at 8 and 10, and the
    // directory size at 12, here 200 * 47 = 9400 bytes. The directory offset at 16 stays valid
    // because the directory still starts at the same place. This leaves the shared data as the
    // reason for refusal.
    Put16(end, 8, copies);
    Put16(end, 10, copies);
    Put32(end, 12, static_cast<uint32_t>(archive.size() - central));
    archive += end;
    ZipArchive reader(Bytes(archive));
    EXPECT_FALSE(reader.IsInstanced());
    // The same archive with one entry opens.
    ZipArchive single(Bytes(bytes));
    EXPECT_TRUE(single.IsInstanced());
}

TEST_F(ZipArchiveTest, ExtractToFileKeepsTheLimit) {
    ZipArchive archive;
    ASSERT_TRUE(archive.AddEntry("a", Bytes(Compressible(5000))));
    ZipArchive reader(archive.GetBuffer());
    ASSERT_TRUE(reader.IsInstanced());
    EXPECT_EQ(reader.ExtractToFile("a", Path("a").c_str(), 4999), ZipArchive::ResultEntryTooLarge);
    // An entry over the limit must not even create the target file.
    EXPECT_EQ(FileUtilities::Exists(Path("a").c_str()), FileUtilities::NotFound);
    // This limit applies to calls that pass none of their own. An explicit limit takes precedence,
    // also when it is higher, as the last extraction with 5000 shows.
    reader.SetExtractLimit(4000);
    EXPECT_EQ(reader.ExtractToFile("a", Path("a").c_str()), ZipArchive::ResultEntryTooLarge);
    EXPECT_EQ(FileUtilities::Exists(Path("a").c_str()), FileUtilities::NotFound);
    EXPECT_EQ(reader.ExtractToFile("a", Path("a").c_str(), 5000), 0);
    EXPECT_EQ(ReadAll(Path("a")), Compressible(5000));
}

TEST_F(ZipArchiveTest, FailedFileExtractionLeavesNoFile) {
    Layout layout = TwoEntries();
    Put32(layout.bytes, layout.central + 16, 0x12345678u);  // CRC of "a" wrong
    ZipArchive reader(Bytes(layout.bytes));
    ASSERT_TRUE(reader.IsInstanced());
    ASSERT_TRUE(FileUtilities::CreateDirectory(Path("dest").c_str(), false));
    // The wrong CRC can be known only after the data has been inflated, yet the directory must be
    // empty afterwards. The file variant reports ResultFailure where Extract gives ResultBadData
    // for the same damage.
    EXPECT_EQ(reader.ExtractToFile("a", Path("dest/a").c_str()), ZipArchive::ResultFailure);
    EXPECT_EQ(FileUtilities::ReadDirectory(Path("dest").c_str())->Count(), 0);
    // One bad entry does not affect the others in the same archive.
    EXPECT_EQ(reader.ExtractToFile("b", Path("dest/b").c_str()), 0);
    EXPECT_EQ(ReadAll(Path("dest/b")), "stored");
}

// A name is refused when it is empty, starts with a separator, contains a zero byte or has a
// component that is exactly "..". Backslashes count as separators too. "..a/b.." passes because
// its dots are only part of longer components, and "a/.." is refused although it would not leave
// the target directory.
TEST(ZipArchiveNames, SafeEntryNames) {
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"a.txt", true},        {"dir/sub/file", true}, {"dir/", true},       {"..a/b..", true},
        {"", false},            {"/etc/passwd", false}, {"../x", false},      {"a/../../x", false},
        {"a/..", false},        {"..", false},          {"a\\..\\x", false},  {std::string("a\0b", 3), false},
        {"\\abs", false},
    };
    for (const Case& c : cases) {
        // Pointer and length are passed so that the name with a zero byte in the middle arrives
        // whole; as a C string it would end after "a" and be accepted.
        EXPECT_EQ(ZipArchive::IsSafeEntryName(c.name.data(), static_cast<int32_t>(c.name.size())), c.safe)
            << c.name;
    }
    EXPECT_TRUE(ZipArchive::IsSafeEntryName(String("ok/name")));
}

}  // namespace

}  // namespace zip_archive_test
