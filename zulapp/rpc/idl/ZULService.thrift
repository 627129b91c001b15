// The remote configuration service of the camera.
//
// How a client speaks to it:
//   - the binary protocol (strict or old-style messages; the device answers
//     strict), no compact or JSON protocol;
//   - an unframed, buffered transport: over TCP on the configuration port,
//     one binary frame per message on "/ws/thrift", or one message per POST
//     on "/xhr/thrift";
//   - keep-alive: the device ends a connection that stays silent longer than
//     its configured time-out (GetKeepAliveMs), so an idle client calls
//     KeepAlive before that time has passed.
//
// Every method is two-way and none declares an exception: failures travel
// as the result code in the reply (the returnType field, or the bare i32).
// A call of an unknown method is answered with a message of type 3 whose
// body is {1: i32 code}; standard clients read it as a TApplicationException
// whose type is the code. The value 129 in a code, returnType, state,
// storageState, level, restoredWhat or addressingMode field never reaches a
// client: such a reply is not sent.

namespace py zulservice
namespace cpp zulservice

// For reference only: the body of a type 3 message. 13 the arguments of a
// known method were invalid, 14 the method is unknown.
exception THierarchicalConfiguratorException {
  1: i32 code
}

struct Job {
  1: i16 id            // bank index
  2: string name
}

struct CumulativeBinary {
  1: i16 id            // bank index
  2: binary rawData
}

struct TaggedImage {
  1: i64 imageId
  2: i32 label
}

struct ImageShape {
  1: i16 cropWidth
  2: i16 cropHeigth
  3: i16 anchorRow
  4: i16 anchorCol
  5: i32 imageWidth
  6: i32 imageHeight
  7: i32 sensorAnchorRow
  8: i32 sensorAnchorCol
}

struct ImageData {
  1: binary rawData    // the pixel bytes, 8 bits a pixel
  2: ImageShape shape
}

struct NetworkSettings {
  1: i32 addressingMode  // 0 static, 1 DHCP
  2: string ipAddress    // dotted quad
  3: string netmask
  4: string gateway
}

struct AcquisitionSettings {
  1: i32 exposureTime
  2: i32 gain
  3: i32 gainIncreasing
}

struct BinaryResult {
  1: i32 returnType
  2: binary rawData
}

struct KeepAliveResult {
  1: i32 returnType
  2: i32 level
  3: bool isDeviceOwnable
}

struct JobIdResult {
  1: i32 returnType
  2: i16 id
}

struct StorageValidityResult {
  1: i32 returnType
  2: i32 storageState
}

struct NetworkConfigurationResult {
  1: i32 returnType
  2: NetworkSettings currentCfg
}

struct KeyListResult {
  1: i32 returnType
  2: list<string> keys
}

struct ProfileDataResult {
  1: i32 returnType
  2: list<binary> rawDatas
}

struct RestoreDefaultsResult {
  1: i32 returnType
  2: i32 restoredWhat
}

struct StateResult {
  1: i32 returnType
  2: i32 state
}

struct UploadManifestResult {
  1: i32 returnType
  2: i32 state
  3: list<string> capsuleIds
}

struct DownloadManifestResult {
  1: i32 returnType
  2: i32 state
  3: binary manifestInstance
  4: list<string> capsuleIds
}

struct DownloadCapsuleResult {
  1: i32 returnType
  2: i32 state
  3: binary capsuleInstance
}

struct PhotometryResult {
  1: i32 returnType
  2: i32 state
  3: i32 exposureTime
  4: i32 gainStep
}

struct FocusResult {
  1: i32 returnType
  2: i32 state
  3: i32 focusLevel
}

struct AcquiredImageResult {
  1: i32 returnType
  2: i32 state
  3: ImageData image
  4: i64 acquisitionStartedTimestamp
  5: i64 acquisitionCompletedTimestamp
}

struct ImageResult {
  1: i32 returnType
  2: i32 state
  3: ImageData image
}

struct AcquisitionResult {
  1: i32 returnType
  2: i32 state
  3: i64 acquisitionStartedTimestamp
  4: i64 acquisitionCompletedTimestamp
}

struct ProcessingResult {
  1: i32 returnType
  2: bool valid
  3: i32 label
  4: double confidence
  5: i64 processingStartedTimestamp
  6: i64 processingCompletedTimestamp
}

