// The nodes of the XML document model. Every public operation locks its node
// once and works through helpers that expect the lock held (so operations
// that nest, such as AddAttribute over AppendAttribute, take it once, though
// the object lock would admit its holder again); where two nodes are
// held together the parent is locked before the child, and calls into the
// document are made with the node's lock released.
#include "DomNode.hpp"

#include <cstdio>
#include <iterator>

#include <libxml/entities.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include "DomDocument.hpp"

namespace VivedOzuzoveDezezazudNs::Collections {
// An explicit instantiation has to stand in a namespace that encloses the template, so it comes
// before ORK710_NS is opened.
template class List<SharedPtr<ORK710_NS::IDomNode>>;
}  // namespace VivedOzuzoveDezezazudNs::Collections

namespace ORK710_NS {

namespace dom_node {
namespace {

// Reported together with a line number when a condition is violated.
constexpr const char* Module = "zulapp/storage/DomNode";

// Gives null both for an empty reference and for an IDomNode of another class; ReplaceChild
// answers either with false.
DomNode* AsDomNode(const SharedPtr<IDomNode>& node) {
    return dynamic_cast<DomNode*>(node.Get());
}

// Every node in a tree is a DomNode; anything else is a broken expectation.
DomNode* MustBeDomNode(const SharedPtr<IDomNode>& node, int line) {
    // The line comes from the caller's __LINE__, so a violation names the place of the call and
    // not this helper.
    DomNode* cast = AsDomNode(node);
    if (cast == nullptr) {
        RaiseConditionViolation("node != NULL", Module, line);
    }
    return cast;
}

// Two null pointers do not count as the same object, so a missing root is not mistaken for a node.
bool SameObject(const void* a, const void* b) {
    return a != nullptr && a == b;
}

template <class T>
const void* Identity(T* object) {
    // Pointers to one object through different base classes can differ in address. Remove
    // therefore brings both the root and itself to the most derived object before comparing them.
    return GetMostDerivedObject(object);
}

SharedPtr<String> NewString(const std::string& text) {
    return MakeShared<String>(text);
}

// Appends the text, up to a zero byte, with < > & " and carriage return
// encoded as libxml2's xmlEncodeSpecialChars does, without its copy on the
// heap. In an attribute value a reader turns tabs and line feeds into spaces,
// so there they are written as character references too.
void AppendEncoded(String& output, const std::string& text, bool attributeValue) {
    // The characters from start up to p are plain text not yet written. They go out in one piece
    // when a character needs a reference or the text ends: for a<b that is a, then the reference,
    // then b.
    const char* start = text.c_str();
    const char* p = start;
    for (;; ++p) {
        const char* reference = nullptr;
        switch (*p) {
            case '\0':
                break;
            case '<': reference = "&lt;"; break;
            case '>': reference = "&gt;"; break;
            case '&': reference = "&amp;"; break;
            case '"': reference = "&quot;"; break;
            case '\r': reference = "&#13;"; break;
            case '\t': reference = attributeValue ? "&#9;" : nullptr; break;
            case '\n': reference = attributeValue ? "&#10;" : nullptr; break;
            default: break;
        }
        if (*p == '\0' || reference != nullptr) {
            if (p > start) {
                output.Append(start, static_cast<int32_t>(p - start));
            }
            // The pending run was written just above, so the tail of the text is not lost on the
            // way out.
            if (*p == '\0') {
                return;
            }
            output.Append(reference);
            start = p + 1;
        }
    }
}

void AppendTabs(String& output, int level) {
    for (int i = 0; i < level; ++i) {
        output.Append('\t');
    }
}

// Used for element and attribute names, which go out as they are; values go through AppendEncoded.
void AppendText(String& output, const std::string& text) {
    if (!text.empty()) {
        output.Append(text.data(), static_cast<int32_t>(text.size()));
    }
}

// Searches from the end, so of several text nodes the last one is taken, the same one whose
// content DomDocument::BuildChildren keeps as the value.
xmlNodePtr LastTextChild(xmlNodePtr node) {
    for (xmlNodePtr child = node != nullptr ? node->last : nullptr; child != nullptr; child = child->prev) {
        if (child->type == XML_TEXT_NODE) {
            return child;
        }
    }
    return nullptr;
}

}  // namespace
}  // namespace dom_node

// ---- event arguments ----

DomEventArgs::DomEventArgs(const std::string& name, const SharedPtr<IDomNode>& source) : EventArgs(name), node(source) {}

DomEventArgs::~DomEventArgs() {
    node.Reset();
}

// The node passed is the one whose lists changed: Append and InsertChild pass themselves, Remove
// passes the former parent, which is empty if there was none.
IDomDocument::DomStructuralChangeEventArgs::DomStructuralChangeEventArgs(const SharedPtr<IDomNode>& changed)
    : EventArgs(StructuralChangeEventName), node(changed) {}

IDomDocument::DomStructuralChangeEventArgs::~DomStructuralChangeEventArgs() {
    node.Reset();
}

// ---- creation and lifetime ----

SharedPtr<IDomNode> DomNode::Create(const char* name) {
    // A null name is refused here, while the constructor would turn it into an empty name.
    if (name == nullptr) {
        return SharedPtr<IDomNode>();
    }
    // The library has to be set up before a node gets its libxml2 counterpart. The new node has
    // none yet; Attach or SetDocument creates it once the node belongs to a document.
    DomDocument::Initialize();
    return MakeShared<DomNode>(name);
}

// Building a std::string from a null pointer is undefined, hence the empty name.
DomNode::DomNode(const char* name) : name_(name != nullptr ? name : "") {}

DomNode::~DomNode() {
    // A node that still mirrors itself must not leave libxml2 a dangling back pointer.
    if (xmlNode_ != nullptr && xmlNode_->_private == this) {
        // The libxml2 node itself is not freed here, because it is part of the document's libxml2
        // tree and goes with that tree or in DetachFromParent.
        xmlNode_->_private = nullptr;
    }
}

// Only marks the node. Its lists, its parent link and its place in the parent's list stay, but
// operations that test IsInstanced treat it as empty from now on.
void DomNode::Dispose() {
    SafeObjectLock lock(*this);
    instanced_ = 0;
}

SharedPtr<IDomNode> DomNode::Self() {
    return SharedPtr<IDomNode>::FromObject(this);
}

// ---- reading ----

DomNodeSequence DomNode::GetAttributes() {
    SafeObjectLock lock(*this);
    // The sequence is built under the lock and is separate from attributes_, so a caller can walk
    // it while the tree changes. The nodes in it are shared, not copied.
    return IsInstanced() ? Published(attributes_) : DomNodeSequence();
}

DomNodeSequence DomNode::GetChildren() {
    SafeObjectLock lock(*this);
    return IsInstanced() ? Published(children_) : DomNodeSequence();
}

// A node without text gives a String of length zero, a disposed one an empty reference, so callers
// can tell the two apart.
SharedPtr<String> DomNode::GetValue() {
    SafeObjectLock lock(*this);
    return IsInstanced() ? dom_node::NewString(value_) : SharedPtr<String>();
}

SharedPtr<String> DomNode::GetName() {
    SafeObjectLock lock(*this);
    return IsInstanced() ? dom_node::NewString(name_) : SharedPtr<String>();
}

bool DomNode::IsAttribute() {
    SafeObjectLock lock(*this);
    return IsInstanced() && attribute_;
}

// The link to the document is weak: a node does not keep its document alive, and the result is
// empty once the document is gone.
SharedPtr<IDomDocument> DomNode::GetDocument() {
    SafeObjectLock lock(*this);
    return IsInstanced() ? document_.Lock() : SharedPtr<IDomDocument>();
}

// Parents hold their children by strong references, so the way up is weak; strong links in both
// directions would form a cycle that is never freed.
SharedPtr<IDomNode> DomNode::GetParent() {
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return SharedPtr<IDomNode>();
    }
    return SharedPtr<IDomNode>(parent_.Lock());
}

