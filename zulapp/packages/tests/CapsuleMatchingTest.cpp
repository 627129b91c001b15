// Whether a capsule is for this device, the schema versions a document may
// carry, and the capsule identifier against the FIPS 180-4 vectors and sha1sum.
#include "CapsuleMatching.hpp"

#include <gtest/gtest.h>

#include <random>

#include "CapsuleDescription.hpp"
#include "DomDocument.hpp"
#include "ExternalInterfaceData.hpp"
#include "PackagesTestSupport.h"
#include "Schema.hpp"
#include "TestFiles.hpp"

namespace capsule_matching_test {

using namespace ORK710_NS;

// Gives a null node when the text does not parse, so callers assert on the result before using it.
static SharedPtr<IDomNode> Root(const std::string& text) {
    const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(storagetest::Bytes(text));
    return document ? document->GetRoot() : SharedPtr<IDomNode>();
}

// The digest sha1sum gives of the command's output.
static std::string Sha1Sum(const std::string& command) { return storagetest::Shell(command + " | sha1sum").substr(0, 40); }

// Leaves version and items at their defaults; the identifier does not depend on them.
static CapsuleDescription Described(const std::string& type, std::vector<std::string> models = {},
                             std::vector<std::string> gels = {}) {
    CapsuleDescription description;
    description.type = type;
    description.models = std::move(models);
    description.gels = std::move(gels);
    return description;
}

TEST(CapsuleMatch, ModelNames) {
    struct Case {
        const char* candidate;
        const char* family;
        const char* separator;
        const char* model;
        bool matches;
    };
    // A candidate matches when it is the family name, the separator and then a part as long as the
    // model, compared character by character. "Zul 6x8" leaves "6x8", whose 'x' accepts the 2 of
    // "628". An empty separator never matches here, while an empty family name may. The prefix is
    // taken off once, so "Zul Zul 628" leaves "Zul 628".
    const Case cases[] = {
        {"Zul 628", "Zul", " ", "628", true},
        // 'x' on either side matches any character; "X" is an ordinary one.
        {"Zul 6x8", "Zul", " ", "628", true},
        {"Zul xxx", "Zul", " ", "628", true},
        {"Zul 628", "Zul", " ", "6x8", true},
        {"Zul 6X8", "Zul", " ", "628", false},
        {"Zul 628", "Zul", " ", "6X8", false},
        {"Zul 629", "Zul", " ", "628", false},
        // The family name must lead, case counting; 'x' is no wildcard there.
        {"zul 628", "Zul", " ", "628", false},
        {"Zux 628", "Zul", " ", "628", false},
        {"Zul 628", "", " ", "628", false},
        {" 628", "", " ", "628", true},
        // The separator directly after the family name.
        {"Zul628", "Zul", " ", "628", false},
        {"Zul  628", "Zul", " ", "628", false},
        {"Zul-628", "Zul", " ", "628", false},
        {"Zul::628", "Zul", "::", "628", true},
        {"Zul:628", "Zul", "::", "628", false},
        {"Zul628", "Zul", "", "628", false},
        {"Zul 62 8", "Zul", " ", "62 8", true},
        // Lengths: longer candidates and shorter model parts never match.
        {"Zul 6281", "Zul", " ", "628", false},
        {"Zul 62", "Zul", " ", "628", false},
        {"Zul ", "Zul", " ", "628", false},
        {"Zul", "Zul", " ", "628", false},
        {"", "Zul", " ", "628", false},
        {"Zul 62 ", "Zul", " ", "628", false},
        {"Zul Zul 628", "Zul", " ", "Zul 628", true},
        {"Zul Zul", "Zul", " ", "Zul 628", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.matches, ModelNameMatches(c.candidate, c.family, c.separator, c.model))
            << '"' << c.candidate << "\" against \"" << c.family << '"' << c.separator << '"' << c.model << '"';
    }
}

TEST(CapsuleMatch, BoardCodesAndTheVersionRule) {
    EXPECT_TRUE(BoardCodeMatches("PCBA2716", "PCBA2716"));
    // Board codes must be equal as they stand: case and length count, and the 'x' that is a
    // wildcard in model names is an ordinary character here.
    for (const char* other : {"pcba2716", "PCBA271", "PCBA27161", "PCBA2716 ", "PCBAx716", ""}) {
        EXPECT_FALSE(BoardCodeMatches(other, "PCBA2716")) << other;
    }

    struct Case {
        const char* next;
        const char* installed;
        bool upgrade;
    };
    // The major numbers must be equal, and the rest may not go down. Parts compare as numbers:
    // 1.10.0 is above 1.9.99 because 10 exceeds 9, though as text it would sort lower. The same
    // version counts as an upgrade, and what follows "-" or "+" has no influence, so 1.2.5-a may
    // replace 1.2.5-b.
    const Case cases[] = {
        {"1.2.5", "1.2.5", true},      {"1.2.6", "1.2.5", true},  {"1.3.0", "1.2.5", true},
        {"1.10.0", "1.9.99", true},    {"1.2.4", "1.2.5", false}, {"1.1.9", "1.2.5", false},
        {"2.0.0", "1.2.5", false},     {"0.9.9", "1.2.5", false}, {"1.2.5-rc+9", "1.2.5+1", true},
        {"1.2.5-a", "1.2.5-b", true},
    };
    for (const Case& c : cases) {
        VivedOzuzoveDezezazudNs::VersionNumber next;
        VivedOzuzoveDezezazudNs::VersionNumber installed;
        ASSERT_TRUE(next.FromString(c.next));
        ASSERT_TRUE(installed.FromString(c.installed));
        EXPECT_EQ(c.upgrade, IsUpgradeWithinMajor(next, installed)) << c.next << " over " << c.installed;
    }
}

TEST(CapsuleMatch, SchemaVersions) {
    struct Case {
        const char* element;
        int32_t answer;
    };
    // 0 means accepted, 1 a version that is too new, and 2 one that is absent or cannot be read.
    // The line lies at the major number: 2.9.1 still gives 0 and 3.0.0 gives 1.
    const Case cases[] = {
        {"<schemaversion>3.0.0</schemaversion>", 1}, {"<schemaversion>2.9.1</schemaversion>", 0},
        {"<schemaversion>0.1.0</schemaversion>", 0}, {"<schemaversion>2.0.0</schemaversion>", 0},
        {"", 2},                                     {"<schemaversion>two</schemaversion>", 2},
        {"<schemaversion/>", 2},
    };
    // The registry's key doubles as the name of the root element, so the same answers are required
    // of every registered schema.
    for (const auto& [name, schema] : SchemaRegistry()) {
        for (const Case& c : cases) {
            const SharedPtr<IDomNode> root = Root("<" + name + ">" + c.element + "<other/></" + name + ">");
            ASSERT_TRUE(root);
            EXPECT_EQ(c.answer, CheckSchemaVersion(*schema, root)) << name << ' ' << c.element;
        }
    }
}

TEST(CapsuleIdentifier, FipsVectorsOverTheConcatenatedFields) {
    EXPECT_EQ(Sha1HexDigest(Described("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Sha1HexDigest(Described("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The fields are joined without separators in the order type, models, board codes, so "a",
    // "b", "c" hashes like "abc". Adding a separator or changing the order would change the
    // identifiers of existing capsules.
    EXPECT_EQ(Sha1HexDigest(Described("a", {"b"}, {"c"})), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1HexDigest(Described("", {}, {"a", "", "bc"})), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 28 and 28 characters make 56 bytes. With the padding byte and the 8-byte length that is 65,
    // one more than a block holds, so the padding spills into a second block.
    EXPECT_EQ(Sha1HexDigest(Described("abcdbcdecdefdefgefghfghighij", {"hijkijkljklmklmnlmnomnopnopq"})),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // The type is 64 characters long and fills one block exactly, so the next field begins on a
    // block boundary; its 48 characters bring the message to 112 bytes.
    EXPECT_EQ(Sha1HexDigest(Described("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno",
                                      {"ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"})),
              "a49b2446a02c645bf419f995b67091253a04a259");
    // A million bytes are exactly 15625 blocks of 64, so the padding takes a block of its own.
    EXPECT_EQ(Sha1HexDigest(Described(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // The version and the items are not part of it.
    CapsuleDescription versioned = Described("abc");
    ASSERT_TRUE(versioned.version.FromString("3.1.4"));
    versioned.items.push_back({"a", "b"});
    EXPECT_EQ(Sha1HexDigest(versioned), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CapsuleIdentifier, EqualsSha1sumOnRandomInputs) {
    const std::string folder = TestFiles::MakeFolder("sha1");
    // The fixed seed gives the same inputs on every run, so a failing round can be repeated.
    std::mt19937 random(20261214);
    for (int round = 0; round < 24; ++round) {
        // The first four rounds have lengths 0, 31, 62 and 93, which cover the empty message and
        // sizes on both sides of one block; later ones are random and below 20000.
        const size_t length = round < 4 ? static_cast<size_t>(round * 31) : random() % 20000;
        std::string bytes(length, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        ASSERT_TRUE(TestFiles::Write(folder + "input", bytes));
        // Cut into a type, model names and board codes at random places.
        CapsuleDescription description;
        size_t at = 0;
        auto take = [&]() {
            // Takes between 0 and a third of the length, but no more than is left, so "at" never
            // passes the end. The added 1 keeps the divisor above zero for an empty input. With 93
            // bytes a piece has 0 to 31.
            const size_t n = std::min(bytes.size() - at, static_cast<size_t>(random() % (length / 3 + 1)));
            std::string piece = bytes.substr(at, n);
            at += n;
            return piece;
        };
        description.type = take();
        for (int i = 0; i < 3; ++i) description.models.push_back(take());
        description.gels.push_back(take());
        // The last board code takes whatever remains. The pieces were cut in the order in which
        // the identifier joins them, so together they are exactly the bytes of the file that
        // sha1sum reads.
        description.gels.push_back(bytes.substr(at));
        EXPECT_EQ(Sha1HexDigest(description), Sha1Sum("cat '" + folder + "input'")) << "length " << length;
    }
    TestFiles::Remove(folder);
}

TEST(CapsuleIdentifier, OfTheBootloaderFirmware) {
    // printf adds no newline, which would otherwise be hashed along with the name.
    EXPECT_EQ(Sha1HexDigest(Described("SYSTEM_BOOTLOADER")), Sha1Sum("printf SYSTEM_BOOTLOADER"));
}

using ModelCompatibility = packagestest::SimulatedCamera;

// The simulated camera: family "Zul", separator " " and model names
// "628-105" and "Zul 628" (its public model name) of its defaults document.
TEST_F(ModelCompatibility, AgainstTheDefaultsModelNames) {
    struct Case {
        const char* children;
        int32_t answer;
    };
    // 0 means a match with one of the camera's model names, 1 no match and 2 no usable modelName
    // directly under the root. Seven 'x' fit "628-105", which has seven characters, while "628-10"
    // and "628-1050" differ in length. "Zul Zul 628" matches through the second name: family and
    // separator come off, and "Zul 628" is left. An empty element gives 2, not 1, and one nested
    // in compatibleModels is not found.
    const Case cases[] = {
        {"<modelName>Zul 628-105</modelName>", 0},
        {"<modelName>Zul 628-x05</modelName>", 0},
        {"<modelName>Zul xxxxxxx</modelName>", 0},
        {"<other/><modelName>Zul 628-105</modelName><modelName>none</modelName>", 0},
        {"<modelName>Zul 628-X05</modelName>", 1},
        {"<modelName>Zul 628-10</modelName>", 1},
        {"<modelName>Zul 628-1050</modelName>", 1},
        {"<modelName>Zul628-105</modelName>", 1},
        {"<modelName>zul 628-105</modelName>", 1},
        // What the camera's own job packages carry.
        {"<modelName>Zul Zul 628</modelName>", 0},
        {"<modelName>Zul Zul 629</modelName>", 1},
        // Only the first "modelName" counts.
        {"<modelName>none</modelName><modelName>Zul 628-105</modelName>", 1},
        {"<modelName/>", 2},
        {"", 2},
        {"<compatibleModels><modelName>Zul 628-105</modelName></compatibleModels>", 2},
    };
    for (const Case& c : cases) {
        const SharedPtr<IDomNode> root = Root(std::string("<manifest>") + c.children + "</manifest>");
        ASSERT_TRUE(root);
        EXPECT_EQ(c.answer, CheckModelCompatibility(root, GetSupervisor())) << c.children;
    }
    // A null root gets the same answer as a document without a model name.
    EXPECT_EQ(2, CheckModelCompatibility(SharedPtr<IDomNode>(), GetSupervisor()));
}

}  // namespace capsule_matching_test
