// The key/value session, profiling, restore-defaults and job-slot methods of
// the configuration service. The value readers (inline here) and
// EndKeyValue run under the interface's object lock taken here;
// CancelKeyValue is handed the lock and releases it itself; the others take
// it themselves. Every result member is stored on every path and every
// binary field holds a buffer.
#include <cstddef>
#include <string>
#include <utility>

#include "BindingResults.hpp"
#include "ConfigurationInterface.hpp"
#include "JobStorage.hpp"
#include "KeyValue.hpp"
#include "ServiceBindings.hpp"
#include "ServiceContexts.hpp"

namespace ORK710_NS {

namespace key_value_bindings {
namespace {

using Service::CodeReturn;
using Service::EmptyArgs;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;

// ---- the key/value session ----

// The drivers complete a value left out of the call as an empty one; a
// binding called without any buffer refuses the argument.
void AddValue(ConfigurationInterface& configuration, const Service::StringBinaryArgs& args, CodeReturn& result) {
    if (!args.value) {
        StoreResult(HierarchicalConfigurator::InvalidArgument, result);
        return;
    }
    const BytesBuffer& value = *args.value;
    const auto* bytes = reinterpret_cast<const char*>(value.GetBuffer());
    const std::string copy = value.GetLength() > 0 ? std::string(bytes, static_cast<std::size_t>(value.GetLength()))
                                                   : std::string();
    StoreResult(configuration.AddValue(args.key, copy), result);
}

// The value of key in view into value, in a buffer of the reply's own,
// copied under the view's lock (the stored view's bytes point into the map
// and last only as long as its transaction, which a commit renews and the
// store's stop ends): 0; 1 when absent, or for a key no client may name,
// which is not looked up; 2 without a view, once the store is closed, or
// when the entry cannot be read.
int32_t ReadValue(KeyValueAccessorBase* view, const std::string& key, SharedPtr<BytesBuffer>& value) {
    if (!KeyValueAccessorBase::IsValidKey(key)) {
        return HierarchicalConfigurator::NoSession;
    }
    if (view == nullptr) {
        return HierarchicalConfigurator::Refused;
    }
    switch (view->CopyValue(key, value)) {
        case KeyValueAccessorBase::ValueCopy::Copied:
            return HierarchicalConfigurator::Done;
        case KeyValueAccessorBase::ValueCopy::Absent:
            return HierarchicalConfigurator::NoSession;
        case KeyValueAccessorBase::ValueCopy::Unreadable:
            break;
    }
    return HierarchicalConfigurator::Refused;
}

// GetValue reads the client's open modification when there is one, else
// the committed store; GetActualValue always the committed store. The reply
// holds an empty buffer whenever the code is not 0.
void ReadValueInto(ConfigurationInterface& configuration, const std::string& key, Service::BinaryResult& reply,
                   bool committedOnly) {
    SharedPtr<BytesBuffer> value = MakeShared<BytesBuffer>();
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        SharedPtr<KeyValueUpdate> modification;
        if (!committedOnly) {
            modification = configuration.KeyValueModification();
        }
        SharedPtr<KeyValue> committed;
        if (!modification) {
            const SharedPtr<Supervisor> supervisor = configuration.GetSupervisor();
            if (supervisor && supervisor->jobStorage) {
                committed = supervisor->jobStorage->GetKeyValue();
            }
        }
        code = ReadValue(modification ? static_cast<KeyValueAccessorBase*>(modification.Get()) : committed.Get(),
                         key, value);
    }
    reply.returnType = value ? code : HierarchicalConfigurator::Refused;
    reply.rawData = value ? std::move(value) : MakeShared<BytesBuffer>();
}

void GetValue(ConfigurationInterface& configuration, const Service::SingleStringArgs& args,
              Service::BinaryResult& result) {
    ReadValueInto(configuration, args.text, result, false);
}

void GetActualValue(ConfigurationInterface& configuration, const Service::SingleStringArgs& args,
                    Service::BinaryResult& result) {
    ReadValueInto(configuration, args.text, result, true);
}

// Commits under the lock; the hold on the store that the commit ends is
// given back after the lock is released.
void EndKeyValue(ConfigurationInterface& configuration, const EmptyArgs&, CodeReturn& result) {
    OwnerTermination termination;
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        code = (configuration.SessionFlags() & HierarchicalConfigurator::KeyValueOpen) == 0
                   ? HierarchicalConfigurator::NoSession
                   : configuration.EndKeyValue(termination);
    }
    if (code == HierarchicalConfigurator::Done) {
        termination.Execute();
    }
    StoreResult(code, result);
}

void CancelKeyValue(ConfigurationInterface& configuration, const EmptyArgs&, CodeReturn& result) {
    configuration.Lock();
    StoreResult(configuration.CancelKeyValue(), result);
}

// ---- profiling of the running state ----

// The records are views of the queue's own bytes; each holds its record,
// and the context holds the queue, until the processor is released.
void DumpProfileData(ConfigurationInterface& configuration, const EmptyArgs&, Service::ProfileDataResult& result,
                     Service::ProfileDumpContext& context) {
    ConfigurationInterface::ProfileDumpContext dumped;
    ConfigurationInterface::ProfileDataResult answer = configuration.DumpProfileData(dumped);
    result.returnType = answer.returnType;
    result.rawDatas = std::move(answer.rawDatas);
    context.eventQueue = dumped.queue;
}

// ---- the bank slots ----

// The bank the running state takes when the session ends.
void SetRunningJob(ConfigurationInterface& configuration, const Service::SingleI16Args& args, CodeReturn& result) {
    int32_t code;
    {
        SafeObjectLock lock(configuration);
        code = configuration.SetRunningJob(args.bankIndex);
    }
    StoreResult(code, result);
}

}  // namespace
}  // namespace key_value_bindings

ZULRPC_FORWARD(LoadKeyValue)
ZULRPC_BIND(key_value_bindings, AddValue)
ZULRPC_FORWARD(RemoveValue)
ZULRPC_BIND(key_value_bindings, GetValue)
ZULRPC_BIND(key_value_bindings, GetActualValue)
ZULRPC_FORWARD(ListKeys)
ZULRPC_FORWARD(ListActualKeys)
ZULRPC_FORWARD(Clear)
ZULRPC_BIND(key_value_bindings, EndKeyValue)
ZULRPC_BIND(key_value_bindings, CancelKeyValue)
ZULRPC_FORWARD(RegisterToProfile)
ZULRPC_BIND(key_value_bindings, DumpProfileData)
ZULRPC_FORWARD(UnRegisterToProfile)
ZULRPC_FORWARD(RestoreDefaults)
ZULRPC_FORWARD(ClearJob)
ZULRPC_BIND(key_value_bindings, SetRunningJob)

}  // namespace ORK710_NS