DomNodeSequence DomNode::Published(const NodeList& nodes) {
    DomNodeSequence published;
    for (const SharedPtr<DomNode>& node : nodes) {
        published.push_back(SharedPtr<IDomNode>(node));
    }
    return published;
}

// The first match in list order wins. When two attributes share a name, this gives the one added
// earlier.
SharedPtr<IDomNode> DomNode::FindByName(const NodeList& nodes, const char* name) {
    for (const SharedPtr<DomNode>& node : nodes) {
        // Names never change after creation, so they are read without the node's lock.
        if (node->name_ == name) {
            return SharedPtr<IDomNode>(node);
        }
    }
    return SharedPtr<IDomNode>();
}

SharedPtr<IDomNode> DomNode::GetAttribute(const char* name) {
    if (name == nullptr) {
        return SharedPtr<IDomNode>();
    }
    SafeObjectLock lock(*this);
    return IsInstanced() ? FindByName(attributes_, name) : SharedPtr<IDomNode>();
}

SharedPtr<IDomNode> DomNode::GetChild(const char* name) {
    if (name == nullptr) {
        return SharedPtr<IDomNode>();
    }
    SafeObjectLock lock(*this);
    return IsInstanced() ? FindByName(children_, name) : SharedPtr<IDomNode>();
}

