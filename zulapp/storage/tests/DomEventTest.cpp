// Node events climbing the tree and the document's structural changes reach
// the right observers, in order, with the right names, nodes and senders.
#include <gtest/gtest.h>

#include "DomTestSupport.h"

namespace dom_event_test {
namespace {

using namespace ORK710_NS;
using namespace ORK710_NS::Testing;

// One notification as one observer received it. An event that climbs past three watched nodes
// leaves three entries, in order of delivery.
struct Seen {
    std::string observer;
    std::string event;
    std::string node;    // name of the event's node, "" when empty
    const void* sender;  // complete object of the sender
};

// Points at the running fixture's seen between SetUp and TearDown. Notify writes through it
// without a check, so recorders may be notified only while a DomEvents test runs.
std::vector<Seen>* journal = nullptr;

class Recorder : public Object, public virtual EventObserver {
public:
    explicit Recorder(std::string name) : name_(std::move(name)) {}
    void Notify(const SharedPtr<EventArgs>& args, const WeakPtr<IObservable<SharedPtr<EventArgs>>>& sender) override {
        SharedPtr<IDomNode> node;
        // Structural changes and value events carry their node in different argument types, so
        // both are tried; arguments of another type are logged without a node.
        if (auto* structural = dynamic_cast<IDomDocument::DomStructuralChangeEventArgs*>(args.Get())) {
            node = structural->node;
        } else if (auto* value = dynamic_cast<DomEventArgs*>(args.Get())) {
            node = value->node;
        }
        // Keeps the sender alive while its address is taken. Only the address is stored, to be
        // compared with Id.
        SharedPtr<IObservable<SharedPtr<EventArgs>>> from = sender.Lock();
        journal->push_back({name_, args->GetName(), node ? NameOf(node) : "", GetMostDerivedObject(from.Get())});
    }

private:
    std::string name_;
};

class DomEvents : public ::testing::Test {
protected:
    void SetUp() override { journal = &seen; }
    void TearDown() override { journal = nullptr; }

    // The node gets only a weak reference, so the caller must keep the returned recorder for as
    // long as it should listen.
    SharedPtr<Recorder> Watch(const std::string& name, const SharedPtr<IDomNode>& node) {
        SharedPtr<Recorder> recorder = MakeShared<Recorder>(name);
        node->Subscribe(WeakPtr<EventObserver>(SharedPtr<EventObserver>(recorder)));
        return recorder;
    }

    // Uses GetMostDerivedObject as Notify does, because pointers to different interfaces of one
    // object can differ in address.
    static const void* Id(const SharedPtr<IDomNode>& node) { return GetMostDerivedObject(node.Get()); }
    static const void* Id(const SharedPtr<IDomDocument>& document) { return GetMostDerivedObject(document.Get()); }

    std::vector<Seen> seen;
};

TEST_F(DomEvents, ValueEventClimbsFromLeafToRoot) {
    SharedPtr<IDomNode> root = Element("root");
    SharedPtr<IDomNode> middle = Element("middle");
    SharedPtr<IDomNode> leaf = Element("leaf");
    SharedPtr<IDomNode> sibling = Element("sibling");
    root->AppendChild(middle);
    root->AppendChild(sibling);
    middle->AppendChild(leaf);
    auto r1 = Watch("root", root);
    auto r2 = Watch("middle", middle);
    auto r3 = Watch("leaf", leaf);
    // Held so that its silence proves the event climbs to ancestors and does not reach siblings.
    auto r4 = Watch("sibling", sibling);

    EXPECT_TRUE(leaf->SetValue(Text("v")));
    ASSERT_EQ(seen.size(), 3u);
    // Event name and node stay those of the leaf at each level; only the sender changes, to the
    // node whose observer is being told.
    const std::vector<std::pair<std::string, const void*>> order = {
        {"leaf", Id(leaf)}, {"middle", Id(middle)}, {"root", Id(root)}};
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(seen[i].observer, order[i].first);
        EXPECT_EQ(seen[i].event, "leaf");
        EXPECT_EQ(seen[i].node, "leaf");
        EXPECT_EQ(seen[i].sender, order[i].second);
    }

