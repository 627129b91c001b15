// The methods of the configuration service as one table of functions over
// the client's ConfigurationInterface and a processor's arguments, result
// and call context (null for a method without one), shared by the drivers.
// A method without a function keeps the result its processor was made with.
// The entries are made by Bind (BindingAdapter.hpp) from bindings written
// with their method's own types; nothing else casts the untyped pointers.
#pragma once

#include <array>
#include <cstdint>

#include "ZULService.Methods.hpp"

namespace ORK710_NS {

class ConfigurationInterface;

struct ServiceBindings {
    using Binding = void (*)(ConfigurationInterface& configuration, const void* arguments, void* result,
                             void* context);

    std::array<Binding, Service::MethodCount> methods{};

    // The service's own table.
    static const ServiceBindings& Standard();
};

// The session, keep-alive, device-descriptor and running-job methods
// (KeepAlive, GetHardwareInfo, GetDefaultEnvironment, GetRunningJob,
// GetActualRunningJob, StartSession, EndSession, CancelSession, Reset).
void AddSessionBindings(ServiceBindings& table);

// The image set-up, single and a-priori acquisition, job-editing and commit
// methods (StartPhotometry ... DownloadAPrioriInfo).
void AddImageSetupBindings(ServiceBindings& table);

// The key/value session, profiling, restore-defaults and job-slot methods
// (31 to 43, 47 to 49).
void AddKeyValueBindings(ServiceBindings& table);

// The package upload and download, factory-copy and network-change methods
// (50 to 68).
void AddPackageBindings(ServiceBindings& table);

// The up-conversion, bank-list, document-download, live-image, check and
// network-read methods (5 to 30 but the running job's).
void AddInformationBindings(ServiceBindings& table);

// The live and continuous runs, UploadJobInfo, the unstaged image and its
// classification, the staged samples and the training methods (96 to 117).
void AddTeachingBindings(ServiceBindings& table);

}  // namespace ORK710_NS