// No match gives a list with no entries, unlike SelectNodes, which gives an empty reference then.
// Here an empty reference stands for a null name, a disposed node or a failed allocation.
SharedPtr<DomNodeList> DomNode::GetChildrenByName(const char* name) {
    if (name == nullptr) {
        return SharedPtr<DomNodeList>();
    }
    SharedPtr<DomNodeList> list = MakeShared<DomNodeList>();
    if (!list) {
        return list;
    }
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return SharedPtr<DomNodeList>();
    }
    for (const SharedPtr<DomNode>& child : children_) {
        if (child->name_ == name) {
            list->Add(SharedPtr<IDomNode>(child));
        }
    }
    return list;
}

SharedPtr<DomNodeList> DomNode::SelectNodes(const char* query) {
    if (query == nullptr) {
        return SharedPtr<DomNodeList>();
    }
    // GetDocument has released this node's lock again before the query starts. The document takes
    // its own lock first and then that of the context node, so holding ours here would reverse the
    // order. A node outside a document selects nothing.
    SharedPtr<IDomDocument> document = GetDocument();
    return document ? document->SelectNodes(query, Self()) : SharedPtr<DomNodeList>();
}

SharedPtr<IDomNode> DomNode::SelectSingleNode(const char* query) {
    if (query == nullptr) {
        return SharedPtr<IDomNode>();
    }
    SharedPtr<IDomDocument> document = GetDocument();
    return document ? document->SelectSingleNode(query, Self()) : SharedPtr<IDomNode>();
}

// ---- values and events ----

SharedPtr<String> DomNode::SetValue(const SharedPtr<String>& value) {
    bool taken = false;
    {
        SafeObjectLock lock(*this);
        // A value is accepted only while there are no child elements, since the text form writes
        // either the children or the value.
        if (IsInstanced() && children_.empty()) {
            if (!value) {
                RaiseConditionViolation("value != NULL", dom_node::Module, __LINE__);
            }
            // The length is checked before the conversion, because a negative one would become a
            // huge size_t.
            value_.assign(value->GetBuffer(), value->Length() > 0 ? static_cast<size_t>(value->Length()) : 0);
            SyncContent();
            taken = true;
        }
    }
    // The lock is released by now, so observers may call back into the tree without this node
    // being held.
    SharedPtr<DomNode> self = SharedPtr<DomNode>::FromObject(this);
    if (self) {
        RaiseNodeEvent(self);
    }
    // The caller gets its own value back if it was stored, and an empty reference if the node was
    // disposed or has children.
    return taken ? value : SharedPtr<String>();
}

// Brings the libxml2 node in line with value_, so that XPath queries see the new text. Expects the
// node's lock to be held.
void DomNode::SyncContent() {
    if (xmlNode_ == nullptr) {
        return;
    }
    // xmlNodeSetContent reads entity and character references; the encoded
    // form makes libxml2 hold exactly the value.
    xmlChar* encoded = xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(value_.c_str()));
    if (encoded == nullptr) {
        return;
    }
    xmlNodeSetContent(xmlNode_, encoded);
    xmlFree(encoded);
    // xmlNodeSetContent frees the former text nodes, so the old textMirror_ would dangle. An empty
    // value has no text node and leaves it null.
    textMirror_ = dom_node::LastTextChild(xmlNode_);
}

