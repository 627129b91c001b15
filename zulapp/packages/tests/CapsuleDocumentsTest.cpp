// The installed-capsule description file: written, checked by xmllint against
// its layout, read back, and what the reader refuses.
#include "CapsuleDocuments.hpp"

#include <gtest/gtest.h>

#include <string>

#include "StorageTestSupport.h"
#include "TestFiles.hpp"
#include "TestPaths.hpp"

namespace capsule_documents_test {

using namespace ORK710_NS;

// The command's standard output and error, then its exit status.
static std::string Shell(const std::string& command) {
    // The braces group the command so that the redirection covers its whole output, and the
    // semicolon lets printf run after a failure too. No newline follows the status, so an expected
    // text ends in "exit=0".
    return storagetest::Shell("{ " + command + "; } 2>&1; printf exit=$?");
}

// Puts characters that XML must escape into both element text and attributes, so a writer that
// leaves out an escape breaks the document or changes a value.
static CapsuleDescription Sample() {
    CapsuleDescription description;
    description.type = "Application & <Tools>";
    description.models = {"Zul 628", "Zul x28"};
    description.gels = {"PCBA2716", "GEL4710"};
    // EXPECT is used because ASSERT returns without a value, which a function returning a
    // description does not allow.
    EXPECT_TRUE(description.version.FromString("1.12.3-rc\"1+7"));
    // Destination comes first in a CapsuleItem, then name. The tab in the last name matters: a
    // conforming XML reader turns a raw tab in an attribute into a space, so it survives only when
    // written as a character reference.
    description.items = {{"bin/zulapp", "zulapp"}, {"AppFiles/Web Page/a&b \"q\".html", "web/a&b \"q\".html"},
                         {"lib/libx.so", "lib\tx"}};
    return description;
}

// A description file of the layout, with its parts replaced where a case asks.
static std::string File(const std::string& models, const std::string& content, const std::string& items) {
    // Joins the parts as raw markup without escaping, so a case can build documents that the
    // writer would not produce.
    return "<?xml version=\"1.0\"?><orvalenManifest><compatibleModels>" + models +
           "</compatibleModels><packageDescription><content>" + content +
           "</content></packageDescription><packageContent>" + items + "</packageContent></orvalenManifest>";
}
// Well-formed parts for the refusal cases, which replace one of the three at a time so that a
// refusal points to that part.
const std::string Models = "<modelName>Zul 628</modelName><gelName>PCBA2716</gelName>";
const std::string Content = "<type>Application</type><version>1.2.3</version>";
const std::string Items = "<item destination=\"bin/a\" name=\"a\"/>";

TEST(DescriptionFile, WritesTheLayoutAndReadsItBack) {
    const CapsuleDescription description = Sample();
    const std::string text = DescriptionFileText(description);
    // rfind with position 0 looks at the start of the text only, so this is a "begins with" test.
    ASSERT_EQ(text.rfind("<?xml version=\"1.0\"", 0), 0u) << text;
    // "destination" before "name" on every item.
    EXPECT_LT(text.find("destination=\"bin/zulapp\""), text.find("name=\"zulapp\"")) << text;

    const std::string folder = TestFiles::MakeFolder("description");
    ASSERT_TRUE(TestFiles::Write(folder + "Application.manifest", text));
    // xmllint reports "validates" on standard error, which is why Shell merges both streams;
    // --noout keeps the document itself out of the answer.
    EXPECT_EQ(Shell("xmllint --noout --schema '" + testpaths::SourcePath("zulapp/packages/tests/data/description.xsd") + "' '" + folder + "Application.manifest'"),
              folder + "Application.manifest validates\nexit=0");
    // What another XML reader finds in it.
    EXPECT_EQ(Shell("xmllint --xpath 'string(/orvalenManifest/packageContent/item[2]/@destination)' '" + folder +
                  "Application.manifest'"),
              "AppFiles/Web Page/a&b \"q\".html\nexit=0");
    // string() returns the text with its entities resolved, so the escapes are judged by a reader
    // other than the one under test.
    EXPECT_EQ(Shell("xmllint --xpath 'string(//content/type)' '" + folder + "Application.manifest'"),
              "Application & <Tools>\nexit=0");
    TestFiles::Remove(folder);

    CapsuleDescription back;
    ASSERT_TRUE(ParseDescriptionFile(text, back));
    EXPECT_EQ(back.type, description.type);
    EXPECT_EQ(back.models, description.models);
    EXPECT_EQ(back.gels, description.gels);
    EXPECT_EQ(back.version.ToString(), "1.12.3-rc\"1+7");
    EXPECT_EQ(back.items, description.items);

    // A version of major 0 survives the round trip too.
    CapsuleDescription early = description;
    ASSERT_TRUE(early.version.FromString("0.4.1"));
    // "back" still holds the first result, so the version read here has to replace 1.12.3.
    ASSERT_TRUE(ParseDescriptionFile(DescriptionFileText(early), back));
    EXPECT_EQ(back.version.ToString(), "0.4.1");
}

TEST(DescriptionFile, ReadsWhatTheLayoutAllows) {
    CapsuleDescription out;
    // No models or board codes; attributes in either order; other children ignored.
    ASSERT_TRUE(ParseDescriptionFile(
        File("", Content, "<item name=\"b\" destination=\"x/b\"/><other/><item destination=\"c\" name=\"c\"/>"), out));
    EXPECT_TRUE(out.models.empty());
    EXPECT_TRUE(out.gels.empty());
    EXPECT_EQ(out.type, "Application");
    EXPECT_EQ(out.version.ToString(), "1.2.3");
    // Items keep the document's order, and attributes are matched by name: name "b" with
    // destination "x/b" becomes the pair x/b, b whichever is written first.
    EXPECT_EQ(out.items, (std::vector<CapsuleItem>{{"x/b", "b"}, {"c", "c"}}));
}

TEST(DescriptionFile, RefusesWhatCannotBeListed) {
    struct Case {
        const char* what;
        std::string text;
    };
    // The cut at 80 characters falls inside the first closing modelName tag, leaving the elements
    // around it open. In the case of a destination leaving the folder, a valid item stands before
    // the bad one, so one bad item refuses the whole document.
    const Case cases[] = {
        {"no document", "not xml"},
        {"cut short", File(Models, Content, Items).substr(0, 80)},
        {"no type", File(Models, "<version>1.2.3</version>", Items)},
        {"empty type", File(Models, "<type></type><version>1.2.3</version>", Items)},
        {"type with a path", File(Models, "<type>../Application</type><version>1.2.3</version>", Items)},
        {"type with a slash", File(Models, "<type>a/b</type><version>1.2.3</version>", Items)},
        {"no version", File(Models, "<type>Application</type>", Items)},
        {"unreadable version", File(Models, "<type>Application</type><version>one</version>", Items)},
        {"empty model name", File("<modelName/>", Content, Items)},
        {"empty board code", File("<gelName></gelName>", Content, Items)},
        {"no item", File(Models, Content, "")},
        {"item without name", File(Models, Content, "<item destination=\"bin/a\"/>")},
        {"item without destination", File(Models, Content, "<item name=\"a\"/>")},
        {"empty name", File(Models, Content, "<item destination=\"bin/a\" name=\"\"/>")},
        {"destination leaving the folder", File(Models, Content, Items + "<item destination=\"../x\" name=\"a\"/>")},
        {"absolute destination", File(Models, Content, "<item destination=\"/etc/x\" name=\"a\"/>")},
        {"dot component", File(Models, Content, "<item destination=\"bin/./a\" name=\"a\"/>")},
        {"empty component", File(Models, Content, "<item destination=\"bin//a\" name=\"a\"/>")},
    };
    for (const Case& c : cases) {
        // A new description for each case. What it holds after a refusal is not checked, so
        // nothing here promises that it stays unchanged.
        CapsuleDescription out;
        EXPECT_FALSE(ParseDescriptionFile(c.text, out)) << c.what;
    }
}

}  // namespace capsule_documents_test
