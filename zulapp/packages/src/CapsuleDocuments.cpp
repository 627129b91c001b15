#include "CapsuleDocuments.hpp"

#include "CapsulePaths.hpp"
#include "DomDocument.hpp"
#include "EnvironmentRecords.hpp"
#include "ExternalInterfaceData.hpp"

namespace ORK710_NS {

namespace capsule_documents {
namespace {

using Records::AddAttribute;
using Records::NewElement;
using Records::TextOf;

bool AppendText(const SharedPtr<IDomNode>& parent, const char* name, const std::string& text) {
    const SharedPtr<IDomNode> child = NewElement(name, &text);
    return child && parent->AppendChild(child);
}

SharedPtr<IDomNode> AppendElement(const SharedPtr<IDomNode>& parent, const char* name) {
    const SharedPtr<IDomNode> child = NewElement(name);
    return child && parent->AppendChild(child) ? child : SharedPtr<IDomNode>();
}

// The texts of every node the query finds below root, in document order;
// false when one of them is empty.
bool Texts(const SharedPtr<IDomNode>& root, const char* query, std::vector<std::string>& out) {
    out.clear();
    const SharedPtr<DomNodeList> nodes = root->SelectNodes(query);
    for (int i = 0; nodes && i < nodes->Count(); ++i) {
        out.push_back(TextOf(nodes->ItemAt(i)));
        if (out.back().empty()) return false;
    }
    return true;
}

// The text of the first node the query finds; false when none or empty.
bool FirstText(const SharedPtr<IDomNode>& root, const char* query, std::string& out) {
    const SharedPtr<IDomNode> node = root->SelectSingleNode(query);
    out = TextOf(node);
    return node && !out.empty();
}

}  // namespace
}  // namespace capsule_documents

std::string DescriptionFileText(const CapsuleDescription& description) {
    using namespace capsule_documents;
    const SharedPtr<IDomNode> root = NewElement("orvalenManifest");
    const SharedPtr<IDomNode> models = root ? AppendElement(root, "compatibleModels") : SharedPtr<IDomNode>();
    bool ok = static_cast<bool>(models);
    for (const std::string& model : description.models) ok = ok && AppendText(models, "modelName", model);
    for (const std::string& gel : description.gels) ok = ok && AppendText(models, "gelName", gel);
    const SharedPtr<IDomNode> package = ok ? AppendElement(root, "packageDescription") : SharedPtr<IDomNode>();
    const SharedPtr<IDomNode> content = package ? AppendElement(package, "content") : SharedPtr<IDomNode>();
    ok = content && AppendText(content, "type", description.type) &&
         AppendText(content, "version", description.version.ToString());
    const SharedPtr<IDomNode> items = ok ? AppendElement(root, "packageContent") : SharedPtr<IDomNode>();
    ok = static_cast<bool>(items);
    for (const CapsuleItem& item : description.items) {
        const SharedPtr<IDomNode> element = ok ? AppendElement(items, "item") : SharedPtr<IDomNode>();
        ok = element && AddAttribute(element, "destination", item.destination) &&
             AddAttribute(element, "name", item.name);
    }
    SharedPtr<BytesBuffer> text;
    if (!ok || !ExternalInterfaceData::Serialise(root, text)) return std::string();
    return std::string(reinterpret_cast<const char*>(text->UnderlyingBuffer()), static_cast<size_t>(text->Count()));
}

bool ParseDescriptionFile(const std::string& text, CapsuleDescription& out) {
    return ParseDescriptionFile(MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size())), out);
}

bool ParseDescriptionFile(const SharedPtr<BytesBuffer>& text, CapsuleDescription& out) {
    using namespace capsule_documents;
    const SharedPtr<IDomDocument> document = text ? DomDocument::CreateFromBuffer(text) : SharedPtr<IDomDocument>();
    const SharedPtr<IDomNode> root = document ? document->GetRoot() : SharedPtr<IDomNode>();
    if (!root) return false;
    // Filled in place: a version is taken by FromString, which keeps every
    // field, where an assignment would drop one whose major is 0.
    std::string version;
    out.items.clear();
    out.firmware = nullptr;
    // The type names the description file and the download's entries: one
    // plain file name, as the upload's prepare demands of it.
    if (!FirstText(root, "packageDescription/content/type", out.type) || !IsPlainFileName(out.type) ||
        !FirstText(root, "packageDescription/content/version", version) || !out.version.FromString(version)) {
        return false;
    }
    if (!Texts(root, "compatibleModels/modelName", out.models) ||
        !Texts(root, "compatibleModels/gelName", out.gels)) {
        return false;
    }
    const SharedPtr<DomNodeList> items = root->SelectNodes("packageContent/item");
    if (!items || items->Count() <= 0) return false;
    for (int i = 0; i < items->Count(); ++i) {
        CapsuleItem item;
        const SharedPtr<IDomNode>& element = items->ItemAt(i);
        // Destinations become paths under an application folder when the
        // capsule is downloaded or copied: they must stay below it.
        if (!Records::Attribute(element, "destination", item.destination) ||
            !Records::Attribute(element, "name", item.name) || item.name.empty() ||
            !IsSafeDestination(item.destination)) {
            return false;
        }
        out.items.push_back(std::move(item));
    }
    return true;
}

}  // namespace ORK710_NS