// Raises the event at this node and then climbs to the root, with source unchanged. Setting the
// value of c in the tree a, b, c raises an event named c at c, then at b, then at a, so an
// observer of an ancestor learns which node changed.
void DomNode::RaiseNodeEvent(const SharedPtr<DomNode>& source) {
    if (!source) {
        return;
    }
    // A disposed source no longer gives its name, so there is no event to name.
    SharedPtr<String> name = source->GetName();
    if (!name) {
        return;
    }
    SharedPtr<EventArgs> args = MakeShared<DomEventArgs>(std::string(name->GetBuffer()), SharedPtr<IDomNode>(source));
    if (args) {
        Raise(args);
    }
    SharedPtr<DomNode> parent;
    {
        // The lock covers just the reading of the link. Holding it during the climb would lock a
        // child before its parent, against the order the rest of the code keeps.
        SafeObjectLock lock(*this);
        parent = parent_.Lock();
    }
    if (parent) {
        parent->RaiseNodeEvent(source);
    }
}

// ---- building ----

bool DomNode::AddAttribute(const char* name, const SharedPtr<String>& value) {
    if (name == nullptr || !value || !IsInstanced()) {
        return false;
    }
    SharedPtr<IDomNode> attribute = Create(name);
    if (!attribute) {
        return false;
    }
    DomNode* node = dom_node::MustBeDomNode(attribute, __LINE__);
    // The value must be in place before the attribute is appended, because CreateXmlNode hands
    // value_ to xmlNewProp. No other code holds the new node yet, so it is written without a lock,
    // and no value event is raised.
    node->value_.assign(value->GetBuffer(), value->Length() > 0 ? static_cast<size_t>(value->Length()) : 0);
    return AppendAttribute(attribute);
}

bool DomNode::AppendAttribute(const SharedPtr<IDomNode>& attribute) {
    return Append(attribute, true);
}

bool DomNode::AppendChild(const SharedPtr<IDomNode>& child) {
    return Append(child, false);
}

// The index counts child elements. With three children, 0 puts the new one first, 3 puts it last,
// and 4 is refused.
bool DomNode::InsertChild(const SharedPtr<IDomNode>& child, int index) {
    if (index < 0 || !child) {
        return false;
    }
    // Kept outside the locked block so that the document can be called after the lock is released.
    SharedPtr<IDomDocument> document;
    {
        SafeObjectLock lock(*this);
        if (!IsInstanced()) {
            return false;
        }
        DomNode* node = dom_node::MustBeDomNode(child, __LINE__);
        // Every refusal comes before the first change, so a failed call leaves both nodes as they
        // were.
        if (attribute_ || !CanAdopt(*node, false) || static_cast<size_t>(index) > children_.size()) {
            return false;
        }
        children_.insert(std::next(children_.begin(), index), child.DynamicCast<DomNode>());
        node->Attach(SharedPtr<DomNode>::FromObject(this), index);
        document = document_.Lock();
    }
    // A node that belongs to no document changes without an event.
    if (document) {
        document->RaiseStructuralChange(Self());
    }
    return true;
}

// Common path of AppendAttribute and AppendChild; asAttribute selects the list and the adoption
// rule.
bool DomNode::Append(const SharedPtr<IDomNode>& added, bool asAttribute) {
    if (!added) {
        return false;
    }
    SharedPtr<IDomDocument> document;
    {
        SafeObjectLock lock(*this);
        if (!IsInstanced()) {
            return false;
        }
        DomNode* node = dom_node::MustBeDomNode(added, __LINE__);
        if (attribute_ || !CanAdopt(*node, asAttribute)) {
            return false;
        }
        // The mark has to be set before Attach, since CreateXmlNode decides by it whether to make
        // a property or an element.
        if (asAttribute) {
            SafeObjectLock nodeLock(*node);
            node->attribute_ = true;
        }
        (asAttribute ? attributes_ : children_).push_back(added.DynamicCast<DomNode>());
        // An index of -1 asks for the last place among the libxml2 siblings, matching the
        // push_back above.
        node->Attach(SharedPtr<DomNode>::FromObject(this), -1);
        document = document_.Lock();
    }
    if (document) {
        document->RaiseStructuralChange(Self());
    }
    return true;
}

