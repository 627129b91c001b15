// The structures of the remote configuration service: the shared value
// structures, the argument structure of every method (one per shape, named
// per method by ZULService.Methods.def), the return value of every method,
// and the service exception. Plain data; their wire form is described once
// per structure in ZULService.Description.hpp.
//
// Binaries are shared byte buffers: an empty reference is an absent binary,
// which a result may not be sent with; a new empty buffer is a binary of
// length 0. The value 129 marks a code, state, level or mode not set yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {
namespace Service {

using Binary = VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>;

inline constexpr int32_t NotSet = 129;
// Initial capacity of every list a result is made with.
inline constexpr std::size_t ResultListCapacity = 10;

// A list that cannot get its first elements' room stays empty and still
// grows later; the result is made all the same.
template <class List>
void ReserveResultList(List& list) noexcept {
    try {
        list.reserve(ResultListCapacity);
    } catch (...) {
    }
}

// ---- shared structures ----

struct Job {
    int16_t id = 0;
    std::string name;
};

struct CumulativeBinary {
    int16_t id = 0;
    Binary rawData;
};

struct TaggedImage {
    int64_t imageId = 0;
    int32_t label = 0;
};

struct ImageShape {
    int16_t cropWidth = 0;
    int16_t cropHeigth = 0;
    int16_t anchorRow = 0;
    int16_t anchorCol = 0;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    int32_t sensorAnchorRow = 0;
    int32_t sensorAnchorCol = 0;
};

struct ImageData {
    Binary rawData;
    ImageShape shape;
};

struct NetworkSettings {
    int32_t addressingMode = NotSet;
    std::string ipAddress;
    std::string netmask;
    std::string gateway;
};

struct AcquisitionSettings {
    int32_t exposureTime = 0;
    int32_t gain = 0;
    int32_t gainIncreasing = 0;
};

// ---- argument structures, one per shape ----

struct EmptyArgs {};
struct SingleI16Args {
    int16_t bankIndex = 0;
};
struct SingleI32Args {
    int32_t value = 0;
};
struct SingleI64Args {
    int64_t imageId = 0;
};
struct SingleStringArgs {
    std::string text;
};
struct SingleBinaryArgs {
    Binary document;
};
struct StringBinaryArgs {
    std::string key;
    Binary value;
};
struct StringI32Args {
    std::string text;
    int32_t waitTimeMs = 0;
};
struct TwoBinaryArgs {
    Binary acquisitionRecipe;
    Binary inputs;
};
struct I16BinaryArgs {
    int16_t bankIndex = 0;
    Binary acquisitionRecipe;
};
struct NetworkSettingsArgs {
    NetworkSettings settings;
};
struct SettingsDistanceShapeArgs {
    AcquisitionSettings settings;
    int32_t readingDistance = 0;
    ImageShape shape;
};
struct PhotometryArgs {
    int32_t maxExposureTime = 0;
    ImageShape shape;
    Binary inputs;
};
struct FocusArgs {
    AcquisitionSettings settings;
    ImageShape shape;
    Binary inputs;
};
struct NewJob1Args {
    int16_t bankIndex = 0;
    AcquisitionSettings settings;
    int32_t readingDistance = 0;
    ImageShape shape;
};
struct ImageDataArgs {
    ImageData image;
};

// ---- return values (field 0 of a reply) ----

// The bare forms.
struct CodeReturn {
    int32_t returnType = NotSet;
};
struct TimeStampReturn {
    int64_t value = 0;
};
struct KeepAliveMsReturn {
    int32_t value = 0;
};

// The value structures.
struct BinaryResult {
    int32_t returnType = NotSet;
    Binary rawData;
};
struct KeepAliveResult {
    int32_t returnType = NotSet;
    int32_t level = NotSet;
    bool isDeviceOwnable = false;
};
struct JobIdResult {
    int32_t returnType = NotSet;
    int16_t id = 0;
};
struct StorageValidityResult {
    int32_t returnType = NotSet;
    int32_t storageState = NotSet;
};
struct NetworkConfigurationResult {
    int32_t returnType = NotSet;
    NetworkSettings currentCfg;
};
struct KeyListResult {
    KeyListResult() { ReserveResultList(keys); }
    int32_t returnType = NotSet;
    std::vector<std::string> keys;
};
struct ProfileDataResult {
    ProfileDataResult() { ReserveResultList(rawDatas); }
    int32_t returnType = NotSet;
    std::vector<Binary> rawDatas;
};
struct RestoreDefaultsResult {
    int32_t returnType = NotSet;
    int32_t restoredWhat = NotSet;
};
struct StateResult {
    int32_t returnType = NotSet;
    int32_t state = NotSet;
};
struct UploadManifestResult {
    UploadManifestResult() { ReserveResultList(capsuleIds); }
    int32_t returnType = NotSet;
    int32_t state = NotSet;
    std::vector<std::string> capsuleIds;
};
struct DownloadManifestResult {
    DownloadManifestResult() { ReserveResultList(capsuleIds); }
    int32_t returnType = NotSet;
    int32_t state = NotSet;
    Binary manifestInstance;
    std::vector<std::string> capsuleIds;
};
struct DownloadCapsuleResult {
    int32_t returnType = NotSet;
    int32_t state = NotSet;
    Binary capsuleInstance;
};
struct PhotometryResult {
    int32_t returnType = NotSet;
    int32_t state = NotSet;
    int32_t exposureTime = 0;
    int32_t gainStep = 0;
};
struct FocusResult {
    int32_t returnType = NotSet;
    int32_t state = NotSet;
    int32_t focusLevel = 0;
};
struct AcquiredImageResult {
    int32_t returnType = NotSet;
    int32_t state = NotSet;
    ImageData image;
    int64_t acquisitionStartedTimestamp = 0;
    int64_t acquisitionCompletedTimestamp = 0;
};
struct ImageResult {
    int32_t returnType = NotSet;
    int32_t state = NotSet;
    ImageData image;
};
struct AcquisitionResult {
    int32_t returnType = NotSet;
    int32_t state = NotSet;
    int64_t acquisitionStartedTimestamp = 0;
    int64_t acquisitionCompletedTimestamp = 0;
};
struct ProcessingResult {
    int32_t returnType = NotSet;
    bool valid = false;
    int32_t label = 0;
    double confidence = 0.0;
    int64_t processingStartedTimestamp = 0;
    int64_t processingCompletedTimestamp = 0;
};
struct TrainResult {
    int32_t returnType = NotSet;
    int32_t state = NotSet;
    int64_t processingStartedTimestamp = 0;
    int64_t processingCompletedTimestamp = 0;
};
struct StageImageResult {
    int32_t returnType = NotSet;
    int64_t imageId = 0;
};
struct JobNameResult {
    int32_t returnType = NotSet;
    int16_t id = 0;
    std::string name;
};
struct JobListResult {
    JobListResult() { ReserveResultList(jobs); }
    int32_t returnType = NotSet;
    std::vector<Job> jobs;
};
struct CumulativeBinaryListResult {
    CumulativeBinaryListResult() { ReserveResultList(jobs); }
    int32_t returnType = NotSet;
    std::vector<CumulativeBinary> jobs;
};
struct TaggedImageListResult {
    TaggedImageListResult() { ReserveResultList(images); }
    int32_t returnType = NotSet;
    std::vector<TaggedImage> images;
};

// The service exception: 13 invalid arguments of a known method, 14 an
// unknown method; 129 until set, which is never sent.
struct THierarchicalConfiguratorException {
    int32_t code = NotSet;
};

inline constexpr int32_t InvalidArgumentsCode = 13;
inline constexpr int32_t UnknownMethodCode = 14;

}  // namespace Service
}  // namespace ORK710_NS
