// XPath queries mapped back to nodes, checked against xmllint on the same file.
#include <gtest/gtest.h>

#include "DomTestSupport.h"

namespace dom_x_path_test {
namespace {

using namespace ORK710_NS;
using namespace ORK710_NS::Testing;

// Two content blocks and three files with different attributes let a query pick one, some or all
// of them.
const std::string Sample =
    "<?xml version=\"1.0\"?>\n"
    "<package version=\"2\">\n"
    "  <packageDescription>\n"
    "    <content><type>job</type><size unit=\"B\">512</size></content>\n"
    "    <content><type>backup</type><size unit=\"kB\">7</size></content>\n"
    "  </packageDescription>\n"
    "  <!-- comment -->\n"
    "  <files>\n"
    "    <file name=\"a.bin\" crc=\"1\"/>\n"
    "    <file name=\"b.bin\" crc=\"2\">note</file>\n"
    "    <file name=\"c &amp; d\" crc=\"3\"/>\n"
    "  </files>\n"
    "</package>\n";

// Every query selects the same nodes, in the same order, as xmllint does:
// same count, and at each position the same name and string value.
TEST(DomXPath, SelectsWhatXmllintSelects) {
    if (!HaveXmllint()) {
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    }
    const std::string path = WriteTempFile("sample.xml", Sample);
    SharedPtr<IDomDocument> document = Parse(Sample);
    ASSERT_TRUE(document);
    // Queries added here must match something in Sample, because an empty result fails the test.
    // //file[@crc > 1] compares numbers and picks the second and third file.
    const std::vector<std::string> queries = {
        "/package",
        "//type",
        "/package/packageDescription/content/type",
        "//size[@unit='kB']",
        "//file/@name",
        "//file[@crc > 1]",
        "//@*",
        "//*",
        "/package/files/file[last()]",
        "//content[type='backup']/size/@unit",
        "//file[text()='note']",
    };
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        std::vector<SharedPtr<IDomNode>> ours = Items(document->SelectNodes(query.c_str(), SharedPtr<IDomNode>()));
        int status = -1;
        // count() prints a bare number and RunXmllint drops the final line feed, so the output
        // compares directly with the size.
        const std::string count = RunXmllint({"--xpath", "count(" + query + ")", path}, status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(std::to_string(ours.size()), count);
        ASSERT_FALSE(ours.empty());
        for (size_t i = 0; i < ours.size(); ++i) {
            // The parentheses apply the index to the whole result. (//type)[2] is the second type
            // of the document, while //type[2] would ask for a second type within one content and
            // find nothing. XPath counts from 1, hence i + 1.
            const std::string item = "(" + query + ")[" + std::to_string(i + 1) + "]";
            EXPECT_EQ(NameOf(ours[i]), RunXmllint({"--xpath", "name(" + item + ")", path}, status));
            // string() joins the text of all descendants, but ValueOf gives the node's own text,
            // so nodes with children are left out.
            if (ours[i]->GetChildren().empty()) {
                EXPECT_EQ(ValueOf(ours[i]), RunXmllint({"--xpath", "string(" + item + ")", path}, status));
            }
        }
        SharedPtr<IDomNode> first = document->SelectSingleNode(query.c_str(), SharedPtr<IDomNode>());
        EXPECT_TRUE(first == ours.front());
    }
}

TEST(DomXPath, NothingUsableGivesAnEmptyReference) {
    SharedPtr<IDomDocument> document = Parse(Sample);
    ASSERT_TRUE(document);
    // In order: no match, text nodes, the document node, a number, a string, a syntax error, an
    // empty query and namespace nodes. None of these yields one of our nodes, and the answer is an
    // empty reference, not a list of length zero.
    for (const char* query : {"//missing", "//type/text()", "/", "count(//file)", "string(/package)", "//[", "",
                              "//namespace::*"}) {
        SCOPED_TRACE(query);
        EXPECT_FALSE(document->SelectNodes(query, SharedPtr<IDomNode>()));
        EXPECT_FALSE(document->SelectSingleNode(query, SharedPtr<IDomNode>()));
    }
    EXPECT_FALSE(document->SelectNodes(nullptr, SharedPtr<IDomNode>()));
}

// Namespace nodes in a result are no nodes of ours and must not be taken for them.
TEST(DomXPath, NamespaceNodesAreSkipped) {
    SharedPtr<IDomDocument> document = Parse("<r xmlns:p=\"urn:x\"><p:c/><d/></r>");
    ASSERT_TRUE(document);
    EXPECT_FALSE(document->SelectNodes("//namespace::*", SharedPtr<IDomNode>()));
    // The union gives the namespace nodes and d. Dropping the former leaves one item.
    std::vector<SharedPtr<IDomNode>> mixed = Items(document->SelectNodes("//namespace::* | //d", SharedPtr<IDomNode>()));
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(NameOf(mixed[0]), "d");
}

TEST(DomXPath, RelativeQueriesNeedTheirContextNode) {
    SharedPtr<IDomDocument> document = Parse(Sample);
    ASSERT_TRUE(document);
    SharedPtr<IDomNode> root = document->GetRoot();
    SharedPtr<IDomNode> type = root->SelectSingleNode("packageDescription/content/type");
    EXPECT_EQ(ValueOf(type), "job");
    EXPECT_EQ(Items(root->SelectNodes("packageDescription/content/type")).size(), 2u);
    // Without a context node a relative path has no starting point, though root finds two matches
    // for the same path above.
    EXPECT_FALSE(document->SelectSingleNode("packageDescription/content/type", SharedPtr<IDomNode>()));
    EXPECT_TRUE(document->SelectSingleNode("/package/packageDescription", SharedPtr<IDomNode>()));
    EXPECT_TRUE(root->SelectSingleNode("/package/packageDescription"));
    // From a deeper node, "..", attributes and absolute paths all map back.
    SharedPtr<IDomNode> content = type->SelectSingleNode("..");
    EXPECT_EQ(NameOf(content), "content");
    // The parent of the first type is the first content, so the unit is B; the second content
    // would give kB.
    EXPECT_EQ(ValueOf(content->SelectSingleNode("size/@unit")), "B");
    // A detached node selects nothing.
    EXPECT_FALSE(Element("x")->SelectSingleNode("/"));
    EXPECT_FALSE(root->SelectNodes(nullptr));
}

// Nodes added, inserted, changed or removed after parsing are found (or no
// longer found) exactly where the tree has them.
TEST(DomXPath, MirrorFollowsTheTree) {
    SharedPtr<IDomDocument> document = Parse("<r><a/><b/><c/></r>");
    ASSERT_TRUE(document);
    SharedPtr<IDomNode> root = document->GetRoot();
    // r starts with a, b, c. Inserting at 0 gives first, a, b, c; inserting at 2 then puts third
    // between a and b, and last goes to the end.
    ASSERT_TRUE(root->InsertChild(Element("first", "1"), 0));
    ASSERT_TRUE(root->InsertChild(Element("third"), 2));
    ASSERT_TRUE(root->AppendChild(Element("last", "R&D <x>")));
    std::vector<std::string> names;
    for (const SharedPtr<IDomNode>& node : Items(document->SelectNodes("/r/*", SharedPtr<IDomNode>()))) {
        names.push_back(NameOf(node));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"first", "a", "third", "b", "c", "last"}));
    std::vector<std::string> listed;
    for (const SharedPtr<IDomNode>& node : root->GetChildren()) {
        listed.push_back(NameOf(node));
    }
    EXPECT_EQ(listed, names);
    EXPECT_EQ(NameOf(root->SelectSingleNode("*[1]")), "first");
    // An element's value reaches libxml2 when it is set on a node that is in
    // the document, not when it was set before; then literally.
    EXPECT_FALSE(root->SelectSingleNode("*[text()='R&D <x>']"));
    // Setting the value on the node now that it is in the document passes it on; the query sees
    // the raw characters, carriage return included, not the escaped form.
    root->GetChild("last")->SetValue(Text("R&D <x>\r"));
    EXPECT_EQ(NameOf(root->SelectSingleNode("*[text()='R&D <x>\r']")), "last");
    root->GetChild("b")->SetValue(Text("v&w"));
    EXPECT_EQ(NameOf(root->SelectSingleNode("*[.='v&w']")), "b");
    ASSERT_TRUE(root->GetChild("a")->AddAttribute("k", Text("q\"r")));
    EXPECT_EQ(NameOf(root->SelectSingleNode("*[@k='q\"r']")), "a");
    root->GetChild("a")->GetAttribute("k")->Remove();
    EXPECT_FALSE(root->SelectSingleNode("*/@k"));
    EXPECT_FALSE(root->GetChild("a")->GetAttribute("k"));

    root->GetChild("b")->Remove();
    EXPECT_FALSE(root->SelectSingleNode("b"));
    SharedPtr<IDomNode> replacement = Element("new");
    ASSERT_TRUE(root->ReplaceChild(root->GetChild("c"), replacement));
    // With b gone the order is first, a, third, c, last, so the replacement for c is the fourth
    // element.
    EXPECT_EQ(NameOf(root->SelectSingleNode("*[4]")), "new");
    EXPECT_TRUE(replacement->SelectSingleNode("/r/new") == replacement);
}

}  // namespace
}  // namespace dom_x_path_test