// A node joins this one only when it has no living parent, belongs to no
// living document (a document's root stays with its document) and is
// neither this node nor one of its ancestors (no cycles). An attribute node
// does not become a child, and a node with children or attributes of its own
// does not become an attribute: the text form could not hold either. Called
// under this node's lock.
bool DomNode::CanAdopt(DomNode& node, bool asAttribute) {
    if (&node == this) {
        return false;
    }
    {
        SafeObjectLock lock(node);
        // Both links are weak, so a node that has outlived its parent and its document can be
        // adopted again.
        if (node.parent_.Lock() || node.document_.Lock()) {
            return false;
        }
        if (asAttribute ? !node.children_.empty() || !node.attributes_.empty() : node.attribute_) {
            return false;
        }
    }
    // The top node of our own tree has no parent and may have no document, so it passes the tests
    // above. If b lies under a, adding a to b is caught here; otherwise the two would own each
    // other.
    for (SharedPtr<DomNode> ancestor = parent_.Lock(); ancestor; ancestor = ancestor->parent_.Lock()) {
        if (ancestor.Get() == &node) {
            return false;
        }
    }
    return true;
}

// Sets the parent link and, if the parent is in a document, takes over that document and creates
// the libxml2 nodes for the whole subtree. The caller has already put the node into the parent's
// list.
bool DomNode::Attach(const SharedPtr<DomNode>& parent, int index) {
    SafeObjectLock lock(*this);
    SharedPtr<DomNode> current = parent_.Lock();
    // The same parent is let through because the recursion below reaches nodes whose parent link
    // was set when the subtree was built.
    if (current && current.Get() != parent.Get()) {
        return false;
    }
    parent_ = parent;
    if (!parent) {
        return false;
    }
    // The parent's lock is held by the caller on this thread.
    SharedPtr<IDomDocument> document = parent->document_.Lock();
    // In a tree without a document only the link is kept. The libxml2 nodes follow when the top of
    // that tree joins a document, through this method or SetDocument.
    if (!document) {
        return false;
    }
    if (!document_.Lock()) {
        document_ = document;
    }
    // Our own libxml2 node comes first, since those of the attributes and children are linked
    // under it.
    CreateXmlNode(parent->xmlNode_, index);
    SharedPtr<DomNode> self = SharedPtr<DomNode>::FromObject(this);
    for (const SharedPtr<DomNode>& attribute : attributes_) {
        attribute->Attach(self, -1);
    }
    for (const SharedPtr<DomNode>& child : children_) {
        child->Attach(self, -1);
    }
    return true;
}

// Used for a tree whose top becomes a document's root, in CreateWithRoot and ReplaceNode. It works
// downwards, and a node that already has a living document stops the descent there.
bool DomNode::SetDocument(const SharedPtr<IDomDocument>& document) {
    SafeObjectLock lock(*this);
    if (!document || document_.Lock()) {
        return false;
    }
    document_ = document;
    // A parent's fields are read without its lock: a tree is changed by one thread.
    SharedPtr<DomNode> parent = parent_.Lock();
    // The top node has no parent, so its libxml2 node stays unlinked until the caller passes it to
    // xmlDocSetRootElement.
    CreateXmlNode(parent ? parent->xmlNode_ : nullptr, -1);
    for (const SharedPtr<DomNode>& attribute : attributes_) {
        attribute->SetDocument(document);
    }
    for (const SharedPtr<DomNode>& child : children_) {
        child->SetDocument(document);
    }
    return true;
}

