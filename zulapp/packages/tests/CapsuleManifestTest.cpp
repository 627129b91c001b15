/*
 * Checks that a capsule's manifest, an XML list of item names and destinations, is read and
 * written consistently. The reading test feeds literal documents through a byte buffer and
 * compares the items found, or expects a refusal. The writing test sends items through the writer,
 * looks at the text and gives it back to the reader, so the two functions are held to each other.
 * Small helpers convert between strings and the shared buffers that both functions use.
 */
#include "CapsuleManifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace capsule_manifest_test {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

static SharedPtr<BytesBuffer> Bytes(const std::string& text) {
    return MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
}

static std::string Text(const SharedPtr<BytesBuffer>& bytes) {
    // A null buffer becomes an empty string, so a writer that returns nothing fails the text
    // checks instead of crashing the test.
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->UnderlyingBuffer()), bytes->GetLength()) : "";
}

TEST(CapsuleManifest, ReadsTheItemsOfTheRootInOrder) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<CapsuleItem> items;
    };
    const Case cases[] = {
        {R"(<manifest><item name="a" destination="bin/a"/><item destination="b" name="e/b"/></manifest>)",
         true,
         {{"bin/a", "a"}, {"b", "e/b"}}},
        // Another root name, other children and attributes, items deeper down: not examined.
        {R"(<?xml version="1.0"?><list extra="1"><note/><item name="a" destination="a" size="3"/>)"
         R"(<group><item name="x" destination="x"/></group></list>)",
         true,
         {{"a", "a"}}},
        {"<manifest/>", true, {}},
        {R"(<manifest><item name="a"/></manifest>)", false, {}},
        {R"(<manifest><item destination="a"/></manifest>)", false, {}},
        {R"(<manifest><item name="" destination="a"/></manifest>)", false, {}},
        {R"(<manifest><item name="a" destination=""/></manifest>)", false, {}},
        {R"(<manifest><item name="a" destination="a"></manifest>)", false, {}},
        {"not a document", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<CapsuleItem> items;
        ASSERT_EQ(c.ok, ReadCapsuleManifest(Bytes(c.text), items)) << c.text;
        // After a refusal the items are not compared, so their state is left open.
        if (c.ok) {
            EXPECT_EQ(c.items, items) << c.text;
        }
    }
    std::vector<CapsuleItem> items;
    // A null buffer is refused like the buffer of length zero in the table.
    EXPECT_FALSE(ReadCapsuleManifest(SharedPtr<BytesBuffer>(), items));
}

TEST(CapsuleManifest, WritesNameBeforeDestinationAndReadsBack) {
    const std::vector<CapsuleItem> items = {
        {"AppFiles/bin/zulapp", "zulapp"},
        {"odd name/&<>\"'\t\xc3\xa9.txt", "entry \"quoted\" & <tagged>"},
    };
    const std::string text = Text(CapsuleManifestText(items));
    EXPECT_EQ(0u, text.rfind("<?xml", 0)) << text;
    // Name comes before destination here, the reverse of the order in the installed description
    // file.
    EXPECT_NE(std::string::npos, text.find(R"(<item name="zulapp" destination="AppFiles/bin/zulapp"/>)")) << text;
    std::vector<CapsuleItem> read;
    ASSERT_TRUE(ReadCapsuleManifest(Bytes(text), read)) << text;
    EXPECT_EQ(items, read);

    // "read" still holds two items from above, so this also shows that reading replaces the list
    // and does not append to it.
    ASSERT_TRUE(ReadCapsuleManifest(CapsuleManifestText({}), read));
    EXPECT_TRUE(read.empty());
}

}  // namespace capsule_manifest_test
