// The key/value methods of the configuration interface: one staged
// modification of the store, independent of the configuration session but
// sharing its hold on the JobStorage, and the two views of the store (the
// client's, through its open modification, and the committed one).
#include "ConfigurationInterface.hpp"

#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

namespace configuration_key_value_methods {
namespace {

using VivedOzuzoveDezezazudNs::BytesBuffer;

// The key's current value in view into result, copied under the view's
// lock: 1 when absent, 2 when it cannot be read (no view, the store closed).
void ReadValue(KeyValueAccessorBase* view, const std::string& key, ConfigurationInterface::BinaryResult& result) {
    result = {};
    // A key no client may name is absent, without asking the store.
    if (!KeyValueAccessorBase::IsValidKey(key)) {
        return;
    }
    SharedPtr<BytesBuffer> value;
    const KeyValueAccessorBase::ValueCopy copied =
        view != nullptr ? view->CopyValue(key, value) : KeyValueAccessorBase::ValueCopy::Unreadable;
    if (copied == KeyValueAccessorBase::ValueCopy::Absent) {
        return;
    }
    if (copied != KeyValueAccessorBase::ValueCopy::Copied || !value) {
        result.returnType = HierarchicalConfigurator::Refused;
        return;
    }
    if (value->Count() > 0) {
        result.rawData.assign(reinterpret_cast<const char*>(value->UnderlyingBuffer()),
                              static_cast<size_t>(value->Count()));
    }
    result.returnType = HierarchicalConfigurator::Done;
}

void ListEntries(KeyValueAccessorBase* view, ConfigurationInterface::KeyListResult& result) {
    result = {};
    if (view == nullptr || !view->CopyKeys(result.keys)) {
        result.keys.clear();
        result.returnType = HierarchicalConfigurator::Refused;
        return;
    }
    result.returnType = HierarchicalConfigurator::Done;
}

// The open modification into modification: 0, or 1 when none is open, 2
// when the flag is set without one.
int32_t OpenModification(ConfigurationInterface& client, SharedPtr<KeyValueUpdate>& modification)
    ZIDUD_REQUIRES(client) {
    if ((client.SessionFlags() & HierarchicalConfigurator::KeyValueOpen) == 0) {
        return HierarchicalConfigurator::NoSession;
    }
    modification = client.KeyValueModification();
    return modification ? HierarchicalConfigurator::Done : HierarchicalConfigurator::Refused;
}

// The store's committed view; empty when the store is closed.
SharedPtr<KeyValue> CommittedView(const SharedPtr<Supervisor>& supervisor) {
    return supervisor && supervisor->jobStorage ? supervisor->jobStorage->GetKeyValue() : SharedPtr<KeyValue>();
}

}  // namespace
}  // namespace configuration_key_value_methods

int32_t ConfigurationInterface::LoadKeyValue() {
    SafeObjectLock lock(*this);
    if ((SessionFlags() & KeyValueOpen) != 0) {
        return AlreadyOpen;
    }
    if (!supervisor || !supervisor->jobStorage) {
        return Refused;
    }
    JobStorage& storage = *supervisor->jobStorage;
    // Another token's ownership of the store: 1, before any modification is
    // asked for, so that the other owner's modification is not disturbed.
    const SharedPtr<OwnerToken> owner = storage.GetOwner();
    if (owner && owner.Get() != GetOwnerToken().Get()) {
        return NoSession;
    }
    const SharedPtr<KeyValueUpdate> modification = storage.ModifyKeyValue();
    if (!modification) {
        return Refused;
    }
    // Takes the hold (all or nothing); the store may have been taken since.
    return OpenKeyValueModification(modification) ? Done : NoSession;
}

