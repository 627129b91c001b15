// The text form of nodes and documents, byte for byte, and its acceptance by xmllint.
#include <gtest/gtest.h>

#include "DomTestSupport.h"

#include <libxml/entities.h>
#include <libxml/xmlmemory.h>

namespace dom_text_form_test {
namespace {

using namespace ORK710_NS;
using namespace ORK710_NS::Testing;

const std::string Decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// GTEST_SKIP returns from this helper and not from the calling test, so the byte comparisons
// around the call still run. The status starts at -1 and counts as a failure if xmllint gives no
// result.
void ExpectXmllintAccepts(const std::string& name, const std::string& text) {
    if (!HaveXmllint()) {
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    }
    int status = -1;
    RunXmllint({"--noout", WriteTempFile(name, text)}, status);
    EXPECT_EQ(status, 0) << text;
}

TEST(DomTextForm, NodeLayouts) {
    struct Case {
        const char* title;
        SharedPtr<IDomNode> node;
        std::string expected;
    };
    SharedPtr<IDomNode> attributes = Element("e");
    attributes->AddAttribute("a", Text("1"));
    attributes->AddAttribute("b", Text("x\"y"));

    // Tab and line feed are written as references inside an attribute, because an XML parser turns
    // them into spaces there when reading. In element text they survive and stay as they are.
    SharedPtr<IDomNode> whitespace = Element("w", "\t4\n5");
    whitespace->AddAttribute("a", Text("1\t2\n3"));

    SharedPtr<IDomNode> tree = Element("root");
    SharedPtr<IDomNode> a = Element("a");
    tree->AppendChild(a);
    a->AppendChild(Element("b", "v"));

    SharedPtr<IDomNode> mixed = Element("m");
    mixed->AddAttribute("t", Text("<&>\r'"));
    mixed->AppendChild(Element("c", "it's"));
    // A bare carriage return would be read back as a line feed, so it is written as a reference;
    // the line feed after it stays.
    mixed->AppendChild(Element("d", "line\r\nnext"));

    const std::vector<Case> cases = {
        {"empty element with attributes", attributes, "<e a=\"1\" b=\"x&quot;y\"/>\n"},
        {"leaf with special characters", Element("v", "R&D <1>"), "<v>R&amp;D &lt;1&gt;</v>\n"},
        {"apostrophe unchanged", Element("v", "it's"), "<v>it's</v>\n"},
        {"carriage return", Element("v", "a\rb"), "<v>a&#13;b</v>\n"},
        {"tab and line feed kept in attribute values", whitespace, "<w a=\"1&#9;2&#10;3\">\t4\n5</w>\n"},
        {"nested levels", tree, "<root>\n\t<a>\n\t\t<b>v</b>\n\t</a>\n</root>\n"},
        {"attributes and children",
         mixed,
         "<m t=\"&lt;&amp;&gt;&#13;'\">\n\t<c>it's</c>\n\t<d>line&#13;\nnext</d>\n</m>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The node's own text is compared first, while it is free. CreateWithRoot then takes it
        // over, and since it refuses a node that a document holds, each case has a tree of its
        // own.
        EXPECT_EQ(Str(c.node->ToXmlString()), c.expected);
        // The same text once a document holds the tree.
        SharedPtr<IDomDocument> document = DomDocument::CreateWithRoot(c.node);
        ASSERT_TRUE(document);
        const std::string text = Str(document->ToBuffer());
        EXPECT_EQ(text, Decl + c.expected);
        ExpectXmllintAccepts("layout.xml", text);
    }
}

TEST(DomTextForm, ValuesAreEncodedAsLibxml2EncodesThem) {
    // Every byte value but zero, in an element's text and in an attribute
    // value, against libxml2's own encoder (attributes add tab and line feed).
    std::string all;
    // The counter is an int because a char may not reach 255. Zero is left out as it would end the
    // C string passed to the encoder.
    for (int c = 1; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    all += "&&<<>>\"\r\r plain";
    xmlChar* encoded = xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(all.c_str()));
    ASSERT_NE(encoded, nullptr);
    // Copied before xmlFree, since the encoder's result is allocated by libxml2 and owned by the
    // caller.
    const std::string peer = reinterpret_cast<const char*>(encoded);
    xmlFree(encoded);
    std::string inAttribute;
    for (char c : peer) {
        inAttribute += c == '\t' ? std::string("&#9;") : c == '\n' ? std::string("&#10;") : std::string(1, c);
    }
    SharedPtr<IDomNode> node = Element("v", all.c_str());
    node->AddAttribute("a", Text(all));
    EXPECT_EQ(Str(node->ToXmlString()), "<v a=\"" + inAttribute + "\">" + peer + "</v>\n");
}

TEST(DomTextForm, DocumentLayouts) {
    SharedPtr<IDomNode> environment = Element("environment");
    environment->AppendChild(Element("x", "a<b"));
    environment->AppendChild(Element("y"));
    SharedPtr<IDomDocument> document = DomDocument::CreateWithRoot(environment);
    ASSERT_TRUE(document);
    EXPECT_EQ(Str(document->ToBuffer()), Decl + "<environment>\n\t<x>a&lt;b</x>\n\t<y/>\n</environment>\n");

    SharedPtr<IDomDocument> bare = DomDocument::CreateWithRoot(Element("root"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(Str(bare->ToBuffer()), Decl + "<root/>\n");
}

TEST(DomTextForm, ParsedTextKeepsOnlyElementsAttributesAndLastText) {
    SharedPtr<IDomDocument> mixed = Parse("<a>x<b/>y</a>");
    ASSERT_TRUE(mixed);
    SharedPtr<IDomNode> root = mixed->GetRoot();
    // Of the texts x and y around b the last is kept as the value. The writer leaves it out, since
    // an element with children is written with those alone.
    EXPECT_EQ(ValueOf(root), "y");
    EXPECT_EQ(root->GetChildren().size(), 1u);
    EXPECT_EQ(Str(mixed->ToBuffer()), Decl + "<a>\n\t<b/>\n</a>\n");

    // Comments, processing instruction and CDATA section are dropped, so c, which held nothing but
    // CDATA, comes back empty.
    SharedPtr<IDomDocument> decorated = Parse(
        "<?xml version=\"1.0\"?>\n<!-- note -->\n<r k=\"1\"><?pi data?><!-- c --><c><![CDATA[raw]]></c>"
        "<d>t</d></r>");
    ASSERT_TRUE(decorated);
    EXPECT_EQ(Str(decorated->ToBuffer()), Decl + "<r k=\"1\">\n\t<c/>\n\t<d>t</d>\n</r>\n");
}

// What the program writes reads back to the same tree and the same bytes.
TEST(DomTextForm, RoundTripIsStable) {
    SharedPtr<IDomNode> root = Element("job");
    root->AddAttribute("name", Text("A & B \"quoted\"\r"));
    SharedPtr<IDomNode> labels = Element("labels");
    root->AppendChild(labels);
    // The values cover markup, an empty string, a tab, and a line feed with a trailing space, once
    // as text and once as an attribute. They come back in this order: index 1 is the bad label and
    // index 4 the one with two lines.
    for (const char* value : {"good", "bad <1>", "", "tab\there", "two\nlines "}) {
        SharedPtr<IDomNode> label = Element("label", value);
        label->AddAttribute("id", Text(value));
        labels->AppendChild(label);
    }
    SharedPtr<IDomDocument> document = DomDocument::CreateWithRoot(root);
    ASSERT_TRUE(document);
    const std::string first = Str(document->ToBuffer());
    ExpectXmllintAccepts("roundtrip.xml", first);

    SharedPtr<IDomDocument> again = Parse(first);
    ASSERT_TRUE(again);
    EXPECT_EQ(Str(again->ToBuffer()), first);
    SharedPtr<IDomNode> name = again->GetRoot()->GetAttribute("name");
    // The final carriage return survives because it was written as a reference.
    EXPECT_EQ(ValueOf(name), "A & B \"quoted\"\r");
    SharedPtr<IDomNode> second = Items(again->GetRoot()->GetChild("labels")->GetChildrenByName("label")).at(1);
    EXPECT_EQ(ValueOf(second), "bad <1>");
    EXPECT_EQ(ValueOf(Items(again->GetRoot()->GetChild("labels")->GetChildrenByName("label")).at(4)->GetAttribute("id")),
              "two\nlines ");
}

}  // namespace
}  // namespace dom_text_form_test
