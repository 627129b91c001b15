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
// whose type is the code. A field annotated (unset = "129") holds 129 until
// the device sets it, and that value never reaches a client: a reply that
// still holds it is not sent.

namespace py zulservice
namespace cpp zulservice

// For reference only: the body of a type 3 message. 13 the arguments of a
// known method were invalid, 14 the method is unknown.
exception THierarchicalConfiguratorException {
  1: i32 code (unset = "129")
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
  1: i32 addressingMode (unset = "129")  // 0 static, 1 DHCP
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
  1: i32 returnType (unset = "129")
  2: binary rawData
}

struct KeepAliveResult {
  1: i32 returnType (unset = "129")
  2: i32 level (unset = "129")
  3: bool isDeviceOwnable
}

struct JobIdResult {
  1: i32 returnType (unset = "129")
  2: i16 id
}

struct StorageValidityResult {
  1: i32 returnType (unset = "129")
  2: i32 storageState (unset = "129")
}

struct NetworkConfigurationResult {
  1: i32 returnType (unset = "129")
  2: NetworkSettings currentCfg
}

struct KeyListResult {
  1: i32 returnType (unset = "129")
  2: list<string> keys
}

struct ProfileDataResult {
  1: i32 returnType (unset = "129")
  2: list<binary> rawDatas
}

struct RestoreDefaultsResult {
  1: i32 returnType (unset = "129")
  2: i32 restoredWhat (unset = "129")
}

struct StateResult {
  1: i32 returnType (unset = "129")
  2: i32 state (unset = "129")
}

struct UploadManifestResult {
  1: i32 returnType (unset = "129")
  2: i32 state (unset = "129")
  3: list<string> capsuleIds
}

struct DownloadManifestResult {
  1: i32 returnType (unset = "129")
  2: i32 state (unset = "129")
  3: binary manifestInstance
  4: list<string> capsuleIds
}

struct DownloadCapsuleResult {
  1: i32 returnType (unset = "129")
  2: i32 state (unset = "129")
  3: binary capsuleInstance
}

struct PhotometryResult {
  1: i32 returnType (unset = "129")
  2: i32 state (unset = "129")
  3: i32 exposureTime
  4: i32 gainStep
}

struct FocusResult {
  1: i32 returnType (unset = "129")
  2: i32 state (unset = "129")
  3: i32 focusLevel
}

struct AcquiredImageResult {
  1: i32 returnType (unset = "129")
  2: i32 state (unset = "129")
  3: ImageData image
  4: i64 acquisitionStartedTimestamp
  5: i64 acquisitionCompletedTimestamp
}

struct ImageResult {
  1: i32 returnType (unset = "129")
  2: i32 state (unset = "129")
  3: ImageData image
}

struct AcquisitionResult {
  1: i32 returnType (unset = "129")
  2: i32 state (unset = "129")
  3: i64 acquisitionStartedTimestamp
  4: i64 acquisitionCompletedTimestamp
}

struct ProcessingResult {
  1: i32 returnType (unset = "129")
  2: bool valid
  3: i32 label
  4: double confidence
  5: i64 processingStartedTimestamp
  6: i64 processingCompletedTimestamp
}

struct TrainResult {
  1: i32 returnType (unset = "129")
  2: i32 state (unset = "129")
  3: i64 processingStartedTimestamp
  4: i64 processingCompletedTimestamp
}

struct StageImageResult {
  1: i32 returnType (unset = "129")
  2: i64 imageId
}

struct JobNameResult {
  1: i32 returnType (unset = "129")
  2: i16 id
  3: string name
}

struct JobListResult {
  1: i32 returnType (unset = "129")
  2: list<Job> jobs
}

struct CumulativeBinaryListResult {
  1: i32 returnType (unset = "129")
  2: list<CumulativeBinary> jobs
}

struct TaggedImageListResult {
  1: i32 returnType (unset = "129")
  2: list<TaggedImage> images
}

