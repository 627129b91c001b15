// The XML document: parsing from memory into a DomNode tree mirrored by
// libxml2, XPath queries mapped back to the nodes, the text form and the
// structural-change event.
#include "DomDocument.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

namespace dom_document {
namespace {

constexpr const char* Module = "zulapp/storage/DomDocument";
constexpr const char* Declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Marks the parser contexts of our own parses, whose text comes from
// clients: they may load nothing from outside.
char ourParseMarker;
xmlExternalEntityLoader previousLoader = nullptr;

xmlParserInputPtr LoadExternalEntity(const char* url, const char* id, xmlParserCtxtPtr context) {
    if (context != nullptr && context->_private == &ourParseMarker) {
        return nullptr;
    }
    return previousLoader != nullptr ? previousLoader(url, id, context) : nullptr;
}

// XPath errors give empty results without a message.
void IgnoreXPathError(void* /*userData*/, xmlErrorPtr /*error*/) {}

bool SameObject(const void* a, const void* b) {
    return a != nullptr && a == b;
}

// The node behind a libxml2 result, for elements and attributes that mirror one.
DomNode* NodeOf(xmlNodePtr node) {
    if (node == nullptr || (node->type != XML_ELEMENT_NODE && node->type != XML_ATTRIBUTE_NODE)) {
        return nullptr;
    }
    return static_cast<DomNode*>(node->_private);
}

}  // namespace
}  // namespace dom_document

// The nodes of one parse lie one after another in blocks of this arena
// instead of one heap allocation each. A node's memory goes back to the
// arena with the node (its block's deallocator), and the arena hands its
// blocks back once its last node is gone, so a node kept after its document
// keeps its blocks. Blocks of ended arenas are kept for the next parse, up to
// a bound: a parse then writes into memory already mapped instead of faulting
// in fresh pages for every node, and the heap is not trimmed and regrown for
// every document.
class NodeArena final : public IBlockDeallocator {
public:
    static constexpr std::size_t BlockSize = 256 * 1024;

    // Held by its builder until Finish.
    NodeArena() noexcept = default;
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

    // A shared node placed in the arena (builder thread only); empty when no
    // block can be had.
    SharedPtr<DomNode> MakeNode(const char* name) noexcept {
        using Layout = SharedLayout<DomNode>;
        static_assert(Layout::AllocationSize <= BlockSize && Layout::Alignment == 16);
        if (static_cast<std::size_t>(end_ - next_) < Layout::AllocationSize && !NextBlock()) {
            return SharedPtr<DomNode>();
        }
        char* base = next_;
        next_ += Layout::AllocationSize;
        live_.fetch_add(1, std::memory_order_relaxed);
        // The block set-up of MakeShared, with this arena as the deallocator.
        std::memset(base + Layout::BlockOffsetInAllocation, 0, ReferenceCounter::ObjectOffset);
        DomNode* node = ::new (static_cast<void*>(base + Layout::ObjectOffsetInAllocation)) DomNode(name);
        if (!node->IsInstanced()) {
            node->~DomNode();
            Release();
            return SharedPtr<DomNode>();
        }
        auto* block = ::new (static_cast<void*>(base + Layout::BlockOffsetInAllocation)) ReferenceCounter;
        block->marker = ReferenceCounter::BlockMarker;
        block->offsetInAllocation = Layout::BlockOffsetInAllocation;
        block->deallocator = this;
        block->lifetime = Lifetime<DomNode, void>::Instance();
        block->strongCount.store(0, std::memory_order_relaxed);
        block->weakCount.store(0, std::memory_order_relaxed);
        return SharedPtr<DomNode>::FromObject(node);
    }

    // The builder lets go; the arena ends with its last node.
    void Finish() noexcept { Release(); }

    void Deallocate(void* /*allocationStart*/) override { Release(); }

private:
    ~NodeArena() override {
        for (void* block : blocks_) {
            BlockSource()->Deallocate(block);
        }
    }