// Creates this node's libxml2 counterpart and links it under xmlParent, if there is one. The index
// matters for elements only; a negative one appends.
void DomNode::CreateXmlNode(_xmlNode* xmlParent, int index) {
    const xmlChar* name = reinterpret_cast<const xmlChar*>(name_.c_str());
    xmlNodePtr created;
    if (attribute_) {
        // An xmlAttr begins with the same fields as an xmlNode, from _private to doc, so it can be
        // held through the node pointer. Fields beyond those must not be touched for an attribute.
        created = reinterpret_cast<xmlNodePtr>(xmlNewProp(nullptr, name, reinterpret_cast<const xmlChar*>(value_.c_str())));
    } else {
        created = xmlNewNode(nullptr, name);
    }
    xmlNode_ = created;
    textMirror_ = nullptr;
    if (created == nullptr) {
        return;
    }
    // The way back from an XPath result to the DomNode; without it DomDocument::NodeOf finds
    // nothing for this node.
    created->_private = this;
    if (xmlParent != nullptr) {
        xmlNodePtr linked = nullptr;
        if (attribute_) {
            // libxml2 keeps one property per name and frees the older one:
            // its node stays in our list (and is written) but mirrors nothing.
            xmlAttrPtr older = xmlHasProp(xmlParent, name);
            if (older != nullptr && older->type == XML_ATTRIBUTE_NODE && older->_private != nullptr) {
                auto* olderNode = static_cast<DomNode*>(older->_private);
                // Cut before xmlAddChild frees the older property. Otherwise the older node would
                // free it a second time when it is detached.
                olderNode->xmlNode_ = nullptr;
                olderNode->textMirror_ = nullptr;
                older->_private = nullptr;
            }
            linked = xmlAddChild(xmlParent, created);
        } else if (index < 0 || xmlParent->children == nullptr) {
            linked = xmlAddChild(xmlParent, created);
        } else if (index == 0) {
            // Goes before whatever stands first, even a text node.
            linked = xmlAddPrevSibling(xmlParent->children, created);
        } else {
            // After the libxml2 node of the child that precedes this one in the child list.
            xmlNodePtr previous = nullptr;
            int counted = 0;
            for (xmlNodePtr child = xmlParent->children; child != nullptr; child = child->next) {
                // Text nodes have no _private and are not counted, so the count follows the child
                // list. With a text followed by a, b and c, index 2 counts a and b and inserts
                // after b. If too few are found, the node is appended.
                if (child->_private != nullptr && ++counted == index) {
                    previous = child;
                    break;
                }
            }
            linked = previous != nullptr ? xmlAddNextSibling(previous, created) : xmlAddChild(xmlParent, created);
        }
        // A node that could not be linked has no tree that would free it, so it is freed here, and
        // the DomNode goes on without a counterpart.
        if (linked == nullptr) {
            xmlFreeNode(created);
            xmlNode_ = nullptr;
            return;
        }
    }
    textMirror_ = dom_node::LastTextChild(created);
}

// ---- taking apart ----

void DomNode::Remove() {
    // The parent's list may hold the last reference. Without this one the node could be destroyed
    // in DetachFromParent while its own method still runs; declared before the lock, it also
    // outlives the lock.
    SharedPtr<IDomNode> keep = Self();
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return;
    }
    SharedPtr<IDomDocument> document = document_.Lock();
    if (document) {
        // GetRoot takes the document's lock, which must not be requested while this node's lock is
        // held.
        lock.Unlock();
        SharedPtr<IDomNode> root = document->GetRoot();
        // The document itself holds a reference to its root, so it has to let go first. RemoveRoot
        // clears that reference and calls Remove again; GetRoot is empty then, and the second call
        // takes the path below.
        if (root && dom_node::SameObject(dom_node::Identity(root.Get()), dom_node::Identity(this))) {
            document->RemoveRoot();
            return;
        }
        lock.Relock();
        // Another thread may have disposed the node while the lock was released.
        if (!IsInstanced()) {
            return;
        }
    }
    // Read before DetachFromParent clears the link, since the event names the former parent.
    SharedPtr<DomNode> parent = parent_.Lock();
    DetachFromParent();
    lock.Unlock();
    if (document) {
        document->RaiseStructuralChange(SharedPtr<IDomNode>(parent));
    }
}

