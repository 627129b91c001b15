// Parses the input as a client's XML document, walks the node tree, runs a
// few XPath queries, writes the text form and parses that again: it must
// read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <libxml/xmlerror.h>

#include "DomDocument.hpp"

using namespace ORK710_NS;

namespace {

void Quiet(void*, const char*, ...) {}

void Walk(const SharedPtr<IDomNode>& node, int depth) {
    if (!node || depth > 300) {
        return;
    }
    (void)node->GetName();
    (void)node->GetValue();
    for (const SharedPtr<IDomNode>& attribute : node->GetAttributes()) {
        (void)attribute->GetValue();
    }
    for (const SharedPtr<IDomNode>& child : node->GetChildren()) {
        Walk(child, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialized = [] {
        DomDocument::Initialize();
        xmlSetGenericErrorFunc(nullptr, Quiet);
        return true;
    }();
    (void)initialized;
    if (size > (1u << 20)) {
        return 0;
    }
    SharedPtr<BytesBuffer> bytes = MakeShared<BytesBuffer>(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    if (!bytes) {
        return 0;
    }
    SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(bytes);
    if (!document) {
        return 0;
    }
    SharedPtr<IDomNode> root = document->GetRoot();
    Walk(root, 0);
    for (const char* query : {"//*", "//@*", "/*/*[1]", "//namespace::*", "//text()"}) {
        (void)document->SelectNodes(query, SharedPtr<IDomNode>());
        (void)root->SelectSingleNode(query);
    }
    SharedPtr<BytesBuffer> text = document->ToBuffer();
    if (!text) {
        abort();
    }
    // Our own output parses, and writes the same text again.
    SharedPtr<IDomDocument> again = DomDocument::CreateFromBuffer(text);
    if (!again) {
        abort();
    }
    SharedPtr<BytesBuffer> second = again->ToBuffer();
    if (!second || second->GetLength() != text->GetLength() ||
        std::memcmp(second->GetBuffer(), text->GetBuffer(), static_cast<size_t>(text->GetLength())) != 0) {
        abort();
    }
    // Taking the tree apart must leave a consistent document.
    SharedPtr<IDomNode> first = root->GetChildren().empty() ? SharedPtr<IDomNode>() : root->GetChildren().front();
    if (first) {
        first->Remove();
        (void)document->SelectNodes("//*", SharedPtr<IDomNode>());
    }
    document->RemoveRoot();
    return 0;
}