    void Release() noexcept {
        if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    bool NextBlock() noexcept {
        void* block = BlockSource()->Allocate();
        if (block == nullptr) {
            return false;
        }
        blocks_.push_back(block);
        next_ = static_cast<char*>(block);
        end_ = next_ + BlockSize;
        return true;
    }

    // Blocks of ended arenas, kept for the next parse up to the source's bound.
    static VivedOzuzoveDezezazudNs::RecyclingBlockSource* BlockSource() noexcept {
        return VivedOzuzoveDezezazudNs::RecyclingBlockSource::Instance<BlockSize, 16>();
    }

    std::vector<void*> blocks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    // Nodes placed and not yet freed, plus one for the builder.
    std::atomic<std::size_t> live_{1};
};

bool DomDocument::Initialize() {
    static const bool initialized = [] {
        xmlInitParser();
        xmlKeepBlanksDefault(0);
        dom_document::previousLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(dom_document::LoadExternalEntity);
        LogPrint("DOM initialization OK.");
        return true;
    }();
    return initialized;
}

DomDocument::DomDocument() noexcept = default;

DomDocument::~DomDocument() {
    if (IsInstanced()) {
        SafeObjectLock lock(*this);
        Release();
    }
}

SharedPtr<IDomDocument> DomDocument::Self() {
    return SharedPtr<IDomDocument>::FromObject(this);
}

void DomDocument::Release() {
    if (xpathContext_ != nullptr) {
        xmlXPathFreeContext(xpathContext_);
        xpathContext_ = nullptr;
    }
    if (xmlDocument_ != nullptr) {
        DomNode::DetachRecursive(root_);
        xmlFreeDoc(xmlDocument_);
        xmlDocument_ = nullptr;
    }
    root_.Reset();
    instanced_ = 0;
}

void DomDocument::Dispose() {
    SafeObjectLock lock(*this);
    if (IsInstanced()) {
        Release();
    }
}

// ---- creation ----

SharedPtr<IDomDocument> DomDocument::CreateFromBuffer(const SharedPtr<BytesBuffer>& text) {
    if (!text) {
        return SharedPtr<IDomDocument>();
    }
    Initialize();
    SharedPtr<DomDocument> document = MakeShared<DomDocument>();
    if (!document) {
        return SharedPtr<IDomDocument>();
    }
    SafeObjectLock lock(*document);
    if (!document->Parse(text) || !document->BuildTree()) {
        return SharedPtr<IDomDocument>();
    }
    return SharedPtr<IDomDocument>(document);
}

SharedPtr<IDomDocument> DomDocument::CreateWithRoot(const SharedPtr<IDomNode>& root) {
    SharedPtr<DomNode> node = root.DynamicCast<DomNode>();
    // A node of another document, or one under a parent, would be mirrored twice.
    if (!node || node->GetDocument() || node->GetParent()) {
        return SharedPtr<IDomDocument>();
    }
    Initialize();
    SharedPtr<DomDocument> document = MakeShared<DomDocument>();
    if (!document) {
        return SharedPtr<IDomDocument>();
    }
    SafeObjectLock lock(*document);
    document->xmlDocument_ = xmlNewDoc(nullptr);
    if (document->xmlDocument_ == nullptr) {
        return SharedPtr<IDomDocument>();
    }
    document->root_ = node;
    node->SetDocument(document->Self());
    if (node->xmlNode_ != nullptr) {
        xmlDocSetRootElement(document->xmlDocument_, node->xmlNode_);
    }
    document->xpathContext_ = xmlXPathNewContext(document->xmlDocument_);
    if (document->xpathContext_ != nullptr) {
        document->xpathContext_->error = dom_document::IgnoreXPathError;
    }
    return SharedPtr<IDomDocument>(document);
}

namespace dom_document {
namespace {

// Whether the document's own DTD declares general or parameter entities.
// None of the system's documents uses them; a client's entity could only
// hide content or name a file, so such a document is refused whole.
bool DeclaresEntities(xmlDocPtr document) {
    const xmlDtdPtr dtd = document->intSubset;
    return dtd != nullptr &&
           (xmlHashSize(static_cast<xmlHashTablePtr>(dtd->entities)) > 0 ||
            xmlHashSize(static_cast<xmlHashTablePtr>(dtd->pentities)) > 0);
}

}  // namespace
}  // namespace dom_document

// Parses with libxml2's default limits (no huge documents), no network and
// no external entities or DTDs; a document declaring entities is refused.
bool DomDocument::Parse(const SharedPtr<BytesBuffer>& text) {
    const int32_t length = text->GetLength();
    const uint8_t* bytes = text->GetBuffer();
    if (length <= 0 || bytes == nullptr) {
        return false;
    }
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (context == nullptr) {
        return false;
    }
    context->_private = &dom_document::ourParseMarker;
    xmlDocument_ = xmlCtxtReadMemory(context, reinterpret_cast<const char*>(bytes), length, nullptr, nullptr,
                                     XML_PARSE_NONET);
    xmlFreeParserCtxt(context);
    if (xmlDocument_ != nullptr && dom_document::DeclaresEntities(xmlDocument_)) {
        xmlFreeDoc(xmlDocument_);
        xmlDocument_ = nullptr;
    }
    return xmlDocument_ != nullptr;
}

bool DomDocument::BuildTree() {
    xpathContext_ = xmlXPathNewContext(xmlDocument_);
    xmlNodePtr element = xmlDocGetRootElement(xmlDocument_);
    if (xpathContext_ == nullptr || element == nullptr) {
        return false;
    }
    xpathContext_->error = dom_document::IgnoreXPathError;
    const WeakPtr<IDomDocument> self(Self());
    auto* arena = new (std::nothrow) NodeArena;
    if (arena == nullptr) {
        RaiseConditionViolation("node != NULL", dom_document::Module, __LINE__);
    }
    root_ = BuildNode(element, SharedPtr<DomNode>(), false, self, *arena);
    arena->Finish();
    return true;
}

SharedPtr<DomNode> DomDocument::BuildNode(_xmlNode* xmlNode, const SharedPtr<DomNode>& parent, bool isAttribute,
                                          const WeakPtr<IDomDocument>& self, NodeArena& arena) {
    SharedPtr<DomNode> node = arena.MakeNode(reinterpret_cast<const char*>(xmlNode->name));
    if (!node) {
        RaiseConditionViolation("node != NULL", dom_document::Module, __LINE__);
    }
    node->xmlNode_ = xmlNode;
    xmlNode->_private = node.Get();
    node->document_ = self;
    node->parent_ = parent;
    node->attribute_ = isAttribute;
    BuildChildren(xmlNode, node, self, arena);
    return node;
}

void DomDocument::BuildChildren(_xmlNode* xmlNode, const SharedPtr<DomNode>& node, const WeakPtr<IDomDocument>& self,
                                NodeArena& arena) {
    // Each list is sized once: one allocation per list, not per node.
    std::size_t elements = 0;
    for (xmlNodePtr child = xmlNode->children; child != nullptr; child = child->next) {
        elements += child->type == XML_ELEMENT_NODE ? 1 : 0;
    }
    node->children_.reserve(elements);
    for (xmlNodePtr child = xmlNode->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            node->children_.push_back(BuildNode(child, node, false, self, arena));
        } else if (child->type == XML_TEXT_NODE) {
            node->value_ = child->content != nullptr ? reinterpret_cast<const char*>(child->content) : "";
            node->textMirror_ = child;
        }
    }
    // Only elements have properties (an attribute's struct has no such field).
    if (xmlNode->type != XML_ELEMENT_NODE) {
        return;
    }
    std::size_t properties = 0;
    for (xmlAttrPtr property = xmlNode->properties; property != nullptr; property = property->next) {
        ++properties;
    }
    node->attributes_.reserve(properties);
    for (xmlAttrPtr property = xmlNode->properties; property != nullptr; property = property->next) {
        node->attributes_.push_back(BuildNode(reinterpret_cast<xmlNodePtr>(property), node, true, self, arena));
    }
}

