// DomDocument: the program's XML document, a DomNode tree kept in step with a
// libxml2 document that serves XPath queries. Parsing reads untrusted text:
// no network, no external entities or DTDs, libxml2's default size limits.
#pragma once

#include "DomNode.hpp"
#include "IDomNode.hpp"

struct _xmlDoc;
struct _xmlXPathContext;
struct _xmlXPathObject;
struct _xmlNode;

namespace ORK710_NS {

// Storage of the nodes one parse builds (DomDocument.cpp).
class NodeArena;

class DomDocument : public Observable<SharedPtr<EventArgs>>, public virtual IDomDocument {
public:
    // Once per process: initialises libxml2 and shuts out external resources;
    // logs "DOM initialization OK.". Later calls only report the first result.
    static bool Initialize();

    // The document parsed from the buffer's bytes; empty for an empty
    // reference, text that is not well-formed, or an allocation failure.
    static SharedPtr<IDomDocument> CreateFromBuffer(const SharedPtr<BytesBuffer>& text);
    // A new document around a parentless tree; empty for an empty or foreign root.
    static SharedPtr<IDomDocument> CreateWithRoot(const SharedPtr<IDomNode>& root);

    DomDocument() noexcept;
    ~DomDocument() override;
    DomDocument(const DomDocument&) = delete;
    DomDocument& operator=(const DomDocument&) = delete;

    // Adds or removes the observer here and at the current root; reports false.
    bool Subscribe(const WeakPtr<IObserver<SharedPtr<EventArgs>>>& observer) override;
    bool Unsubscribe(const WeakPtr<IObserver<SharedPtr<EventArgs>>>& observer) override;
    // Releases the libxml2 resources and the tree; the document is then no longer instanced.
    void Dispose() override;

    SharedPtr<IDomNode> GetRoot() override;
    SharedPtr<DomNodeList> SelectNodes(const char* query, const SharedPtr<IDomNode>& context) override;
    SharedPtr<IDomNode> SelectSingleNode(const char* query, const SharedPtr<IDomNode>& context) override;
    void RaiseStructuralChange(const SharedPtr<IDomNode>& node) override;
    void Print() override;
    bool Load(const SharedPtr<BytesBuffer>& text) override;
    bool ReplaceNode(const SharedPtr<IDomNode>& oldNode, const SharedPtr<IDomNode>& newNode) override;
    SharedPtr<BytesBuffer> ToBuffer() override;
    void RemoveRoot() override;

private:
    // Evaluates a query at the context node; a node set with at least one node, or null.
    _xmlXPathObject* Evaluate(const char* query, const SharedPtr<IDomNode>& context);
    bool Parse(const SharedPtr<BytesBuffer>& text);
    bool BuildTree();
    void BuildChildren(_xmlNode* xmlNode, const SharedPtr<DomNode>& node, const WeakPtr<IDomDocument>& self,
                       NodeArena& arena);
    SharedPtr<DomNode> BuildNode(_xmlNode* xmlNode, const SharedPtr<DomNode>& parent, bool isAttribute,
                                 const WeakPtr<IDomDocument>& self, NodeArena& arena);
    void Release();
    SharedPtr<IDomDocument> Self();

    SharedPtr<DomNode> root_;
    _xmlDoc* xmlDocument_ = nullptr;
    _xmlXPathContext* xpathContext_ = nullptr;
};

}  // namespace ORK710_NS