int32_t ConfigurationInterface::AddValue(const std::string& key, const std::string& value) {
    SafeObjectLock lock(*this);
    SharedPtr<KeyValueUpdate> modification;
    if (const int32_t code = configuration_key_value_methods::OpenModification(*this, modification); code != Done) {
        return code;
    }
    // A new key must be UTF-8 text: GetKeys lists it in a Thrift string.
    // Keys stored before stay readable and removable by their bytes.
    if (!KeyValueAccessorBase::IsValidKey(key) || value.size() > static_cast<size_t>(INT32_MAX) ||
        !VivedOzuzoveDezezazudNs::IsWellFormedUtf8(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {
        return InvalidArgument;
    }
    // A read-only view of the client's bytes, not a copy: the store puts the
    // value into its write transaction during the call and keeps no buffer.
    const SharedPtr<BytesBuffer> bytes =
        MakeShared<BytesBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                                static_cast<int32_t>(value.size()), 2, true);
    if (!bytes) {
        return Refused;
    }
    // The store refuses a key that is present, a key it cannot take (empty,
    // too long, reserved) and a value it has no room for; nothing is staged.
    return modification->AddValue(key, bytes) ? Done : InvalidArgument;
}

int32_t ConfigurationInterface::RemoveValue(const std::string& key) {
    SafeObjectLock lock(*this);
    SharedPtr<KeyValueUpdate> modification;
    if (const int32_t code = configuration_key_value_methods::OpenModification(*this, modification); code != Done) {
        return code;
    }
    if (!KeyValueAccessorBase::IsValidKey(key)) {
        return InvalidArgument;
    }
    return modification->RemoveValue(key) ? Done : InvalidArgument;
}

int32_t ConfigurationInterface::Clear() {
    SafeObjectLock lock(*this);
    SharedPtr<KeyValueUpdate> modification;
    if (const int32_t code = configuration_key_value_methods::OpenModification(*this, modification); code != Done) {
        return code;
    }
    modification->Drop();
    return Done;
}

int32_t ConfigurationInterface::EndKeyValue(OwnerTermination& termination) {
    SharedPtr<KeyValueUpdate> modification;
    if (const int32_t code = configuration_key_value_methods::OpenModification(*this, modification); code != Done) {
        return code;
    }
    // A refused commit (another owner, a write the store cannot take)
    // answers 2 and leaves the modification open with its hold on the store:
    // the client may try again or cancel it.
    if (!modification->Commit(GetOwnerToken())) {
        LogPrint("ConfigurationInterface: the key/value commit was refused; the modification stays open");
        return Refused;
    }
    (void)CloseKeyValueModification(termination);
    return Done;
}

int32_t ConfigurationInterface::CancelKeyValue() {
    OwnerTermination termination;
    SharedPtr<KeyValueUpdate> modification;
    const int32_t code = configuration_key_value_methods::OpenModification(*this, modification);
    if (code == Done) {
        // Its write transaction ends uncommitted with the last reference.
        (void)CloseKeyValueModification(termination);
    }
    modification.Reset();
    Unlock();
    termination.Execute();
    return code;
}

ConfigurationInterface::BinaryResult ConfigurationInterface::GetValue(const std::string& key) {
    BinaryResult result;
    const SharedPtr<KeyValueUpdate> modification = KeyValueModification();
    const SharedPtr<KeyValue> committed =
        modification ? SharedPtr<KeyValue>() : configuration_key_value_methods::CommittedView(supervisor);
    configuration_key_value_methods::ReadValue(
        modification ? static_cast<KeyValueAccessorBase*>(modification.Get()) : committed.Get(), key, result);
    return result;
}

ConfigurationInterface::BinaryResult ConfigurationInterface::GetActualValue(const std::string& key) {
    BinaryResult result;
    const SharedPtr<KeyValue> committed = configuration_key_value_methods::CommittedView(supervisor);
    configuration_key_value_methods::ReadValue(committed.Get(), key, result);
    return result;
}

ConfigurationInterface::KeyListResult ConfigurationInterface::ListKeys() {
    SafeObjectLock lock(*this);
    KeyListResult result;
    const SharedPtr<KeyValueUpdate> modification = KeyValueModification();
    const SharedPtr<KeyValue> committed =
        modification ? SharedPtr<KeyValue>() : configuration_key_value_methods::CommittedView(supervisor);
    configuration_key_value_methods::ListEntries(
        modification ? static_cast<KeyValueAccessorBase*>(modification.Get()) : committed.Get(), result);
    return result;
}

ConfigurationInterface::KeyListResult ConfigurationInterface::ListActualKeys() {
    SafeObjectLock lock(*this);
    KeyListResult result;
    const SharedPtr<KeyValue> committed = configuration_key_value_methods::CommittedView(supervisor);
    configuration_key_value_methods::ListEntries(committed.Get(), result);
    return result;
}

}  // namespace ORK710_NS