// ---- observers ----

bool DomDocument::Subscribe(const WeakPtr<IObserver<SharedPtr<EventArgs>>>& observer) {
    Observable::Subscribe(observer);
    SharedPtr<IDomNode> root = GetRoot();
    if (root) {
        root->Subscribe(observer);
    }
    return false;
}

bool DomDocument::Unsubscribe(const WeakPtr<IObserver<SharedPtr<EventArgs>>>& observer) {
    Observable::Unsubscribe(observer);
    SharedPtr<IDomNode> root = GetRoot();
    if (root) {
        root->Unsubscribe(observer);
    }
    return false;
}

void DomDocument::RaiseStructuralChange(const SharedPtr<IDomNode>& node) {
    SharedPtr<EventArgs> args = MakeShared<DomStructuralChangeEventArgs>(node);
    if (args) {
        Raise(args);
    }
}

// ---- reading ----

SharedPtr<IDomNode> DomDocument::GetRoot() {
    SafeObjectLock lock(*this);
    return IsInstanced() ? SharedPtr<IDomNode>(root_) : SharedPtr<IDomNode>();
}

xmlXPathObjectPtr DomDocument::Evaluate(const char* query, const SharedPtr<IDomNode>& context) {
    if (query == nullptr || !IsInstanced() || xpathContext_ == nullptr) {
        return nullptr;
    }
    xmlNodePtr contextNode = nullptr;
    if (context) {
        DomNode* node = dynamic_cast<DomNode*>(context.Get());
        if (node == nullptr) {
            return nullptr;
        }
        {
            SafeObjectLock nodeLock(*node);
            contextNode = node->xmlNode_;
        }
        // A node of another document (or of none) selects nothing here.
        if (contextNode == nullptr || contextNode->doc != xmlDocument_) {
            return nullptr;
        }
    }
    xpathContext_->node = contextNode;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(query), xpathContext_);
    xpathContext_->node = nullptr;
    if (result == nullptr) {
        return nullptr;
    }
    if (result->type != XPATH_NODESET || result->nodesetval == nullptr || result->nodesetval->nodeNr <= 0) {
        xmlXPathFreeObject(result);
        return nullptr;
    }
    return result;
}

