// Building, reading and taking apart node trees, and the document's states.
#include <gtest/gtest.h>

#include <string>

#include "DomTestSupport.h"

namespace dom_node_test {
namespace {

using namespace ORK710_NS;
using namespace ORK710_NS::Testing;

// Refusals are reported as false. The steps build on one another: child goes under parent, and
// parent later under top, which gives the cycle checks a chain of three nodes to work on.
TEST(DomNode, AppendRefusals) {
    SharedPtr<IDomNode> parent = Element("p");
    SharedPtr<IDomNode> child = Element("c");
    EXPECT_TRUE(parent->AppendChild(child));
    EXPECT_FALSE(Element("other")->AppendChild(child));  // living parent
    EXPECT_FALSE(parent->AppendChild(child));            // even the same one
    EXPECT_FALSE(parent->AppendChild(SharedPtr<IDomNode>()));
    EXPECT_TRUE(parent->AddAttribute("a", Text("1")));
    EXPECT_FALSE(parent->GetAttribute("a")->AppendChild(Element("x")));  // an attribute holds no children
    EXPECT_FALSE(parent->AddAttribute(nullptr, Text("1")));
    EXPECT_FALSE(parent->AddAttribute("b", SharedPtr<String>()));
    // No cycles: a node cannot go under itself or under its own descendant.
    EXPECT_FALSE(parent->AppendChild(parent));
    // From here top holds parent and parent holds child. top has no parent of its own, so what
    // refuses it under child is the ring over two levels; comparing with the direct parent alone
    // would not find it.
    SharedPtr<IDomNode> top = Element("top");
    top->AppendChild(parent);
    EXPECT_FALSE(child->AppendChild(top));
    EXPECT_FALSE(child->InsertChild(top, 0));

    // An attribute does not become a child, nor a node with children an attribute.
    SharedPtr<IDomNode> attribute = parent->GetAttribute("a");
    // Remove frees the attribute from parent first. Otherwise the refusal by AppendChild could
    // come from the living parent and would say nothing about attributes.
    attribute->Remove();
    EXPECT_FALSE(Element("q")->AppendChild(attribute));
    EXPECT_TRUE(Element("q")->AppendAttribute(attribute));
    EXPECT_FALSE(Element("q")->AppendAttribute(top));

    // Once the former parent has died the node can be appended again.
    SharedPtr<IDomNode> orphan = Element("orphan");
    {
        // The parent node dies at the end of this block while orphan lives on in the outer
        // variable. This works only if a child does not keep its parent alive; with an owning link
        // upwards GetParent would still answer afterwards and the later append would be refused.
        SharedPtr<IDomNode> shortLived = Element("short");
        shortLived->AppendChild(orphan);
    }
    EXPECT_FALSE(orphan->GetParent());
    EXPECT_FALSE(orphan->GetParent());
    EXPECT_TRUE(parent->AppendChild(orphan));
    EXPECT_TRUE(orphan->GetParent() == parent);
}

// node gets a name, a value and a parent before Dispose, so the empty answers for these three come
// from the disposal and not from a node that had nothing to give.
TEST(DomNode, DisposedNodeGivesEmptyResults) {
    SharedPtr<IDomNode> parent = Element("p");
    SharedPtr<IDomNode> node = Element("n", "v");
    parent->AppendChild(node);
    node->Dispose();
    EXPECT_FALSE(node->GetValue());
    EXPECT_FALSE(node->GetName());
    EXPECT_FALSE(node->GetParent());
    EXPECT_FALSE(node->SetValue(Text("w")));
    EXPECT_FALSE(node->AppendChild(Element("c")));
    EXPECT_FALSE(node->Clone(true));
    EXPECT_TRUE(node->GetChildren().empty());
}

TEST(DomNode, InsertPositions) {
    SharedPtr<IDomNode> parent = Element("p");
    parent->AppendChild(Element("b"));
    // The valid positions run from 0 to the number of children. With b alone, -1 and 5 are
    // refused; after a goes in at 0 there are two children, so position 2 is the end and c is
    // appended there.
    EXPECT_FALSE(parent->InsertChild(Element("x"), -1));
    EXPECT_FALSE(parent->InsertChild(Element("x"), 5));  // beyond the end
    EXPECT_TRUE(parent->InsertChild(Element("a"), 0));
    EXPECT_TRUE(parent->InsertChild(Element("c"), 2));
    std::vector<std::string> names;
    for (const SharedPtr<IDomNode>& node : parent->GetChildren()) {
        names.push_back(NameOf(node));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DomNode, LookupsByName) {
    SharedPtr<IDomDocument> document = Parse("<r x=\"1\" x2=\"2\"><i>1</i><j/><i>2</i></r>");
    ASSERT_TRUE(document);
    SharedPtr<IDomNode> root = document->GetRoot();
    EXPECT_EQ(ValueOf(root->GetChild("i")), "1");
    EXPECT_EQ(Items(root->GetChildrenByName("i")).size(), 2u);
    SharedPtr<DomNodeList> none = root->GetChildrenByName("nothing");
    // An unknown name gives a list with no entries, while a null name gives an empty reference,
    // which has to be tested before Count is called.
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Count(), 0);
    EXPECT_FALSE(root->GetChildrenByName(nullptr));
    EXPECT_FALSE(root->GetChild(nullptr));
    EXPECT_EQ(ValueOf(root->GetAttribute("x2")), "2");
    EXPECT_TRUE(root->GetAttribute("x2")->IsAttribute());
    EXPECT_FALSE(root->GetAttribute("X2"));
    EXPECT_TRUE(root->GetChild("j")->GetDocument() == document);
    EXPECT_TRUE(root->GetChild("j")->GetParent() == root);
}

TEST(DomNode, CloneCopiesAttributesAndChildrenOnlyWhenDeep) {
    SharedPtr<IDomDocument> document = Parse("<r a=\"1\"><c>v</c></r>");
    ASSERT_TRUE(document);
    SharedPtr<IDomNode> root = document->GetRoot();
    SharedPtr<IDomNode> shallow = root->Clone(false).ToSharedPtr<IDomNode>();
    ASSERT_TRUE(shallow);
    EXPECT_EQ(Str(shallow->ToXmlString()), "<r a=\"1\"/>\n");
    EXPECT_FALSE(shallow->GetParent());
    EXPECT_FALSE(shallow->GetDocument());
    // Clone without an argument is called through the ICloneable base; the equal texts below show
    // that this form copies the children too.
    SharedPtr<IDomNode> deep = static_cast<const ICloneable&>(*root).Clone().ToSharedPtr<IDomNode>();
    ASSERT_TRUE(deep);
    EXPECT_EQ(Str(deep->ToXmlString()), Str(root->ToXmlString()));
    EXPECT_FALSE(deep->GetChild("c")->GetDocument());
    // The copy is independent of the original.
    deep->GetChild("c")->SetValue(Text("changed"));
    EXPECT_EQ(ValueOf(root->GetChild("c")), "v");
}

// Membership of a document follows the whole subtree: Remove clears it for moved and for the leaf
// below, and AppendChild sets it again. The queries then show that libxml2's side, which answers
// XPath, has moved along with the tree.
TEST(DomNode, RemovedSubtreeCanMoveToAnotherDocument) {
    SharedPtr<IDomDocument> first = Parse("<r><moved k=\"1\"><leaf>x</leaf></moved></r>");
    SharedPtr<IDomDocument> second = Parse("<s/>");
    ASSERT_TRUE(first && second);
    SharedPtr<IDomNode> moved = first->GetRoot()->GetChild("moved");
    // Still in the first document: refused elsewhere.
    EXPECT_FALSE(second->GetRoot()->AppendChild(first->GetRoot()));
    moved->Remove();
    EXPECT_FALSE(moved->GetDocument());
    EXPECT_FALSE(moved->GetChild("leaf")->GetDocument());
    ASSERT_TRUE(second->GetRoot()->AppendChild(moved));
    EXPECT_EQ(ValueOf(second->SelectSingleNode("/s/moved/@k", SharedPtr<IDomNode>())), "1");
    EXPECT_TRUE(moved->GetChild("leaf")->GetDocument() == second);
    EXPECT_FALSE(first->SelectSingleNode("//leaf", SharedPtr<IDomNode>()));
    EXPECT_EQ(Str(first->ToBuffer()), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r/>\n");
}

// The nodes of a parse share their storage; nodes kept after their document
// has gone keep theirs, however many documents are parsed and dropped
// meanwhile, and still join another document whole.
TEST(DomNode, NodesKeptAfterTheirDocumentStayWhole) {
    std::string text = "<r>";
    for (int i = 0; i < 3000; ++i) {
        text += "<item n=\"" + std::to_string(i) + "\">value " + std::to_string(i) + "</item>";
    }
    text += "</r>";
    SharedPtr<IDomNode> kept;
    SharedPtr<IDomNode> keptAttribute;
    {
        SharedPtr<IDomDocument> document = Parse(text);
        ASSERT_TRUE(document);
        kept = document->SelectSingleNode("/r/item[@n='1234']", SharedPtr<IDomNode>());
        ASSERT_TRUE(kept);
        // Two ways of outliving a document are set up: kept is taken out with Remove before the
        // document goes, while this attribute stays attached to an element that nothing here
        // holds.
        keptAttribute = document->SelectSingleNode("/r/item[@n='2999']/@n", SharedPtr<IDomNode>());
        ASSERT_TRUE(keptAttribute);
        kept->Remove();
    }
    // The second text uses another element name and other values. If a kept node pointed into
    // storage that had been released, one of these parses could reuse the memory and the checks
    // below would read other or overwritten.
    std::string other = "<o>";
    for (int i = 0; i < 3000; ++i) {
        other += "<other m=\"x\">overwritten</other>";
    }
    other += "</o>";
    for (int round = 0; round < 5; ++round) {
        SharedPtr<IDomDocument> document = Parse(other);
        ASSERT_TRUE(document);
    }
    EXPECT_EQ(NameOf(kept), "item");
    EXPECT_EQ(ValueOf(kept), "value 1234");
    EXPECT_EQ(ValueOf(kept->GetAttribute("n")), "1234");
    EXPECT_EQ(NameOf(keptAttribute), "n");
    EXPECT_EQ(ValueOf(keptAttribute), "2999");
    SharedPtr<IDomDocument> target = Parse("<t/>");
    ASSERT_TRUE(target && target->GetRoot()->AppendChild(kept));
    EXPECT_EQ(Str(target->ToBuffer()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<t>\n\t<item n=\"1234\">value 1234</item>\n</t>\n");
}

// A second attribute of the same name replaces the first in libxml2 only;
// both stay in the tree, and removing either later is safe.
TEST(DomNode, DuplicateAttributeNames) {
    SharedPtr<IDomDocument> document = Parse("<r/>");
    ASSERT_TRUE(document);
    SharedPtr<IDomNode> root = document->GetRoot();
    ASSERT_TRUE(root->AddAttribute("a", Text("1")));
    ASSERT_TRUE(root->AddAttribute("a", Text("2")));
    // The text is written from the tree and so shows both attributes in the order they were added,
    // whereas the XPath query below asks libxml2, which knows the newer one and answers 2.
    EXPECT_EQ(Str(root->ToXmlString()), "<r a=\"1\" a=\"2\"/>\n");
    EXPECT_EQ(ValueOf(document->SelectSingleNode("/r/@a", SharedPtr<IDomNode>())), "2");
    SharedPtr<IDomNode> older = root->GetAttribute("a");
    older->Remove();
    EXPECT_EQ(Str(root->ToXmlString()), "<r a=\"2\"/>\n");
    // Removing the older attribute must leave libxml2's entry alone, because that entry stands for
    // the newer one by now.
    EXPECT_EQ(ValueOf(document->SelectSingleNode("/r/@a", SharedPtr<IDomNode>())), "2");
}

TEST(DomDocumentStates, LoadDisposeAndCreation) {
    SharedPtr<IDomDocument> document = Parse("<r><c/></r>");
    ASSERT_TRUE(document);
    SharedPtr<IDomNode> oldRoot = document->GetRoot();
    // A failed Load does not restore the previous tree. The document is left empty and the old
    // root, kept alive by oldRoot, belongs to no document any more, so even a query for its own
    // name finds nothing.
    EXPECT_FALSE(document->Load(Bytes("<broken>")));
    EXPECT_FALSE(document->GetRoot());
    EXPECT_FALSE(document->ToBuffer());
    EXPECT_FALSE(document->SelectSingleNode("/", SharedPtr<IDomNode>()));
    EXPECT_FALSE(oldRoot->GetDocument());
    EXPECT_FALSE(oldRoot->GetChild("c")->SelectSingleNode("/r"));
    EXPECT_FALSE(document->Load(SharedPtr<BytesBuffer>()));
    EXPECT_TRUE(document->Load(Bytes("<n><m>1</m></n>")));
    EXPECT_EQ(ValueOf(document->SelectSingleNode("/n/m", SharedPtr<IDomNode>())), "1");

    SharedPtr<IDomNode> kept = document->GetRoot();
    document->Dispose();
    EXPECT_FALSE(document->GetRoot());
    EXPECT_FALSE(document->Load(Bytes("<x/>")));
    EXPECT_FALSE(kept->GetDocument());
    EXPECT_EQ(Str(kept->ToXmlString()), "<n>\n\t<m>1</m>\n</n>\n");

    // Creation refusals.
    EXPECT_FALSE(DomDocument::CreateFromBuffer(SharedPtr<BytesBuffer>()));
    for (const char* bad : {"", "<a>", "<a></b>", "text", "<a/><b/>", "<a x='1' x='2'/>"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Parse(bad));
    }
    EXPECT_FALSE(DomDocument::CreateWithRoot(SharedPtr<IDomNode>()));
    // The root of a document is refused as well as an inner node, so CreateWithRoot has to test
    // for the document and not just for a parent.
    SharedPtr<IDomDocument> owner = Parse("<r><c/></r>");
    EXPECT_FALSE(DomDocument::CreateWithRoot(owner->GetRoot()));
    EXPECT_FALSE(DomDocument::CreateWithRoot(owner->GetRoot()->GetChild("c")));

    // ReplaceNode refuses nodes of other documents and nodes that are not free.
    SharedPtr<IDomNode> root = owner->GetRoot();
    // The old node x is in no document, so owner has nothing to replace. In the next line the old
    // node is right but the new one, the root, is in use.
    EXPECT_FALSE(owner->ReplaceNode(Element("x"), Element("y")));
    EXPECT_FALSE(owner->ReplaceNode(root->GetChild("c"), root));
    EXPECT_TRUE(owner->ReplaceNode(root->GetChild("c"), Element("d", "1")));
    EXPECT_EQ(ValueOf(owner->SelectSingleNode("/r/d", SharedPtr<IDomNode>())), "1");
    EXPECT_EQ(Str(owner->ToBuffer()), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r>\n\t<d>1</d>\n</r>\n");
}

// Client text cannot make the parser read files or the network, and
// libxml2's limits stay in force.
TEST(DomDocumentStates, UntrustedTextLoadsNothingFromOutside) {
    const std::string secret = WriteTempFile("secret.txt", "SECRET-CONTENT");
    const std::vector<std::string> inputs = {
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r>&e;</r>",
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + secret + "\">]><r a=\"x\">&e;</r>",
        "<!DOCTYPE r SYSTEM \"" + secret + "\"><r/>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + secret + "\"> %p;]><r/>",
        "<!DOCTYPE r [<!ENTITY e SYSTEM \"http://127.0.0.1:9/x\">]><r>&e;</r>",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        SharedPtr<IDomDocument> document = Parse(input);
        // Either outcome passes: the text is refused, or it parses and the file's content does not
        // turn up in what is written back.
        if (document) {
            EXPECT_EQ(Str(document->ToBuffer()).find("SECRET"), std::string::npos);
        }
    }
    // Nesting beyond libxml2's default depth limit is refused.
    std::string deep;
    for (int i = 0; i < 300; ++i) {
        deep += "<d>";
    }
    for (int i = 0; i < 300; ++i) {
        deep += "</d>";
    }
    EXPECT_FALSE(Parse(deep));
    // Entity expansion is bounded (no billion laughs).
    std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
    // Each entity repeats the one before it ten times. a has 10 characters, b 100, and k, ten
    // steps after a, would have 10 to the power of 11. The cast is needed because c - 1 is an int.
    for (char c = 'b'; c <= 'k'; ++c) {
        std::string value;
        for (int i = 0; i < 10; ++i) {
            value += std::string("&") + static_cast<char>(c - 1) + ";";
        }
        laughs += std::string("<!ENTITY ") + c + " \"" + value + "\">";
    }
    laughs += "]><r>&k;</r>";
    SharedPtr<IDomDocument> expanded = Parse(laughs);
    if (expanded) {
        EXPECT_LT(Str(expanded->ToBuffer()).size(), 1000u);
    }
}

// A document whose DTD declares an entity, general or parameter, internal
// or external, is refused whole, also when reloading a document; a DTD
// without declarations is harmless.
TEST(DomDocumentStates, DocumentsDeclaringEntitiesAreRefused) {
    // The second text declares an entity without using it, so the declaration alone decides. The
    // predefined amp in the fifth text needs no declaration and is accepted.
    const struct {
        std::string text;
        bool parses;
    } cases[] = {
        {"<!DOCTYPE r [<!ENTITY e \"text\">]><r>&e;</r>", false},
        {"<!DOCTYPE r [<!ENTITY e \"text\">]><r/>", false},
        {"<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><r>&e;</r>", false},
        {"<!DOCTYPE r [<!ENTITY % p \"<!ELEMENT r ANY>\"> %p;]><r/>", false},
        {"<?xml version=\"1.0\"?><!DOCTYPE r [<!ELEMENT r ANY>]><r>&amp;</r>", true},
        {"<!DOCTYPE r><r/>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<bool>(Parse(c.text)), c.parses);
        SharedPtr<IDomDocument> document = Parse("<old/>");
        ASSERT_TRUE(document);
        EXPECT_EQ(document->Load(Bytes(c.text)), c.parses);
        EXPECT_EQ(static_cast<bool>(document->GetRoot()), c.parses);
    }
}

// The debug print follows the libxml2 text mirror: raw values, and the
// child form for a value that never reached libxml2.
TEST(DomNode, DebugPrint) {
    SharedPtr<IDomDocument> document = Parse("<r a=\"x&amp;y\"><c>v&lt;</c><e/></r>");
    ASSERT_TRUE(document);
    ::testing::internal::CaptureStdout();
    document->Print();
    // The value is set while the node is in no document and so has not reached libxml2; the print
    // shows two tags without it. In the document's print an empty element also takes two lines,
    // unlike the short form of ToXmlString.
    Element("loose", "value")->Print();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "<r a=\"x&y\">\n\t<c>v<</c>\n\t<e>\n\t</e>\n</r>\n<loose>\n</loose>\n");
}

}  // namespace
}  // namespace dom_node_test