// Expects this node's lock to be held and a reference to the node kept elsewhere, because the list
// entry erased below may be the last one in the tree.
void DomNode::DetachFromParent() {
    if (xmlNode_ != nullptr) {
        // xmlFreeNode does not unlink, so the siblings and the parent would keep pointing at freed
        // memory without this call.
        xmlUnlinkNode(xmlNode_);
        xmlFreeNode(xmlNode_);
        xmlNode_ = nullptr;
    }
    // xmlFreeNode freed the libxml2 nodes of the whole subtree, so each descendant has to drop its
    // pointer as well. The DomNodes stay together and can join a tree again.
    ClearDocument();
    SharedPtr<DomNode> parent = parent_.Lock();
    if (parent) {
        NodeList& list = attribute_ ? parent->attributes_ : parent->children_;
        std::erase_if(list, [this](const SharedPtr<DomNode>& entry) { return entry.Get() == this; });
    }
    // With parent and document both gone, CanAdopt accepts the node again.
    parent_.Reset();
}

// Forgets document and libxml2 pointers throughout the subtree without freeing anything; the
// parent links inside it stay. The caller holds this node's lock, and each descendant is locked
// after its parent.
void DomNode::ClearDocument() {
    document_.Reset();
    xmlNode_ = nullptr;
    textMirror_ = nullptr;
    for (NodeList* list : {&attributes_, &children_}) {
        for (const SharedPtr<DomNode>& node : *list) {
            SafeObjectLock lock(*node);
            node->ClearDocument();
        }
    }
}

// The document calls this before xmlFreeDoc. A node kept by a client would otherwise write through
// a freed pointer in its destructor.
void DomNode::DetachRecursive(const SharedPtr<DomNode>& node) {
    if (node) {
        node->CutLoose();
    }
}

// Does the same as ClearDocument but takes no node locks.
void DomNode::CutLoose() {
    document_.Reset();
    xmlNode_ = nullptr;
    textMirror_ = nullptr;
    for (NodeList* list : {&attributes_, &children_}) {
        for (const SharedPtr<DomNode>& node : *list) {
            node->CutLoose();
        }
    }
}

bool DomNode::ReplaceChild(const SharedPtr<IDomNode>& oldChild, const SharedPtr<IDomNode>& newChild) {
    DomNode* oldNode = dom_node::AsDomNode(oldChild);
    DomNode* newNode = dom_node::AsDomNode(newChild);
    if (oldNode == nullptr || newNode == nullptr) {
        return false;
    }
    SafeObjectLock lock(*this);
    // The new node is tested before the old one is detached, so a refusal changes nothing. A node
    // that is already a child here has a parent and is refused too, which includes replacing a
    // child by itself.
    if (!IsInstanced() || children_.empty() || !CanAdopt(*newNode, false)) {
        return false;
    }
    // The position is kept as a number because detaching the old child erases from children_ and
    // invalidates the iterator.
    int position = 0;
    auto found = children_.begin();
    for (; found != children_.end(); ++found, ++position) {
        if (found->Get() == oldNode) {
            break;
        }
    }
    if (found == children_.end()) {
        return false;
    }
    {
        SafeObjectLock oldLock(*oldNode);
        oldNode->DetachFromParent();
    }
    // Replacing b in a, b, c gives position 1; after the detachment a and c remain, and inserting
    // at 1 yields a, new, c. Attach receives the same index and links the libxml2 node after that
    // of a.
    children_.insert(std::next(children_.begin(), position), newChild.DynamicCast<DomNode>());
    newNode->Attach(SharedPtr<DomNode>::FromObject(this), position);
    // No structural event is raised here; DomDocument::ReplaceNode raises it once its lock is
    // released.
    return true;
}

// ---- copies ----

RawPtr DomNode::Clone(bool deep) {
    SafeObjectLock lock(*this);
    return IsInstanced() ? CloneLocked(deep) : RawPtr();
}

// The const form is a deep copy. The cast is needed because the copy is made under the node's
// lock.
RawPtr DomNode::Clone() const {
    return const_cast<DomNode*>(this)->Clone(true);
}