SharedPtr<DomNodeList> DomDocument::SelectNodes(const char* query, const SharedPtr<IDomNode>& context) {
    SafeObjectLock lock(*this);
    xmlXPathObjectPtr result = Evaluate(query, context);
    if (result == nullptr) {
        return SharedPtr<DomNodeList>();
    }
    SharedPtr<DomNodeList> list = MakeShared<DomNodeList>();
    if (list) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            DomNode* node = dom_document::NodeOf(result->nodesetval->nodeTab[i]);
            SharedPtr<IDomNode> reference = SharedPtr<IDomNode>::FromObject(node);
            if (reference) {
                list->Add(reference);
            }
        }
        if (list->Count() <= 0) {
            list.Reset();
        }
    }
    xmlXPathFreeObject(result);
    return list;
}

SharedPtr<IDomNode> DomDocument::SelectSingleNode(const char* query, const SharedPtr<IDomNode>& context) {
    SafeObjectLock lock(*this);
    xmlXPathObjectPtr result = Evaluate(query, context);
    if (result == nullptr) {
        return SharedPtr<IDomNode>();
    }
    SharedPtr<IDomNode> node = SharedPtr<IDomNode>::FromObject(dom_document::NodeOf(result->nodesetval->nodeTab[0]));
    xmlXPathFreeObject(result);
    return node;
}

void DomDocument::Print() {
    SharedPtr<IDomNode> root = GetRoot();
    if (root) {
        root->Print();
    }
}

SharedPtr<BytesBuffer> DomDocument::ToBuffer() {
    SafeObjectLock lock(*this);
    if (!IsInstanced() || !root_) {
        return SharedPtr<BytesBuffer>();
    }
    SharedPtr<String> text = MakeShared<String>();
    if (!text || !text->Append(dom_document::Declaration)) {
        return SharedPtr<BytesBuffer>();
    }
    root_->WriteXml(text);
    return MakeShared<BytesBuffer>(text->GetBuffer(), text->Length());
}

// ---- changing ----

bool DomDocument::Load(const SharedPtr<BytesBuffer>& text) {
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return false;
    }
    if (xpathContext_ != nullptr) {
        xmlXPathFreeContext(xpathContext_);
        xpathContext_ = nullptr;
    }
    if (xmlDocument_ != nullptr) {
        DomNode::DetachRecursive(root_);
        xmlFreeDoc(xmlDocument_);
        xmlDocument_ = nullptr;
    }
    root_.Reset();
    if (!text || !Parse(text)) {
        return false;
    }
    if (!BuildTree()) {
        // Back to the empty state: nothing half-built stays.
        DomNode::DetachRecursive(root_);
        root_.Reset();
        if (xpathContext_ != nullptr) {
            xmlXPathFreeContext(xpathContext_);
            xpathContext_ = nullptr;
        }
        xmlFreeDoc(xmlDocument_);
        xmlDocument_ = nullptr;
        return false;
    }
    return true;
}

void DomDocument::RemoveRoot() {
    SharedPtr<DomNode> root;
    {
        SafeObjectLock lock(*this);
        if (!IsInstanced()) {
            return;
        }
        root = root_;
        root_.Reset();
    }
    // With the root reference gone, the node's Remove takes the ordinary
    // path: its libxml2 node is freed and the structural change is raised.
    if (root) {
        root->Remove();
    }
}

bool DomDocument::ReplaceNode(const SharedPtr<IDomNode>& oldNode, const SharedPtr<IDomNode>& newNode) {
    SharedPtr<DomNode> previous = oldNode.DynamicCast<DomNode>();
    SharedPtr<DomNode> replacement = newNode.DynamicCast<DomNode>();
    if (!previous || !replacement) {
        return false;
    }
    SharedPtr<IDomDocument> owner = previous->GetDocument();
    if (!owner || !dom_document::SameObject(GetMostDerivedObject(owner.Get()), GetMostDerivedObject(this))) {
        return false;
    }
    if (replacement->GetDocument() || replacement->GetParent()) {
        return false;
    }
    bool result = false;
    {
        SafeObjectLock lock(*this);
        if (IsInstanced()) {
            SharedPtr<IDomNode> parent = previous->GetParent();
            if (parent) {
                result = parent->ReplaceChild(oldNode, newNode);
            } else if (previous == root_) {
                {
                    SafeObjectLock previousLock(*previous);
                    previous->DetachFromParent();
                }
                replacement->SetDocument(Self());
                root_ = replacement;
                if (replacement->xmlNode_ != nullptr && xmlDocument_ != nullptr) {
                    xmlDocSetRootElement(xmlDocument_, replacement->xmlNode_);
                }
                result = true;
            }
        }
    }
    RaiseStructuralChange(replacement->GetParent());
    return result;
}

}  // namespace ORK710_NS
