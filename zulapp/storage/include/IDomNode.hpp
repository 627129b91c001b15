// The XML node and document interfaces of the program's document model, and
// the arguments of the two events they raise.
#pragma once

#include <list>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Observable.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

using namespace VivedOzuzoveDezezazudNs;

class IDomNode;
class IDomDocument;

using DomNodeList = Collections::List<SharedPtr<IDomNode>>;
using DomNodeSequence = std::list<SharedPtr<IDomNode>>;

// One element or attribute of an XML tree.
class IDomNode : public virtual IObservable<SharedPtr<EventArgs>>, public virtual ICloneable, public virtual IDisposable {
public:
    ~IDomNode() override = default;

    virtual DomNodeSequence GetAttributes() = 0;
    virtual DomNodeSequence GetChildren() = 0;
    virtual SharedPtr<String> GetValue() = 0;
    // The given reference when taken, empty when refused; raises the node event either way.
    virtual SharedPtr<String> SetValue(const SharedPtr<String>& value) = 0;
    virtual SharedPtr<IDomDocument> GetDocument() = 0;
    virtual bool IsAttribute() = 0;
    virtual SharedPtr<String> GetName() = 0;
    virtual SharedPtr<IDomNode> GetParent() = 0;
    virtual bool AddAttribute(const char* name, const SharedPtr<String>& value) = 0;
    virtual bool AppendAttribute(const SharedPtr<IDomNode>& attribute) = 0;
    virtual bool AppendChild(const SharedPtr<IDomNode>& child) = 0;
    virtual SharedPtr<IDomNode> GetAttribute(const char* name) = 0;
    virtual SharedPtr<DomNodeList> GetChildrenByName(const char* name) = 0;
    virtual SharedPtr<IDomNode> GetChild(const char* name) = 0;
    virtual SharedPtr<DomNodeList> SelectNodes(const char* query) = 0;
    virtual SharedPtr<IDomNode> SelectSingleNode(const char* query) = 0;
    virtual bool InsertChild(const SharedPtr<IDomNode>& child, int index) = 0;
    virtual void Print() = 0;
    virtual bool ReplaceChild(const SharedPtr<IDomNode>& oldChild, const SharedPtr<IDomNode>& newChild) = 0;
    virtual SharedPtr<String> ToXmlString() = 0;
    virtual void WriteXml(const SharedPtr<String>& output) = 0;
    virtual void Remove() = 0;

    // A detached copy; children too when deep (attributes always).
    virtual RawPtr Clone(bool deep) = 0;
    // ICloneable's form: the deep copy.
    RawPtr Clone() const override = 0;
};

// The XML document: a DomNode tree mirrored into libxml2 for XPath.
class IDomDocument : public virtual IObservable<SharedPtr<EventArgs>>, public virtual IDisposable {
public:
    // Raised by the document when a node gained or lost children or attributes.
    class DomStructuralChangeEventArgs : public EventArgs {
    public:
        explicit DomStructuralChangeEventArgs(const SharedPtr<IDomNode>& changed);
        ~DomStructuralChangeEventArgs() override;
        // The node whose children or attributes changed; empty for the root itself.
        SharedPtr<IDomNode> node;
    };

    ~IDomDocument() override = default;

    virtual SharedPtr<IDomNode> GetRoot() = 0;
    virtual SharedPtr<DomNodeList> SelectNodes(const char* query, const SharedPtr<IDomNode>& context) = 0;
    virtual SharedPtr<IDomNode> SelectSingleNode(const char* query, const SharedPtr<IDomNode>& context) = 0;
    virtual void RaiseStructuralChange(const SharedPtr<IDomNode>& node) = 0;
    virtual void Print() = 0;
    virtual bool Load(const SharedPtr<BytesBuffer>& text) = 0;
    virtual bool ReplaceNode(const SharedPtr<IDomNode>& oldNode, const SharedPtr<IDomNode>& newNode) = 0;
    virtual SharedPtr<BytesBuffer> ToBuffer() = 0;
    virtual void RemoveRoot() = 0;
};

// Raised by a node whose value was set, at the node and at each ancestor;
// the event's name is the node's name.
class DomEventArgs : public EventArgs {
public:
    DomEventArgs(const std::string& name, const SharedPtr<IDomNode>& source);
    ~DomEventArgs() override;
    SharedPtr<IDomNode> node;
};

}  // namespace ORK710_NS

namespace VivedOzuzoveDezezazudNs::Collections {
// The node list is built once, in DomNode.cpp.
extern template class List<SharedPtr<ORK710_NS::IDomNode>>;
}  // namespace VivedOzuzoveDezezazudNs::Collections
