// DomNode: one element or attribute of the program's XML tree. It keeps its
// own name, value, children and attributes; while it belongs to a document it
// also mirrors itself in the document's libxml2 tree so that XPath finds it.
#pragma once

#include <string>
#include <vector>

#include "IDomNode.hpp"
#include "ZIDUD.ThreadSafety.hpp"

struct _xmlNode;

namespace ORK710_NS {

class DomDocument;

class DomNode : public Observable<SharedPtr<EventArgs>>, public virtual IDomNode {
public:
    // A new detached element; empty on allocation failure or a null name.
    static SharedPtr<IDomNode> Create(const char* name);

    explicit DomNode(const char* name);
    ~DomNode() override;
    DomNode(const DomNode&) = delete;
    DomNode& operator=(const DomNode&) = delete;

    // Clears the validity word under the node's lock; nothing else is released.
    void Dispose() override;

    DomNodeSequence GetAttributes() override;
    DomNodeSequence GetChildren() override;
    SharedPtr<String> GetValue() override;
    SharedPtr<String> SetValue(const SharedPtr<String>& value) override;
    SharedPtr<IDomDocument> GetDocument() override;
    bool IsAttribute() override;
    SharedPtr<String> GetName() override;
    SharedPtr<IDomNode> GetParent() override;
    bool AddAttribute(const char* name, const SharedPtr<String>& value) override;
    bool AppendAttribute(const SharedPtr<IDomNode>& attribute) override;
    bool AppendChild(const SharedPtr<IDomNode>& child) override;
    SharedPtr<IDomNode> GetAttribute(const char* name) override;
    SharedPtr<DomNodeList> GetChildrenByName(const char* name) override;
    SharedPtr<IDomNode> GetChild(const char* name) override;
    SharedPtr<DomNodeList> SelectNodes(const char* query) override;
    SharedPtr<IDomNode> SelectSingleNode(const char* query) override;
    bool InsertChild(const SharedPtr<IDomNode>& child, int index) override;
    void Print() override;
    bool ReplaceChild(const SharedPtr<IDomNode>& oldChild, const SharedPtr<IDomNode>& newChild) override;
    SharedPtr<String> ToXmlString() override;
    void WriteXml(const SharedPtr<String>& output) override;
    void Remove() override;
    RawPtr Clone(bool deep) override;
    RawPtr Clone() const override;

    // Makes this node's libxml2 node and links it under xmlParent at index
    // (-1 last, see the .cpp); no linking without a parent.
    virtual void CreateXmlNode(_xmlNode* xmlParent, int index);
    // Debug print of the subtree at a level; takes no lock.
    virtual void PrintIndented(int level, bool unused);
    // Appends the subtree's text form at a level, with a closing line feed when asked.
    virtual void WriteXmlIndented(const SharedPtr<String>& output, int level, bool lineFeed);
    // Copies the value into the libxml2 node and takes its last text child as the text mirror.
    virtual void SyncContent();

    // Records the parent (whose lock the caller holds) and, when the parent is
    // in a document, brings this subtree into it.
    bool Attach(const SharedPtr<DomNode>& parent, int index);
    // Brings a parentless subtree into a document.
    bool SetDocument(const SharedPtr<IDomDocument>& document);
    // Takes the node out of its tree: libxml2 node freed, document references
    // cleared, entry removed from the parent.
    void DetachFromParent() ZIDUD_REQUIRES(this);
    // Drops the document and the libxml2 pointers of this subtree.
    void ClearDocument() ZIDUD_REQUIRES(this);
    // Cuts a whole tree loose from its document before the libxml2 document is
    // freed; locks nothing and frees nothing.
    static void DetachRecursive(const SharedPtr<DomNode>& node);
    // Notifies this node's subscribers of a value set at source, then climbs to the parent.
    void RaiseNodeEvent(const SharedPtr<DomNode>& source);

private:
    friend class DomDocument;

    bool Append(const SharedPtr<IDomNode>& node, bool asAttribute);
    // A vector: a parse fills each list once, at its final size, with one
    // allocation instead of one per node.
    using NodeList = std::vector<SharedPtr<DomNode>>;
    static DomNodeSequence Published(const NodeList& nodes);
    SharedPtr<IDomNode> FindByName(const NodeList& nodes, const char* name);
    RawPtr CloneLocked(bool deep) const ZIDUD_REQUIRES(this);
    bool CanAdopt(DomNode& node, bool asAttribute);
    void CutLoose();
    SharedPtr<IDomNode> Self();

    std::string name_;
    std::string value_;
    bool attribute_ = false;
    _xmlNode* textMirror_ = nullptr;
    _xmlNode* xmlNode_ = nullptr;
    // Kept as the implementation type so that walking a tree needs no casts.
    NodeList children_;
    NodeList attributes_;
    WeakPtr<IDomDocument> document_;
    WeakPtr<DomNode> parent_;
};

}  // namespace ORK710_NS
