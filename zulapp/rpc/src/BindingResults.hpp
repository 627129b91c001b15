// What the binding files share: the one conversion between a structure of
// the interface and its wire twin, the stores of the interface's answers
// into their wire results (one overload per pair, so an answer stored into
// another method's result does not compile), and the two forms of a
// method's binding row. Document and image results always hold a buffer: the
// reply writer refuses an absent one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "BindingAdapter.hpp"
#include "ConfigurationInterface.hpp"
#include "ZULService.Structures.hpp"

namespace ORK710_NS {

namespace twindetail {

// Converts to any field type; only named in unevaluated probes.
struct AnyField {
    template <class T>
    operator T() const;
};

// The number of fields of an aggregate: the most initializers it takes.
template <class T, class... Probe>
constexpr std::size_t FieldCount() {
    if constexpr (requires { T{Probe{}..., AnyField{}}; }) {
        return FieldCount<T, Probe..., AnyField>();
    } else {
        return sizeof...(Probe);
    }
}

}  // namespace twindetail

// From as its twin To: the same fields of the same types in the same order
// (the interface's form of a structure and the wire's). A field added to one
// twin only, or a type that would narrow, does not compile.
template <class To, class From>
To SameFields(const From& from) {
    static_assert(std::is_aggregate_v<To> && std::is_aggregate_v<From>);
    constexpr std::size_t count = twindetail::FieldCount<From>();
    static_assert(count == twindetail::FieldCount<To>(), "twin structures have the same fields");
    if constexpr (count == 2) {
        const auto& [a, b] = from;
        return To{a, b};
    } else if constexpr (count == 3) {
        const auto& [a, b, c] = from;
        return To{a, b, c};
    } else if constexpr (count == 4) {
        const auto& [a, b, c, d] = from;
        return To{a, b, c, d};
    } else if constexpr (count == 6) {
        const auto& [a, b, c, d, e, f] = from;
        return To{a, b, c, d, e, f};
    } else {
        static_assert(count == 8, "add the twin's field count here");
        const auto& [a, b, c, d, e, f, g, h] = from;
        return To{a, b, c, d, e, f, g, h};
    }
}

// The stage's outcome; 128 whenever the call itself did not succeed.
template <class Reply, class Answer>
void StoreState(const Answer& answer, Reply& reply) {
    reply.returnType = answer.returnType;
    reply.state = answer.returnType == HierarchicalConfigurator::Done ? answer.state : 128;
}

// The reply writer refuses a binary field without a buffer: an empty one
// when there is none, or (BufferOrEmpty) when the call failed.
inline Service::Binary PresentBuffer(const Service::Binary& buffer) {
    return buffer ? buffer : VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>();
}
inline Service::Binary BufferOrEmpty(int32_t returnType, const Service::Binary& buffer) {
    return PresentBuffer(returnType == HierarchicalConfigurator::Done ? buffer : Service::Binary());
}

inline void StoreResult(int32_t code, Service::CodeReturn& reply) {
    reply.returnType = code;
}

// Answers the wire carries field for field.
#define ZULRPC_TWIN_RESULT(name)                                                            \
    inline void StoreResult(const ConfigurationInterface::name& answer, Service::name& reply) { \
        reply = SameFields<Service::name>(answer);                                          \
    }
ZULRPC_TWIN_RESULT(KeepAliveResult)
ZULRPC_TWIN_RESULT(JobIdResult)
ZULRPC_TWIN_RESULT(JobNameResult)
ZULRPC_TWIN_RESULT(StorageValidityResult)
ZULRPC_TWIN_RESULT(RestoreDefaultsResult)
ZULRPC_TWIN_RESULT(PhotometryResult)
ZULRPC_TWIN_RESULT(FocusResult)
ZULRPC_TWIN_RESULT(AcquisitionResult)
ZULRPC_TWIN_RESULT(ProcessingResult)
ZULRPC_TWIN_RESULT(TrainResult)
#undef ZULRPC_TWIN_RESULT

// The document, or code 2 with an empty buffer. When even the empty buffer
// cannot be made the field stays empty and no reply is sent for the call.
inline void StoreResult(const ConfigurationInterface::DocumentResult& document, Service::BinaryResult& reply) {
    if (document.returnType == HierarchicalConfigurator::Done && document.rawData) {
        reply.returnType = HierarchicalConfigurator::Done;
        reply.rawData = document.rawData;
        return;
    }
    reply.returnType = HierarchicalConfigurator::Refused;
    reply.rawData = VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>();
}

// The interface's image as the wire carries it, its buffer always present.
inline Service::ImageData WireImageOf(const ConfigurationInterface::ImageData& image) {
    return Service::ImageData{PresentBuffer(image.rawData), SameFields<Service::ImageShape>(image.shape)};
}

// An acquired or live image with its shape, every member stored.
inline void StoreResult(const ConfigurationInterface::AcquiredImageResult& answer,
                        Service::AcquiredImageResult& reply) {
    reply.returnType = answer.returnType;
    reply.state = answer.state;
    reply.image = WireImageOf(answer.image);
    reply.acquisitionStartedTimestamp = answer.acquisitionStartedTimestamp;
    reply.acquisitionCompletedTimestamp = answer.acquisitionCompletedTimestamp;
}

inline void StoreResult(const ConfigurationInterface::JobListResult& answer, Service::JobListResult& reply) {
    reply.jobs.clear();
    reply.returnType = answer.returnType == HierarchicalConfigurator::Done ? HierarchicalConfigurator::Done
                                                                           : HierarchicalConfigurator::Refused;
    if (reply.returnType != HierarchicalConfigurator::Done) {
        return;
    }
    for (const ConfigurationInterface::JobEntry& entry : answer.jobs) {
        reply.jobs.push_back(SameFields<Service::Job>(entry));
    }
}

// A bank's document missing (never written) fails the whole list, like a
// bank the operation could not write.
inline void StoreResult(const ConfigurationInterface::CumulativeListResult& answer,
                        Service::CumulativeBinaryListResult& reply) {
    reply.jobs.clear();
    reply.returnType = HierarchicalConfigurator::Refused;
    if (answer.returnType != HierarchicalConfigurator::Done) {
        return;
    }
    for (const ConfigurationInterface::CumulativeDocument& entry : answer.jobs) {
        if (!entry.rawData) {
            reply.jobs.clear();
            return;
        }
        reply.jobs.push_back(SameFields<Service::CumulativeBinary>(entry));
    }
    reply.returnType = HierarchicalConfigurator::Done;
}

// The Ethernet manager's current settings, DHCP as 3.
inline void StoreResult(const ConfigurationInterface::NetworkConfigurationResult& answer,
                        Service::NetworkConfigurationResult& reply) {
    reply.returnType = answer.returnType;
    reply.currentCfg = SameFields<Service::NetworkSettings>(answer.currentCfg);
}

inline void StoreResult(ConfigurationInterface::KeyListResult&& answer, Service::KeyListResult& reply) {
    reply.returnType = answer.returnType;
    reply.keys = std::move(answer.keys);
}

inline void StoreResult(const ConfigurationInterface::PackageStateResult& answer, Service::StateResult& reply) {
    StoreState(answer, reply);
}

inline void StoreResult(const ConfigurationInterface::UploadManifestResult& answer,
                        Service::UploadManifestResult& reply) {
    StoreState(answer, reply);
    if (answer.returnType == HierarchicalConfigurator::Done) {
        reply.capsuleIds = answer.capsuleIds;
    }
}

inline void StoreResult(const ConfigurationInterface::DownloadManifestResult& answer,
                        Service::DownloadManifestResult& reply) {
    StoreState(answer, reply);
    reply.manifestInstance = BufferOrEmpty(answer.returnType, answer.manifestInstance);
    if (answer.returnType == HierarchicalConfigurator::Done) {
        reply.capsuleIds = answer.capsuleIds;
    }
}

inline void StoreResult(const ConfigurationInterface::DownloadCapsuleResult& answer,
                        Service::DownloadCapsuleResult& reply) {
    StoreState(answer, reply);
    reply.capsuleInstance = BufferOrEmpty(answer.returnType, answer.capsuleInstance);
}

inline void StoreResult(const ConfigurationInterface::ImageResult& answer, Service::ImageResult& reply) {
    reply.returnType = answer.returnType;
    reply.state = answer.state;
    reply.image = WireImageOf(answer.image);
}

// The sample's id only when it was staged.
inline void StoreResult(const ConfigurationInterface::StageImageResult& answer, Service::StageImageResult& reply) {
    reply.returnType = answer.returnType;
    reply.imageId = answer.returnType == HierarchicalConfigurator::Done ? answer.imageId : 0;
}

inline void StoreResult(const ConfigurationInterface::TaggedImageListResult& answer,
                        Service::TaggedImageListResult& reply) {
    reply.images.clear();
    try {
        reply.images.reserve(answer.images.size());
        for (const ConfigurationInterface::TaggedImage& image : answer.images) {
            reply.images.push_back(SameFields<Service::TaggedImage>(image));
        }
        reply.returnType = answer.returnType;
    } catch (...) {
        // No room for the list: refused with an empty one.
        reply.images.clear();
        reply.returnType = HierarchicalConfigurator::Refused;
    }
}

// An argument as the interface's operations take it: a wire twin in the
// interface's form, anything else as it is.
inline ConfigurationInterface::ImageShape Taken(const Service::ImageShape& shape) {
    return SameFields<ConfigurationInterface::ImageShape>(shape);
}
inline ConfigurationInterface::AcquisitionSettings Taken(const Service::AcquisitionSettings& settings) {
    return SameFields<ConfigurationInterface::AcquisitionSettings>(settings);
}
inline ConfigurationInterface::ImageData Taken(const Service::ImageData& image) {
    return ConfigurationInterface::ImageData{image.rawData, Taken(image.shape)};
}
template <class T>
const T& Taken(const T& value) {
    return value;
}

template <class... T>
inline constexpr bool DistinctTypes = true;
template <class First, class... Rest>
inline constexpr bool DistinctTypes<First, Rest...> = (!std::is_same_v<First, Rest> && ...) && DistinctTypes<Rest...>;

template <auto Operation, class Return, class... Fields>
void CallAndStore(ConfigurationInterface& configuration, Return& result, const Fields&... fields) {
    static_assert(DistinctTypes<Fields...>,
                  "two arguments of one type could be handed over swapped: write the binding with their names");
    StoreResult((configuration.*Operation)(Taken(fields)...), result);
}

// The binding of a method that only hands its arguments (up to four, of
// different types, in order) to the interface's operation and stores the
// answer.
template <int32_t Index, auto Operation>
void Forward(ConfigurationInterface& configuration, const typename Service::ServiceMethod<Index>::Args& arguments,
             typename Service::ServiceMethod<Index>::Return& result) {
    using Args = typename Service::ServiceMethod<Index>::Args;
    if constexpr (std::is_empty_v<Args>) {
        CallAndStore<Operation>(configuration, result);
    } else if constexpr (twindetail::FieldCount<Args>() == 1) {
        const auto& [a] = arguments;
        CallAndStore<Operation>(configuration, result, a);
    } else if constexpr (twindetail::FieldCount<Args>() == 2) {
        const auto& [a, b] = arguments;
        CallAndStore<Operation>(configuration, result, a, b);
    } else if constexpr (twindetail::FieldCount<Args>() == 3) {
        const auto& [a, b, c] = arguments;
        CallAndStore<Operation>(configuration, result, a, b, c);
    } else {
        const auto& [a, b, c, d] = arguments;
        CallAndStore<Operation>(configuration, result, a, b, c, d);
    }
}

}  // namespace ORK710_NS

// A method's binding row, written in ORK710_NS after the file's own
// namespace (space) that holds the binding function of the method's name:
// it defines the method's table entry (ServiceBindings.hpp) as that
// function, its types checked at compile time. The function is named from
// ORK710_NS: inside the entry, its bare name would find the entry itself.
#define ZULRPC_BIND(space, name) \
    ServiceBindings::Binding BoundMethod::name() { return Bind<Service::Method::name, &::ORK710_NS::space::name>(); }

// The row of a method bound through Forward to the interface's operation of
// its name.
#define ZULRPC_FORWARD(name)                                                                               \
    ServiceBindings::Binding BoundMethod::name() {                                                         \
        return Bind<Service::Method::name, &Forward<Service::Method::name, &ConfigurationInterface::name>>(); \
    }
