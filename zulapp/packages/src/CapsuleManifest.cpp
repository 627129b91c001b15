/*
 * Converts a capsule's item list to and from an XML manifest, in which each item is an element
 * carrying its name and destination as attributes. Both directions keep the order of the items.
 */
#include "CapsuleManifest.hpp"

#include "DomDocument.hpp"
#include "EnvironmentRecords.hpp"
#include "ExternalInterfaceData.hpp"

namespace ORK710_NS {

bool ReadCapsuleManifest(const SharedPtr<BytesBuffer>& text, std::vector<CapsuleItem>& items) {
    const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(text);
    const SharedPtr<IDomNode> root = document ? document->GetRoot() : SharedPtr<IDomNode>();
    if (!root) {
        return false;
    }
    // Cleared only once the text has parsed, so a document without a root leaves the caller's list
    // alone. A bad item further on returns false with the earlier items already in the list.
    items.clear();
    for (const SharedPtr<IDomNode>& node : Records::Children(root, "item")) {
        CapsuleItem item;
        if (!Records::Attribute(node, "name", item.name) || !Records::Attribute(node, "destination", item.destination) ||
            item.name.empty() || item.destination.empty()) {
            return false;
        }
        items.push_back(std::move(item));
    }
    return true;
}

SharedPtr<BytesBuffer> CapsuleManifestText(const std::vector<CapsuleItem>& items) {
    const SharedPtr<IDomNode> root = Records::NewElement("manifest");
    bool ok = static_cast<bool>(root);
    for (const CapsuleItem& item : items) {
        // After a failure no further nodes are made and the result is null; an empty list still
        // gives a manifest, with no items.
        const SharedPtr<IDomNode> node = ok ? Records::NewElement("item") : SharedPtr<IDomNode>();
        ok = node && Records::AddAttribute(node, "name", item.name) &&
             Records::AddAttribute(node, "destination", item.destination) && root->AppendChild(node);
    }
    SharedPtr<BytesBuffer> text;
    if (!ok || !ExternalInterfaceData::Serialise(root, text)) {
        return SharedPtr<BytesBuffer>();
    }
    return text;
}

}  // namespace ORK710_NS