// Wait times are milliseconds; a negative one waits without limit, 0 only
// looks. Bank indices run from 0 to the bank count minus 1.
service ZULService {
  i64 GetCurrentTimeStamp()
  i32 GetKeepAliveMs()
  KeepAliveResult KeepAlive()
  BinaryResult GetHardwareInfo()
  BinaryResult GetDefaultEnvironment()
  BinaryResult UpConvertJobInfo(1: binary jobInfo)
  BinaryResult UpConvertEnvironmentInfo(1: binary environmentInfo)
  JobListResult GetJobList()
  CumulativeBinaryListResult DownloadCumulativeAPrioriInfo()
  CumulativeBinaryListResult DownloadCumulativeJobInfo()
  CumulativeBinaryListResult DownloadCumulativeTrainingStats()
  JobListResult GetActualJobList()
  CumulativeBinaryListResult DownloadActualCumulativeAPrioriInfo()
  CumulativeBinaryListResult DownloadActualCumulativeJobInfo()
  CumulativeBinaryListResult DownloadActualCumulativeTrainingStats()
  JobIdResult GetRunningJob()
  JobIdResult GetActualRunningJob()
  BinaryResult DownloadEnvironmentInfo()
  BinaryResult DownloadJobInfo()
  BinaryResult DownloadTrainingStats()
  BinaryResult DownloadActualEnvironmentInfo()
  BinaryResult DownloadActualJobInfo()
  BinaryResult DownloadActualTrainingStats()
  i32 RegisterToLive(1: AcquisitionSettings settings, 2: i32 readingDistance, 3: ImageShape shape)
  i32 UnRegisterToLive()
  AcquiredImageResult GetLiveImage()
  i32 CheckDeviceCompatibility(1: string deviceDescription)
  i32 CheckManifestCompatibility(1: binary manifest)
  StorageValidityResult CheckStorageValidity()
  StorageValidityResult CheckActualStorageValidity()
  NetworkConfigurationResult GetNetworkConfiguration()
  i32 LoadKeyValue()
  i32 AddValue(1: string key, 2: binary value)
  i32 RemoveValue(1: string key)
  BinaryResult GetValue(1: string key)
  BinaryResult GetActualValue(1: string key)
  KeyListResult ListKeys()
  KeyListResult ListActualKeys()
  i32 Clear()
  i32 EndKeyValue()
  i32 CancelKeyValue()
  i32 RegisterToProfile()
  ProfileDataResult DumpProfileData()
  i32 UnRegisterToProfile()
  i32 StartSession()
  i32 EndSession()
  i32 CancelSession()
  RestoreDefaultsResult RestoreDefaults(1: i32 selection)
  i32 ClearJob(1: i16 bankIndex)
  i32 SetRunningJob(1: i16 bankIndex)
  i32 StartUploadPackage()
  i32 StartUploadManifest(1: binary manifest)
  UploadManifestResult FinalizeUploadManifest(1: i32 waitTimeMs)
  i32 StartUploadCapsule(1: string capsuleId, 2: binary capsule)
  StateResult FinalizeUploadCapsule(1: string capsuleId, 2: i32 waitTimeMs)
  i32 StartCommit()
  StateResult FinalizeCommit(1: i32 waitTimeMs)
  i32 StopUploadPackage()
  StateResult FinalizeUploadPackage(1: i32 waitTimeMs)
  i32 StartDownloadPackage()
  i32 StartDownloadManifest()
  DownloadManifestResult FinalizeDownloadManifest(1: i32 waitTimeMs)
  i32 StartDownloadCapsule(1: string capsuleId)
  DownloadCapsuleResult FinalizeDownloadCapsule(1: string capsuleId, 2: i32 waitTimeMs)
  i32 StopDownloadPackage()
  StateResult FinalizeDownloadPackage(1: i32 waitTimeMs)
  i32 copyCurrentToFactory()
  i32 resetCurrentToFactory()
  i32 SetNetworkConfiguration(1: NetworkSettings settings)
  i32 Reset()
  i32 StartPhotometry(1: i32 maxExposureTime, 2: ImageShape shape, 3: binary inputs)
  i32 StopPhotometry()
  PhotometryResult FinalizePhotometry(1: i32 waitTimeMs)
  i32 StartFocus(1: AcquisitionSettings settings, 2: ImageShape shape, 3: binary inputs)
  i32 StopFocus()
  FocusResult FinalizeFocus(1: i32 waitTimeMs)
  i32 StartAcquireImage(1: binary acquisitionRecipe, 2: binary inputs)
  i32 StartAcquireImage1(1: AcquisitionSettings settings, 2: i32 readingDistance, 3: ImageShape shape)
  i32 StopAcquireImage()
  AcquiredImageResult FinalizeAcquireImage(1: i32 waitTimeMs)
  i32 StartAPriori(1: binary acquisitionRecipe, 2: binary inputs)
  i32 StartAPriori1(1: AcquisitionSettings settings, 2: i32 readingDistance, 3: ImageShape shape)
  i32 StopAPriori()
  i32 LoadJob(1: i16 bankIndex)
  i32 NewJob(1: i16 bankIndex, 2: binary acquisitionRecipe)
  i32 NewJob1(1: i16 bankIndex, 2: AcquisitionSettings settings, 3: i32 readingDistance, 4: ImageShape shape)
  i32 UploadEnvironmentInfo(1: binary environmentInfo)
  i32 LoadEnvironment()
  i32 LoadEnvironmentAndJob(1: i16 bankIndex)
  i32 SetJobName(1: string name)
  JobNameResult GetJobName()
  i32 UpgradeEnvironmentConfiguration(1: i16 bankIndex)
  i32 UpgradeJobConfiguration()
  i32 EndConfiguration()
  i32 CancelConfiguration()
  BinaryResult DownloadAPrioriInfo()
  i32 StartLive()
  i32 StopLive()
  i32 StartContinuous()
  i32 StopContinuous()
  i32 UploadJobInfo(1: binary jobInfo)
  i32 StartAcquireUnstagedImage()
  i32 StartAcquireUnstagedLiveImage()
  i32 StopAcquireUnstagedImage()
  AcquisitionResult FinalizeAcquireUnstagedImage(1: i32 waitTimeMs)
  i32 UploadUnstagedImage(1: ImageData image)
  i32 StartProcessUnstagedImage()
  i32 StartProcessUnstagedImageSingleThread()
  i32 StopProcessUnstagedImage()
  ProcessingResult FinalizeProcessUnstagedImage(1: i32 waitTimeMs)
  ImageResult DownloadUnstagedImage()
  i32 UnStageImage(1: i64 imageId)
  StageImageResult StageImage(1: i32 labelIndex)
  ImageResult DownloadStagedImage(1: i64 imageId)
  TaggedImageListResult GetStagedImageList()
  i32 StartTrain()
  i32 StopTrain()
  TrainResult FinalizeTrain(1: i32 waitTimeMs)
}