struct TrainResult {
  1: i32 returnType
  2: i32 state
  3: i64 processingStartedTimestamp
  4: i64 processingCompletedTimestamp
}

struct StageImageResult {
  1: i32 returnType
  2: i64 imageId
}

struct JobNameResult {
  1: i32 returnType
  2: i16 id
  3: string name
}

struct JobListResult {
  1: i32 returnType
  2: list<Job> jobs
}

struct CumulativeBinaryListResult {
  1: i32 returnType
  2: list<CumulativeBinary> jobs
}

struct TaggedImageListResult {
  1: i32 returnType
  2: list<TaggedImage> images
}

// Wait times are milliseconds; a negative one waits without limit, 0 only
// looks. Bank indices run from 0 to the bank count minus 1.
service ZULService {
  i64 GetCurrentTimeStamp()  // 0
  i32 GetKeepAliveMs()  // 1
  KeepAliveResult KeepAlive()  // 2
  BinaryResult GetHardwareInfo()  // 3
  BinaryResult GetDefaultEnvironment()  // 4
  BinaryResult UpConvertJobInfo(1: binary jobInfo)  // 5
  BinaryResult UpConvertEnvironmentInfo(1: binary environmentInfo)  // 6
  JobListResult GetJobList()  // 7
  CumulativeBinaryListResult DownloadCumulativeAPrioriInfo()  // 8
  CumulativeBinaryListResult DownloadCumulativeJobInfo()  // 9
  CumulativeBinaryListResult DownloadCumulativeTrainingStats()  // 10
  JobListResult GetActualJobList()  // 11
  CumulativeBinaryListResult DownloadActualCumulativeAPrioriInfo()  // 12
  CumulativeBinaryListResult DownloadActualCumulativeJobInfo()  // 13
  CumulativeBinaryListResult DownloadActualCumulativeTrainingStats()  // 14
  JobIdResult GetRunningJob()  // 15
  JobIdResult GetActualRunningJob()  // 16
  BinaryResult DownloadEnvironmentInfo()  // 17
  BinaryResult DownloadJobInfo()  // 18
  BinaryResult DownloadTrainingStats()  // 19
  BinaryResult DownloadActualEnvironmentInfo()  // 20
  BinaryResult DownloadActualJobInfo()  // 21
  BinaryResult DownloadActualTrainingStats()  // 22
  i32 RegisterToLive(1: AcquisitionSettings settings, 2: i32 readingDistance, 3: ImageShape shape)  // 23
  i32 UnRegisterToLive()  // 24
  AcquiredImageResult GetLiveImage()  // 25
  i32 CheckDeviceCompatibility(1: string deviceDescription)  // 26
  i32 CheckManifestCompatibility(1: binary manifest)  // 27
  StorageValidityResult CheckStorageValidity()  // 28
  StorageValidityResult CheckActualStorageValidity()  // 29
  NetworkConfigurationResult GetNetworkConfiguration()  // 30
  i32 LoadKeyValue()  // 31
  i32 AddValue(1: string key, 2: binary value)  // 32
  i32 RemoveValue(1: string key)  // 33
  BinaryResult GetValue(1: string key)  // 34
  BinaryResult GetActualValue(1: string key)  // 35
  KeyListResult ListKeys()  // 36
  KeyListResult ListActualKeys()  // 37
  i32 Clear()  // 38
  i32 EndKeyValue()  // 39
  i32 CancelKeyValue()  // 40
  i32 RegisterToProfile()  // 41
  ProfileDataResult DumpProfileData()  // 42
  i32 UnRegisterToProfile()  // 43
  i32 StartSession()  // 44
  i32 EndSession()  // 45
  i32 CancelSession()  // 46
  RestoreDefaultsResult RestoreDefaults(1: i32 selection)  // 47
  i32 ClearJob(1: i16 bankIndex)  // 48
  i32 SetRunningJob(1: i16 bankIndex)  // 49
  i32 StartUploadPackage()  // 50
  i32 StartUploadManifest(1: binary manifest)  // 51
  UploadManifestResult FinalizeUploadManifest(1: i32 waitTimeMs)  // 52
  i32 StartUploadCapsule(1: string capsuleId, 2: binary capsule)  // 53
  StateResult FinalizeUploadCapsule(1: string capsuleId, 2: i32 waitTimeMs)  // 54
  i32 StartCommit()  // 55
  StateResult FinalizeCommit(1: i32 waitTimeMs)  // 56
  i32 StopUploadPackage()  // 57
  StateResult FinalizeUploadPackage(1: i32 waitTimeMs)  // 58
  i32 StartDownloadPackage()  // 59
  i32 StartDownloadManifest()  // 60
  DownloadManifestResult FinalizeDownloadManifest(1: i32 waitTimeMs)  // 61
  i32 StartDownloadCapsule(1: string capsuleId)  // 62
  DownloadCapsuleResult FinalizeDownloadCapsule(1: string capsuleId, 2: i32 waitTimeMs)  // 63
  i32 StopDownloadPackage()  // 64
  StateResult FinalizeDownloadPackage(1: i32 waitTimeMs)  // 65
  i32 copyCurrentToFactory()  // 66
  i32 resetCurrentToFactory()  // 67
  i32 SetNetworkConfiguration(1: NetworkSettings settings)  // 68
  i32 Reset()  // 69
  i32 StartPhotometry(1: i32 maxExposureTime, 2: ImageShape shape, 3: binary inputs)  // 70
  i32 StopPhotometry()  // 71
  PhotometryResult FinalizePhotometry(1: i32 waitTimeMs)  // 72
  i32 StartFocus(1: AcquisitionSettings settings, 2: ImageShape shape, 3: binary inputs)  // 73
  i32 StopFocus()  // 74
  FocusResult FinalizeFocus(1: i32 waitTimeMs)  // 75
  i32 StartAcquireImage(1: binary acquisitionRecipe, 2: binary inputs)  // 76
  i32 StartAcquireImage1(1: AcquisitionSettings settings, 2: i32 readingDistance, 3: ImageShape shape)  // 77
  i32 StopAcquireImage()  // 78
  AcquiredImageResult FinalizeAcquireImage(1: i32 waitTimeMs)  // 79
  i32 StartAPriori(1: binary acquisitionRecipe, 2: binary inputs)  // 80
  i32 StartAPriori1(1: AcquisitionSettings settings, 2: i32 readingDistance, 3: ImageShape shape)  // 81
  i32 StopAPriori()  // 82
  i32 LoadJob(1: i16 bankIndex)  // 83
  i32 NewJob(1: i16 bankIndex, 2: binary acquisitionRecipe)  // 84
  i32 NewJob1(1: i16 bankIndex, 2: AcquisitionSettings settings, 3: i32 readingDistance, 4: ImageShape shape)  // 85
  i32 UploadEnvironmentInfo(1: binary environmentInfo)  // 86
  i32 LoadEnvironment()  // 87
  i32 LoadEnvironmentAndJob(1: i16 bankIndex)  // 88
  i32 SetJobName(1: string name)  // 89
  JobNameResult GetJobName()  // 90
  i32 UpgradeEnvironmentConfiguration(1: i16 bankIndex)  // 91
  i32 UpgradeJobConfiguration()  // 92
  i32 EndConfiguration()  // 93
  i32 CancelConfiguration()  // 94
  BinaryResult DownloadAPrioriInfo()  // 95
  i32 StartLive()  // 96
  i32 StopLive()  // 97
  i32 StartContinuous()  // 98
  i32 StopContinuous()  // 99
  i32 UploadJobInfo(1: binary jobInfo)  // 100
  i32 StartAcquireUnstagedImage()  // 101
  i32 StartAcquireUnstagedLiveImage()  // 102
  i32 StopAcquireUnstagedImage()  // 103
  AcquisitionResult FinalizeAcquireUnstagedImage(1: i32 waitTimeMs)  // 104
  i32 UploadUnstagedImage(1: ImageData image)  // 105
  i32 StartProcessUnstagedImage()  // 106
  i32 StartProcessUnstagedImageSingleThread()  // 107
  i32 StopProcessUnstagedImage()  // 108
  ProcessingResult FinalizeProcessUnstagedImage(1: i32 waitTimeMs)  // 109
  ImageResult DownloadUnstagedImage()  // 110
  i32 UnStageImage(1: i64 imageId)  // 111
  StageImageResult StageImage(1: i32 labelIndex)  // 112
  ImageResult DownloadStagedImage(1: i64 imageId)  // 113
  TaggedImageListResult GetStagedImageList()  // 114
  i32 StartTrain()  // 115
  i32 StopTrain()  // 116
  TrainResult FinalizeTrain(1: i32 waitTimeMs)  // 117
}