    // Refused on an element with children, yet still raised, named after it.
    seen.clear();
    EXPECT_FALSE(middle->SetValue(Text("x")));
    EXPECT_EQ(ValueOf(middle), "");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, "middle");
    EXPECT_EQ(seen[1].observer, "root");

    // An observer that is gone is skipped; an unsubscribed one hears nothing.
    seen.clear();
    // Releases the only owner of the middle recorder. With root unsubscribed next, through a newly
    // built weak pointer to the same recorder, only the leaf's observer is left.
    r2.Reset();
    root->Unsubscribe(WeakPtr<EventObserver>(SharedPtr<EventObserver>(r1)));
    leaf->SetValue(Text("w"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].observer, "leaf");
}

TEST_F(DomEvents, DocumentObserversHearTheWholeTree) {
    SharedPtr<IDomDocument> document = Parse("<root><a><b>1</b></a></root>");
    ASSERT_TRUE(document);
    SharedPtr<Recorder> recorder = MakeShared<Recorder>("doc");
    WeakPtr<EventObserver> observer{SharedPtr<EventObserver>(recorder)};
    // False is expected although the subscription takes effect, as the events below show;
    // Unsubscribe likewise returns false and still works.
    EXPECT_FALSE(document->Subscribe(observer));

    SharedPtr<IDomNode> b = document->SelectSingleNode("//b", SharedPtr<IDomNode>());
    b->SetValue(Text("2"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, "b");
    // The observer subscribed to the document, yet a value event reaches it with the root as
    // sender.
    EXPECT_EQ(seen[0].sender, Id(document->GetRoot()));

    // A structural change names the element that gained a child, sent by the document.
    seen.clear();
    document->GetRoot()->GetChild("a")->AppendChild(Element("c"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, StructuralChangeEventName);
    EXPECT_EQ(seen[0].node, "a");
    EXPECT_EQ(seen[0].sender, Id(document));

    seen.clear();
    b->Remove();
    ASSERT_EQ(seen.size(), 1u);
    // A removal names the former parent, a, and not the removed b.
    EXPECT_EQ(seen[0].node, "a");

    seen.clear();
    EXPECT_FALSE(document->Unsubscribe(observer));
    document->GetRoot()->GetChild("a")->GetChild("c")->SetValue(Text("x"));
    document->GetRoot()->AddAttribute("k", Text("v"));
    EXPECT_TRUE(seen.empty());
}

TEST_F(DomEvents, RootChangesRaiseOneStructuralChangeWithoutNode) {
    SharedPtr<IDomDocument> document = Parse("<root><a/></root>");
    ASSERT_TRUE(document);
    SharedPtr<Recorder> recorder = MakeShared<Recorder>("doc");
    document->Subscribe(WeakPtr<EventObserver>(SharedPtr<EventObserver>(recorder)));

    // Assembled before it joins the document, so appending z adds nothing to the journal.
    SharedPtr<IDomNode> replacement = Element("other");
    replacement->AppendChild(Element("z"));
    // Swapping the root counts as one change, not as a removal plus an insertion, and the event
    // carries no node.
    EXPECT_TRUE(document->ReplaceNode(document->GetRoot(), replacement));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, StructuralChangeEventName);
    EXPECT_EQ(seen[0].node, "");
    EXPECT_TRUE(document->GetRoot() == replacement);
    EXPECT_TRUE(document->SelectSingleNode("/other/z", SharedPtr<IDomNode>()));
    EXPECT_FALSE(document->SelectSingleNode("/root", SharedPtr<IDomNode>()));

    seen.clear();
    // Removing the root through the node itself empties the document: no root, no buffer and no
    // query results remain, and the node loses its link to the document.
    replacement->Remove();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].node, "");
    EXPECT_FALSE(document->GetRoot());
    EXPECT_FALSE(document->ToBuffer());
    EXPECT_FALSE(replacement->GetDocument());
    EXPECT_FALSE(document->SelectSingleNode("//z", SharedPtr<IDomNode>()));

    // Nodes outside any document raise no structural change.
    seen.clear();
    // The recorder is still subscribed to the document, so an empty journal shows that these
    // changes never reach it.
    SharedPtr<IDomNode> loose = Element("loose");
    SharedPtr<IDomNode> child = Element("child");
    loose->AppendChild(child);
    child->Remove();
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace dom_event_test