// The copy has no parent and no document, so it can be added to any tree. Expects the lock to be
// held; each child and attribute takes its own in Clone.
RawPtr DomNode::CloneLocked(bool deep) const {
    SharedPtr<DomNode> copy = MakeShared<DomNode>(name_.c_str());
    if (!copy) {
        return RawPtr();
    }
    copy->attribute_ = attribute_;
    copy->value_ = value_;
    if (!attribute_) {
        // A shallow copy leaves out the children but still carries the attributes.
        if (deep) {
            for (const SharedPtr<DomNode>& child : children_) {
                SharedPtr<IDomNode> cloned = child->Clone(true).ToSharedPtr<IDomNode>();
                // If one part cannot be copied, the whole copy is given up, so a caller does not
                // receive an incomplete tree.
                if (!cloned || !copy->AppendChild(cloned)) {
                    return RawPtr();
                }
            }
        }
        for (const SharedPtr<DomNode>& attribute : attributes_) {
            SharedPtr<IDomNode> cloned = attribute->Clone(false).ToSharedPtr<IDomNode>();
            if (!cloned || !copy->AppendAttribute(cloned)) {
                return RawPtr();
            }
        }
    }
    return RawPtr(copy);
}

// ---- text form ----

SharedPtr<String> DomNode::ToXmlString() {
    // The result has no XML declaration; DomDocument::ToBuffer writes that before it calls
    // WriteXml.
    SharedPtr<String> output = MakeShared<String>();
    if (output) {
        WriteXml(output);
    }
    return output;
}

void DomNode::WriteXml(const SharedPtr<String>& output) {
    if (output) {
        WriteXmlIndented(output, 0, true);
    }
}

// Each element stays locked while its attributes and children are written, so parents are locked
// before children. A disposed node writes nothing.
void DomNode::WriteXmlIndented(const SharedPtr<String>& output, int level, bool lineFeed) {
    if (!output) {
        return;
    }
    String& text = *output;
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return;
    }
    // An attribute writes just its name and quoted value; the blank before it comes from the
    // element's loop.
    if (attribute_) {
        dom_node::AppendText(text, name_);
        text.Append("=\"");
        dom_node::AppendEncoded(text, value_, true);
        text.Append('"');
        return;
    }
    dom_node::AppendTabs(text, level);
    text.Append('<');
    dom_node::AppendText(text, name_);
    for (const SharedPtr<DomNode>& attribute : attributes_) {
        text.Append(' ');
        attribute->WriteXmlIndented(output, level + 1, false);
    }
    // A leaf is written on one line, because tabs or line feeds added around the value would
    // become part of it when the text is read back.
    if (children_.empty()) {
        if (value_.empty()) {
            text.Append("/>");
        } else {
            text.Append('>');
            dom_node::AppendEncoded(text, value_, false);
            text.Append("</");
            dom_node::AppendText(text, name_);
            text.Append('>');
        }
    } else {
        text.Append(">\n");
        for (const SharedPtr<DomNode>& child : children_) {
            child->WriteXmlIndented(output, level + 1, true);
        }
        dom_node::AppendTabs(text, level);
        text.Append("</");
        dom_node::AppendText(text, name_);
        text.Append('>');
    }
    if (lineFeed) {
        text.Append('\n');
    }
}

void DomNode::Print() {
    SafeObjectLock lock(*this);
    if (IsInstanced()) {
        PrintIndented(0, false);
    }
}

// Values are printed without encoding, so the output is meant for reading and not for parsing.
// Only the node on which Print was called is locked throughout; attributes are read through
// getters that lock them briefly.
void DomNode::PrintIndented(int level, bool /*unused*/) {
    for (int i = 0; i < level; ++i) {
        putchar('\t');
    }
    printf("<%s", name_.c_str());
    for (const SharedPtr<DomNode>& attribute : attributes_) {
        SharedPtr<String> name = attribute->GetName();
        SharedPtr<String> value = attribute->GetValue();
        if (name && value) {
            printf(" %s=\"", name->GetBuffer());
            printf("%s", value->GetBuffer());
            putchar('"');
        }
    }
    if (textMirror_ != nullptr) {
        printf(">%s", value_.c_str());
    } else {
        puts(">");
        for (const SharedPtr<DomNode>& child : children_) {
            child->PrintIndented(level + 1, false);
        }
        for (int i = 0; i < level; ++i) {
            putchar('\t');
        }
    }
    printf("</%s>\n", name_.c_str());
}

}  // namespace ORK710_NS
