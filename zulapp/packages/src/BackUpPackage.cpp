/*
 * Small helpers around a back-up package's manifest: they make its root, name value entries and
 * copy the environment document's content into an element. Another one takes an ended work item
 * out of its slot and queues it for finalization. They keep no state of their own between calls.
 */
#include "BackUpPackage.hpp"

#include <malloc.h>

#include "DomDocument.hpp"
#include "Environment.hpp"
#include "ExternalInterfaceData.hpp"
#include "IFinalizationQueue.hpp"
#include "JobPackageFormat.hpp"

namespace ORK710_NS {

namespace BackUpPackage {

const Schema& ManifestSchema() {
    return Schemas::Configuration();
}

// With glibc, malloc_trim(0) returns free heap pages to the system that the allocator would
// otherwise hold for reuse; elsewhere the call does nothing.
void GiveBackFreedMemory() {
#ifdef __GLIBC__
    (void)malloc_trim(0);
#endif
}

std::string ValueEntryName(const std::string& key) {
    return key + ".buf";
}

SharedPtr<IDomNode> NewManifestRoot(Supervisor& supervisor) {
    return JobPackage::NewManifestRoot(RootName, ManifestSchema(), JobPackage::ModelNameText(supervisor));
}

bool WriteEnvironmentContent(EnvironmentAccessorBase& environment, const SharedPtr<IDomNode>& element) {
    // The environment document is written once, as clients get it, and its
    // nodes are copied over: both forms stay one writer's.
    SharedPtr<BytesBuffer> text;
    if (!element || !ExternalInterfaceData::WriteEnvironmentXml(environment, text)) {
        return false;
    }
    const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(text);
    const SharedPtr<IDomNode> root = document ? document->GetRoot() : SharedPtr<IDomNode>();
    if (!root) {
        return false;
    }
    // From here on, a false return can leave element partly filled, since nodes already appended
    // are not taken back.
    for (const SharedPtr<IDomNode>& attribute : root->GetAttributes()) {
        const SharedPtr<IDomNode> copy = attribute ? attribute->Clone(false).ToSharedPtr<IDomNode>() : SharedPtr<IDomNode>();
        if (!copy || !element->AppendAttribute(copy)) {
            return false;
        }
    }
    for (const SharedPtr<IDomNode>& child : root->GetChildren()) {
        const SharedPtr<String> name = child ? child->GetName() : SharedPtr<String>();
        // The environment's own schema version child is left out, so element gets every other
        // child but not this one.
        if (name && name->ToString() == JobPackage::SchemaVersionName) {
            continue;
        }
        const SharedPtr<IDomNode> copy = child ? child->Clone(true).ToSharedPtr<IDomNode>() : SharedPtr<IDomNode>();
        if (!copy || !element->AppendChild(copy)) {
            return false;
        }
    }
    return true;
}

ThreadPoolWorkItemState::scope TakeEndedStep(SharedPtr<ConcreteThreadPoolWorkItem>& slot, PromiseBase& ended,
                                             bool ownerEnded, IFinalizationQueue& finalization) {
    // NotStarted also stands for "nothing taken": the slot is empty, another promise ended, or the
    // owner has already ended. The slot then stays as it was.
    if (!slot || static_cast<PromiseBase*>(slot.Get()) != &ended || ownerEnded) {
        return ThreadPoolWorkItemState::NotStarted;
    }
    // The local reference keeps the step alive once the slot is emptied, and its state is read
    // before the step is handed to the queue.
    const SharedPtr<ConcreteThreadPoolWorkItem> step = std::move(slot);
    slot = SharedPtr<ConcreteThreadPoolWorkItem>();
    const ThreadPoolWorkItemState::scope endedState = step->ReadState().state;
    (void)finalization.PushFinalization(step);
    return endedState;
}

}  // namespace BackUpPackage

}  // namespace ORK710_NS
