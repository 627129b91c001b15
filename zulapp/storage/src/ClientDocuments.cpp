// The documents that configuration clients send: the acquisition recipe and
// trigger inputs of the image methods, and the options of a job and of the
// environment.
#include "DomDocument.hpp"
#include "ExternalInterfaceData.hpp"

namespace ORK710_NS {

namespace client_documents {
namespace {

enum class Root { Any, SchemaName };

// The root of a document of schema, or the code that refuses it. The parser
// refuses documents that declare entities. Documents whose root element
// names their kind are refused under any other root, so that a document of
// one kind is never read as another.
int32_t OpenDocument(const SharedPtr<BytesBuffer>& text, const Schema& schema, Root rootCheck,
                     SharedPtr<IDomNode>& root) {
    const SharedPtr<IDomDocument> document = text ? DomDocument::CreateFromBuffer(text) : SharedPtr<IDomDocument>();
    root = document ? document->GetRoot() : SharedPtr<IDomNode>();
    if (!root) {
        return Schema::Unreadable;
    }
    if (rootCheck == Root::SchemaName) {
        const SharedPtr<VivedOzuzoveDezezazudNs::String> name = root->GetName();
        if (!name || name->ToString() != schema.name) {
            return Schema::Unreadable;
        }
    }
    return CheckSchemaVersion(schema, root);
}

}  // namespace
}  // namespace client_documents

int32_t ReadAcquisitionRecipe(const SharedPtr<BytesBuffer>& text, AcquisitionRecipe& recipe) {
    SharedPtr<IDomNode> root;
    const int32_t opened = client_documents::OpenDocument(text, Schemas::APriori(), client_documents::Root::Any, root);
    if (opened != Schema::Accepted) {
        return opened;
    }
    const std::vector<SharedPtr<IDomNode>> element = Records::Children(root, "acquisitionRecipe");
    if (element.empty() || !ExternalInterfaceData::ReadAcquisitionRecipe(element.front(), recipe)) {
        return Schema::Unreadable;
    }
    return Schema::Accepted;
}

int32_t ReadTriggerInputs(const SharedPtr<BytesBuffer>& text, std::vector<JobInput>& inputs) {
    SharedPtr<IDomNode> root;
    const int32_t opened = client_documents::OpenDocument(text, Schemas::Trigger(), client_documents::Root::Any, root);
    if (opened != Schema::Accepted) {
        return opened;
    }
    std::vector<JobInput> read;
    for (const SharedPtr<IDomNode>& entry : Records::Children(root, "inputinstance")) {
        JobInput input;
        if (!Records::FromXml(entry, input)) {
            return Schema::Unreadable;
        }
        read.push_back(std::move(input));
    }
    inputs = std::move(read);
    return Schema::Accepted;
}

int32_t ReadJobOptionsDocument(const SharedPtr<BytesBuffer>& text, DefaultJobOptions& options,
                               const DefaultJobOptions& defaults) {
    SharedPtr<IDomNode> root;
    const int32_t opened =
        client_documents::OpenDocument(text, Schemas::Job(), client_documents::Root::SchemaName, root);
    if (opened != Schema::Accepted) {
        return opened;
    }
    DefaultJobOptions read;
    if (!Records::FromXml(root, read, &defaults)) {
        return Schema::Unreadable;
    }
    options = std::move(read);
    return Schema::Accepted;
}

int32_t ReadEnvironmentOptionsDocument(const SharedPtr<BytesBuffer>& text, const Supervisor& supervisor,
                                       ExternalInterfaceData::EnvironmentOptions& options,
                                       const ExternalInterfaceData::EnvironmentOptions* defaults) {
    SharedPtr<IDomNode> root;
    const int32_t opened =
        client_documents::OpenDocument(text, Schemas::Environment(), client_documents::Root::SchemaName, root);
    if (opened != Schema::Accepted) {
        return opened;
    }
    return ReadEnvironmentOptionsXml(root, supervisor, options, defaults) ? Schema::Accepted : Schema::Unreadable;
}

}  // namespace ORK710_NS
