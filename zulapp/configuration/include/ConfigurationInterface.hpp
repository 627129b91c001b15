// ConfigurationInterface: the object that serves one client of the remote
// configuration service (one per TCP connection of the configuration port,
// one per web session's Client-GUID), with its device state "Remote
// Configurator" and the configuration interface's own work items.
//
// How a method reaches the object: the drivers call it on their pool
// threads (or the HTTP request's thread) holding a strong reference; the
// object lock serialises the calls of one client, and every wait on a work
// item releases it.
//
// ConfigurationInterfaceState is current while the client's session is
// open. It owns the web server through the client's token while it runs,
// runs the operative mode the session's image methods install, streams that
// mode's containers to the client's own image socket (web clients only) and
// hands them to the live image queue while its live-queue flag is set.
//
// Lock order: the interface's object lock, then a work item's lock, then the
// store's and the Supervisor's. The state's "Mutex", then its object lock,
// then the web server's; the state's container handlers take only its
// object lock and release it before they call the web server or the
// interface (the live-queue intake takes the state's "Intake" mutex, then
// the interface's object lock).
//
// The state may outlive its interface: after a session's EndSession with a
// reset the device waits for the reset in this state while the client's
// connection, and with it the interface, goes. The state therefore keeps
// the interface's token and client id itself, and the interface detaches
// itself from the live-queue intake when it goes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "DeviceStates.hpp"
#include "EventQueue.hpp"
#include "HierarchicalConfigurator.hpp"
#include "IOperativeMode.hpp"
#include "ImageWorkingItem.hpp"
#include "IWebServer.hpp"
#include "LiveImageWorkItem.hpp"
#include "ThreadPool.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.StatePromise.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

class ConfigurationInterface;

struct ConfigurationInterfaceStateInfo {};

class ConfigurationInterfaceState final
    : public BaseDeviceState<ConfigurationInterfaceStateInfo, ConfigurationInterfaceState>,
      public IRunningDeviceState {
public:
    explicit ConfigurationInterfaceState(ConfigurationInterface& owner);
    ~ConfigurationInterfaceState() override;

    bool StartAction(bool& markStarted) ZIDUD_REQUIRES(this);
    void StopAction() ZIDUD_REQUIRES(this);

    // The current operative mode, empty when none.
    SharedPtr<IOperativeMode> GetOperativeMode() override;
    // Makes mode (or none) the current operative mode with the image
    // socket's priority while it runs; liveQueue hands its containers to
    // the live image queue. While started the old mode is stopped and the
    // new one started; the result is the new mode's start (true for none,
    // or while stopped).
    bool switchCurrentOperativeMode(const SharedPtr<IOperativeMode>& mode,
                                    std::optional<uint32_t> imageSocketPriority = std::nullopt,
                                    bool liveQueue = false);
    bool IsImageSocketConnected();
    // The Supervisor whose web server the state uses (set by the
    // interface's Build).
    void SetSupervisor(const SharedPtr<Supervisor>& root);
    // Called by the interface as it goes: no container reaches its live
    // queue afterwards (an intake in progress ends first).
    void DetachInterface();

private:
    // Mode mutex held, object lock not: the mode's container handler
    // subscribed (unsubscribed) and the mode started (stopped).
    bool StartMode(const SharedPtr<IOperativeMode>& mode);
    void StopMode(const SharedPtr<IOperativeMode>& mode);
    // Object lock held: the web server's priority for the client's socket.
    void ApplyImageSocketPriority(IWebServer& web) ZIDUD_REQUIRES(this);
    void ImageSocketConnected(const IWebServer::ClientIds& clientIds);
    void ImageSocketDisconnected(const IWebServer::ClientIds& clientIds);
    void ContainerCreated(IOperativeMode& mode, const SharedPtr<IContainer>& container);
    void AnalysisContainerCreated(IAnalysisOperativeMode& mode, const SharedPtr<IAnalysisContainer>& container);
    // The push to the client's image socket (when connected) and the
    // live-queue hand-off of one container.
    void Deliver(const SharedPtr<IContainer>& container, const SharedPtr<IAnalysisContainer>& analysis);

    // The interface's, fixed for its life.
    const SharedPtr<OwnerToken> ownerToken;
    const std::optional<std::string> clientId;
    VivedOzuzoveDezezazudNs::Threading::Mutex intakeMutex;
    ConfigurationInterface* intake ZIDUD_GUARDED_BY(intakeMutex);
    SharedPtr<Supervisor> supervisor ZIDUD_GUARDED_BY(this);
    // Containers are delivered from the start of the state's mode to the
    // beginning of its stop.
    bool delivering ZIDUD_GUARDED_BY(this) = false;
    bool imageSocketConnected ZIDUD_GUARDED_BY(this) = false;
    bool liveQueueFlag ZIDUD_GUARDED_BY(this) = false;
    std::optional<uint32_t> imageSocketPriority ZIDUD_GUARDED_BY(this);
    SharedPtr<IOperativeMode> currentOperativeMode ZIDUD_GUARDED_BY(this);
    // The web server owned and subscribed to by Start, given back by Stop.
    SharedPtr<IWebServer> webServer ZIDUD_GUARDED_BY(this);

    ZIDUD_INSTANCE_DELEGATE(ConfigurationInterfaceState, 2, containerCreated, ContainerCreated, IOperativeMode&,
                            const SharedPtr<IContainer>&);
    ZIDUD_INSTANCE_DELEGATE(ConfigurationInterfaceState, 2, analysisContainerCreated, AnalysisContainerCreated,
                            IAnalysisOperativeMode&, const SharedPtr<IAnalysisContainer>&);
    ZIDUD_INSTANCE_DELEGATE(ConfigurationInterfaceState, 1, imageSocketConnectedDelegate, ImageSocketConnected,
                            const IWebServer::ClientIds&);
    ZIDUD_INSTANCE_DELEGATE(ConfigurationInterfaceState, 1, imageSocketDisconnectedDelegate,
                            ImageSocketDisconnected, const IWebServer::ClientIds&);
};

class ConfigurationInterface final : public HierarchicalConfigurator, public ILiveImageOwner {
public:
    // What the creator gives: the web client's Client-GUID (absent for TCP).
    struct Options {
        std::optional<std::string> clientId;
        // Containers of a live registration that wait for the client's
        // GetLiveImage at most; later ones are not queued (at least 1).
        size_t liveImageQueueBound = 4;
    };

    // The base of the interface's own work items.
    class AsyncWorkItem : public virtual VivedOzuzoveDezezazudNs::CancellablePromiseBase {
    protected:
        AsyncWorkItem() noexcept = default;
    };

    enum class OperativeModeWorkItemState : int32_t { Installed = 0, Cancelled = 1 };
    static constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes OperativeModeWorkItemCodes{
        .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(OperativeModeWorkItemState::Cancelled),
    };

    // An operative mode installed in the configuration state: resolved only
    // by Cancel, which takes the mode out of the state.
    class OperativeModeWorkItem final
        : public AsyncWorkItem,
          public VivedOzuzoveDezezazudNs::CancellableStatePromise<OperativeModeWorkItemState,
                                                                  OperativeModeWorkItemCodes> {
    public:
        enum Kind : int32_t { Apriori = 0, Live = 1, Continuous = 2, LiveRegistration = 3 };

        OperativeModeWorkItem(ConfigurationInterface& owner, const SharedPtr<IOperativeMode>& installed,
                              int32_t modeKind) noexcept;
        ~OperativeModeWorkItem() override;

        // Called without the interface's lock: the state is switched to no
        // mode (contract), then the item is final.
        bool TryCancel() override ZIDUD_REQUIRES(this);
        OperativeModeWorkItemState ReadState();
        int32_t GetKind() const noexcept { return kind; }
        const SharedPtr<IOperativeMode>& GetMode() const noexcept { return mode; }

    private:
        ConfigurationInterface& manager;
        const SharedPtr<IOperativeMode> mode;
        const int32_t kind;
    };

    // What a live-registration item keeps of its container's image.
    struct LiveImage {
        SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> image;
        Point2D anchor;
        Point2D sensorAnchor;
        IContainer::Status status;
    };

    // One container of a live registration in the live image queue. It is a
    // sharing agent of the container's buffer from its image's arrival until
    // it is final: consumed, removed, cleared, or its session ended.
    class ConfigurationInterfaceWorkItem final : public LiveImageWorkItem {
    public:
        explicit ConfigurationInterfaceWorkItem(ConfigurationInterface& owner) noexcept;
        ~ConfigurationInterfaceWorkItem() override;
        // Empty until the container's image has arrived.
        SharedPtr<LiveImage> GetLiveImage();

    protected:
        void OnImageAcquired(IContainer& container, const AcquisitionImagePtr& image, const Point2D& imageAnchor,
                             const Point2D& sensorAnchor, const Index2D& shape,
                             IContainer::AgentIterator& agents) override;

    private:
        SharedPtr<LiveImage> liveImage ZIDUD_GUARDED_BY(this);
    };

    ConfigurationInterface(const Options& options, const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& waitToken);
    ~ConfigurationInterface() override;

    SharedPtr<IDeviceState> GetDeviceState() override;
    // Keeps the Supervisor, takes the two pools and computes the usable
    // sensor area and the border margin.
    void Build(const SharedPtr<Supervisor>& root) override;

    struct KeepAliveResult {
        int32_t returnType = 0;
        int32_t level = 0;
        bool isDeviceOwnable = false;
    };
    KeepAliveResult KeepAlive() ZIDUD_EXCLUDES(this);
    // The keep-alive time the driver captured into the call's context.
    static int32_t GetKeepAliveMs(int32_t captured) noexcept { return captured; }

    // The live-queue intake (the state's container handler): while the
    // pending item is a live registration, an item for the container joins
    // the back of the queue.
    void LiveQueueIntake(const SharedPtr<IContainer>& container) ZIDUD_EXCLUDES(this);
    // Object lock held: every item of the queue taken out and ended (its
    // container detached, its buffer given back).
    void ClearLiveImageQueue() ZIDUD_REQUIRES(this);
    // Object lock held: the oldest item, taken out of the queue, or empty.
    SharedPtr<ConfigurationInterfaceWorkItem> TakeLiveImageWorkItem() ZIDUD_REQUIRES(this);
    size_t LiveImageQueueLength() ZIDUD_REQUIRES(this) { return liveImageQueue.size(); }

    // ILiveImageOwner: under the object lock, the item taken out of the
    // queue onto the Supervisor's finalization queue.
    void RetireWorkItem(const LiveImageWorkItem& item) override ZIDUD_EXCLUDES(this);

    // ---- image acquisition, photometry, focus and a-priori acquisition ----
    // (ConfigurationImageMethods.cpp) The service's structures as these
    // methods read and fill them.
    struct AcquisitionSettings {
        int32_t exposureTime = 0;
        int32_t gain = 0;
        int32_t gainIncreasing = 0;  // 2 to 16 give the gain index 1 to 15, anything else 0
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
        SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> rawData;
        ImageShape shape;
    };
    // state: 0 succeeded, 1 failed, 2 cancelled, 128 not known.
    struct AcquiredImageResult {
        int32_t returnType = 1;
        int32_t state = 128;
        ImageData image;
        int64_t acquisitionStartedTimestamp = 0;
        int64_t acquisitionCompletedTimestamp = 0;
    };
    struct PhotometryResult {
        int32_t returnType = 1;
        int32_t state = 128;
        int32_t exposureTime = 0;
        int32_t gainStep = 0;
    };
    struct FocusResult {
        int32_t returnType = 1;
        int32_t state = 128;
        int32_t focusLevel = 0;
    };

    // One image acquired for the client with the window it asked for: kind
    // 0 staged (FinalizeAcquireImage collects it), 1 unstaged.
    // (The image item comes first: its promise state is 16-byte aligned.)
    class AcquireImageWorkItem final : public ImageWorkingItem, public AsyncWorkItem {
    public:
        enum Kind : int32_t { Staged = 0, Unstaged = 1 };
        struct Geometry {
            RowColumn windowOffset;  // the requested field inside the aligned window
            RowColumn cropSize;      // {height, width}
            RowColumn sensorAnchor;  // as requested
        };
        AcquireImageWorkItem(ConfigurationInterface& owner, const Sources& triggerSources, int32_t itemKind,
                             const Geometry& requested);
        ~AcquireImageWorkItem() override;
        int32_t GetKind() const noexcept { return kind; }
        const Geometry& GetGeometry() const noexcept { return geometry; }

    private:
        ConfigurationInterface& manager;
        const int32_t kind;
        const Geometry geometry;
    };

    // The service methods; each takes the object lock, and the waits release it.
    int32_t StartAcquireImage(const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& recipeDocument,
                              const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& inputsDocument)
        ZIDUD_EXCLUDES(this);
    int32_t StartAcquireImage1(const AcquisitionSettings& settings, int32_t readingDistance, const ImageShape& shape)
        ZIDUD_EXCLUDES(this);
    int32_t StopAcquireImage() ZIDUD_EXCLUDES(this);
    AcquiredImageResult FinalizeAcquireImage(int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    int32_t StartPhotometry(int32_t maximumExposureTime, const ImageShape& shape,
                            const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& inputsDocument) ZIDUD_EXCLUDES(this);
    int32_t StopPhotometry() ZIDUD_EXCLUDES(this);
    PhotometryResult FinalizePhotometry(int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    int32_t StartFocus(const AcquisitionSettings& settings, const ImageShape& shape,
                       const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& inputsDocument) ZIDUD_EXCLUDES(this);
    int32_t StopFocus() ZIDUD_EXCLUDES(this);
    FocusResult FinalizeFocus(int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    int32_t StartAPriori(const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& recipeDocument,
                         const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& inputsDocument) ZIDUD_EXCLUDES(this);
    int32_t StartAPriori1(const AcquisitionSettings& settings, int32_t readingDistance, const ImageShape& shape)
        ZIDUD_EXCLUDES(this);
    int32_t StopAPriori() ZIDUD_EXCLUDES(this);
    // A Finalize time-out in milliseconds as the microsecond wait: negative
    // values pass unchanged, the product is taken in 64 bits.
    static long FinalizeWaitUs(int32_t timeoutMs) noexcept {
        return timeoutMs < 0 ? static_cast<long>(timeoutMs) : static_cast<long>(int64_t{timeoutMs} * 1000);
    }
    // ---- end of the image methods ----

    // ---- environment and job documents, running job and job lists ----
    // (ConfigurationDocumentMethods.cpp, ConfigurationJobListMethods.cpp)
    // Documents travel as XML text; each method takes the object lock.
    using Document = SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>;
    struct DocumentResult {
        int32_t returnType = 2;
        Document rawData;
    };
    struct JobIdResult {
        int32_t returnType = 0;
        int16_t id = 0;
    };
    struct JobNameResult {
        int32_t returnType = 1;
        int16_t id = 0;
        std::string name;
    };
    // restoredWhat: the service bits restored (never the unset 129).
    struct RestoreDefaultsResult {
        int32_t returnType = 1;
        int32_t restoredWhat = 0;
    };
    struct CumulativeDocument {
        int16_t id = 0;
        Document rawData;
    };
    struct CumulativeListResult {
        int32_t returnType = 2;
        std::vector<CumulativeDocument> jobs;
    };
    struct JobEntry {
        int16_t id = 0;
        std::string name;
    };
    struct JobListResult {
        int32_t returnType = 2;
        std::vector<JobEntry> jobs;
    };
    // RestoreDefaults' service bits.
    static constexpr int32_t RestoreEnvironment = 1;
    static constexpr int32_t RestoreJobs = 2;
    static constexpr int32_t RestoreKeyValue = 4;

    // LoadEnvironment, LoadJob and SetRunningJob are the configurator's own
    // (the driver holds the object lock around them).
    int32_t LoadEnvironmentAndJob(int16_t bankIndex) ZIDUD_EXCLUDES(this);
    int32_t UpgradeEnvironmentConfiguration(int16_t bankIndex) ZIDUD_EXCLUDES(this);
    int32_t UpgradeJobConfiguration() ZIDUD_EXCLUDES(this);
    int32_t NewJob(int16_t bankIndex, const Document& aprioriDocument) ZIDUD_EXCLUDES(this);
    int32_t NewJob1(int16_t bankIndex, const AcquisitionSettings& settings, int32_t readingDistance,
                    const ImageShape& shape) ZIDUD_EXCLUDES(this);
    int32_t UploadEnvironmentInfo(const Document& document) ZIDUD_EXCLUDES(this);
    int32_t UploadJobInfo(const Document& document) ZIDUD_EXCLUDES(this);
    DocumentResult UpConvertEnvironmentInfo(const Document& document) ZIDUD_EXCLUDES(this);
    DocumentResult UpConvertJobInfo(const Document& document) ZIDUD_EXCLUDES(this);
    DocumentResult DownloadEnvironmentInfo() ZIDUD_EXCLUDES(this);
    DocumentResult DownloadActualEnvironmentInfo() ZIDUD_EXCLUDES(this);
    DocumentResult DownloadJobInfo() ZIDUD_EXCLUDES(this);
    DocumentResult DownloadActualJobInfo() ZIDUD_EXCLUDES(this);
    DocumentResult DownloadAPrioriInfo() ZIDUD_EXCLUDES(this);
    DocumentResult DownloadTrainingStats() ZIDUD_EXCLUDES(this);
    DocumentResult DownloadActualTrainingStats() ZIDUD_EXCLUDES(this);
    JobNameResult GetJobName() ZIDUD_EXCLUDES(this);
    int32_t SetJobName(const std::string& name) ZIDUD_EXCLUDES(this);
    JobIdResult GetRunningJob() ZIDUD_EXCLUDES(this);
    JobIdResult GetActualRunningJob() ZIDUD_EXCLUDES(this);
    int32_t ClearJob(int16_t bankIndex) ZIDUD_EXCLUDES(this);
    RestoreDefaultsResult RestoreDefaults(int32_t parts) ZIDUD_EXCLUDES(this);
    // The web server's rendered documents: {2, empty} while not rendered.
    DocumentResult GetHardwareInfo() ZIDUD_EXCLUDES(this);
    DocumentResult GetDefaultEnvironment() ZIDUD_EXCLUDES(this);
    // Microseconds of the board clock; 0 before its base time is set.
    static int64_t GetCurrentTimeStamp() noexcept;
    // One element per non-empty bank, in bank order; {2, empty} when a bank
    // cannot be opened or written.
    CumulativeListResult DownloadCumulativeAPrioriInfo() ZIDUD_EXCLUDES(this);
    CumulativeListResult DownloadCumulativeJobInfo() ZIDUD_EXCLUDES(this);
    CumulativeListResult DownloadCumulativeTrainingStats() ZIDUD_EXCLUDES(this);
    CumulativeListResult DownloadActualCumulativeAPrioriInfo() ZIDUD_EXCLUDES(this);
    CumulativeListResult DownloadActualCumulativeJobInfo() ZIDUD_EXCLUDES(this);
    CumulativeListResult DownloadActualCumulativeTrainingStats() ZIDUD_EXCLUDES(this);
    // One element per bank index (an empty slot has an empty name); {2,
    // empty} when a bank cannot be opened or its name read.
    JobListResult GetJobList() ZIDUD_EXCLUDES(this);
    JobListResult GetActualJobList() ZIDUD_EXCLUDES(this);
    // ---- end of the environment and job methods ----

    SharedPtr<ConfigurationInterfaceState> GetConfigurationState() const noexcept { return configurationState; }
    SharedPtr<ThreadPool> GeneralPool() ZIDUD_REQUIRES(this) { return generalPool; }
    SharedPtr<ThreadPool> ProcessingPool() ZIDUD_REQUIRES(this) { return processingPool; }
    RowColumn UsableSensorArea() ZIDUD_REQUIRES(this) { return usableSensorArea; }
    RowColumn BorderMargin() ZIDUD_REQUIRES(this) { return borderMargin; }
    const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& SessionWaitToken() const noexcept { return sessionWaitToken; }

    // ---- key/value store, factory copy, compatibility and storage checks ----
    struct BinaryResult {
        int32_t returnType = 1;
        std::string rawData;
    };
    struct KeyListResult {
        int32_t returnType = 1;
        std::vector<std::string> keys;
    };
    struct StorageValidityResult {
        int32_t returnType = 2;
        int32_t storageState = 128;
    };
    // The key/value modification: opened with its hold on the JobStorage
    // (shared with an open session), changed, committed or dropped.
    int32_t LoadKeyValue() ZIDUD_EXCLUDES(this);
    int32_t AddValue(const std::string& key, const std::string& value) ZIDUD_EXCLUDES(this);
    int32_t RemoveValue(const std::string& key) ZIDUD_EXCLUDES(this);
    int32_t Clear() ZIDUD_EXCLUDES(this);
    // Object lock held by the driver; termination receives the hold to give
    // back once it has unlocked. A refused commit drops the modification too.
    int32_t EndKeyValue(OwnerTermination& termination) ZIDUD_REQUIRES(this);
    // Object lock held on entry, released on return.
    int32_t CancelKeyValue() ZIDUD_RELEASE(this);
    // Object lock held by the driver.
    BinaryResult GetValue(const std::string& key) ZIDUD_REQUIRES(this);
    BinaryResult GetActualValue(const std::string& key) ZIDUD_REQUIRES(this);
    KeyListResult ListKeys() ZIDUD_EXCLUDES(this);
    KeyListResult ListActualKeys() ZIDUD_EXCLUDES(this);
    // The factory copy of the installed software on the recovery partition,
    // and booting it next.
    int32_t copyCurrentToFactory() ZIDUD_EXCLUDES(this);
    int32_t resetCurrentToFactory() ZIDUD_EXCLUDES(this);
    // 0 compatible, 7 not.
    int32_t CheckDeviceCompatibility(const std::string& modelName) ZIDUD_EXCLUDES(this);
    int32_t CheckManifestCompatibility(const std::string& document) ZIDUD_EXCLUDES(this);
    // Whether the job and environment the session sees (the running ones)
    // make a usable running job.
    StorageValidityResult CheckStorageValidity() ZIDUD_EXCLUDES(this);
    StorageValidityResult CheckActualStorageValidity() ZIDUD_EXCLUDES(this);

private:
    StorageValidityResult CheckStorage(bool actual) ZIDUD_EXCLUDES(this);

public:

    // ---- package upload and download, network settings ----
    // (ConfigurationPackageMethods.cpp, ConfigurationNetworkMethods.cpp)
    // state: 0 succeeded or completed, 1 failed, 2 cancelled, 128 not known.
    struct PackageStateResult {
        int32_t returnType = 1;
        int32_t state = 128;
    };
    struct UploadManifestResult {
        int32_t returnType = 1;
        int32_t state = 128;
        std::vector<std::string> capsuleIds;
    };
    // The buffers are never empty references: an empty buffer when there is
    // nothing to hand over.
    struct DownloadManifestResult {
        int32_t returnType = 1;
        int32_t state = 128;
        SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> manifestInstance;
        std::vector<std::string> capsuleIds;
    };
    struct DownloadCapsuleResult {
        int32_t returnType = 1;
        int32_t state = 128;
        SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> capsuleInstance;
    };
    // The session's one package transfer, driven a stage at a time on the
    // general pool; the Finalize methods wait (object lock released) with
    // the session wait token.
    int32_t StartUploadPackage() ZIDUD_EXCLUDES(this);
    int32_t StartUploadManifest(const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& manifest) ZIDUD_EXCLUDES(this);
    UploadManifestResult FinalizeUploadManifest(int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    int32_t StartUploadCapsule(const std::string& capsuleId, const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& bytes)
        ZIDUD_EXCLUDES(this);
    PackageStateResult FinalizeUploadCapsule(const std::string& capsuleId, int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    int32_t StartCommit() ZIDUD_EXCLUDES(this);
    PackageStateResult FinalizeCommit(int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    int32_t StopUploadPackage() ZIDUD_EXCLUDES(this);
    PackageStateResult FinalizeUploadPackage(int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    int32_t StartDownloadPackage() ZIDUD_EXCLUDES(this);
    int32_t StartDownloadManifest() ZIDUD_EXCLUDES(this);
    DownloadManifestResult FinalizeDownloadManifest(int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    int32_t StartDownloadCapsule(const std::string& capsuleId) ZIDUD_EXCLUDES(this);
    DownloadCapsuleResult FinalizeDownloadCapsule(const std::string& capsuleId, int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    int32_t StopDownloadPackage() ZIDUD_EXCLUDES(this);
    PackageStateResult FinalizeDownloadPackage(int32_t timeoutMs) ZIDUD_EXCLUDES(this);

    // The IPv4 settings as the service carries them: addressingMode 0
    // static, 3 reported for DHCP (any other value asks for DHCP); dotted
    // quads, "0.0.0.0" for no gateway.
    struct NetworkSettings {
        int32_t addressingMode = 129;
        std::string ipAddress;
        std::string netmask;
        std::string gateway;
    };
    struct NetworkConfigurationResult {
        int32_t returnType = 0;
        NetworkSettings currentCfg;
    };
    NetworkConfigurationResult GetNetworkConfiguration() ZIDUD_EXCLUDES(this);
    // responseSent: the promise the driver makes final once the reply to
    // this call has been written (or failed); an accepted change is applied
    // only then. 0 accepted, 1 no session or the Ethernet manager busy or
    // stopped, 8 invalid settings.
    int32_t SetNetworkConfiguration(const NetworkSettings& settings,
                                    const SharedPtr<VivedOzuzoveDezezazudNs::PromiseBase>& responseSent)
        ZIDUD_EXCLUDES(this);
    // ---- end of the package and network methods ----

    // ---- unstaged and staged images, training ----
    // (ConfigurationUnstagedMethods.cpp, ConfigurationTrainingMethods.cpp)
    // The session's one unstaged image: the 8-bit image and where the job's
    // field of view begins inside it (row, column). It outlives the session.
    struct UnstagedImage {
        SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> sampleImage;
        RowColumn trainAnchor;
    };
    // state: 0 succeeded, 1 failed, 2 cancelled, 128 not known.
    struct AcquisitionResult {
        int32_t returnType = 1;
        int32_t state = 128;
        int64_t acquisitionStartedTimestamp = 0;
        int64_t acquisitionCompletedTimestamp = 0;
    };
    struct ImageResult {
        int32_t returnType = 1;
        int32_t state = 0;
        ImageData image;
    };
    struct StageImageResult {
        int32_t returnType = 1;
        int64_t imageId = 0;
    };
    struct TaggedImage {
        int64_t imageId = 0;
        int32_t label = 0;
    };
    struct TaggedImageListResult {
        int32_t returnType = 1;
        std::vector<TaggedImage> images;
    };
    struct TrainResult {
        int32_t returnType = 1;
        int32_t state = 128;
        int64_t processingStartedTimestamp = 0;
        int64_t processingCompletedTimestamp = 0;
    };
    static constexpr int32_t SampleLimitReached = 11;
    static constexpr int32_t WaitTimedOut = 15;
    // Uploads need sizes of at least 1 whose product (64-bit) the data holds;
    // anything else leaves no unstaged image.
    // An image of the job's padded field of view acquired at once (no
    // trigger inputs) becomes the unstaged image at its Finalize.
    int32_t StartAcquireUnstagedImage() ZIDUD_EXCLUDES(this);
    // The same acquisition on the job's own triggers.
    int32_t StartAcquireUnstagedLiveImage() ZIDUD_EXCLUDES(this);
    int32_t StopAcquireUnstagedImage() ZIDUD_EXCLUDES(this);
    AcquisitionResult FinalizeAcquireUnstagedImage(int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    int32_t UploadUnstagedImage(const ImageData& image) ZIDUD_EXCLUDES(this);
    ImageResult DownloadUnstagedImage() ZIDUD_EXCLUDES(this);
    // A sample the store refuses answers 2 and keeps the unstaged image.
    StageImageResult StageImage(int32_t label) ZIDUD_EXCLUDES(this);
    int32_t UnStageImage(int64_t imageId) ZIDUD_EXCLUDES(this);
    ImageResult DownloadStagedImage(int64_t imageId) ZIDUD_EXCLUDES(this);
    TaggedImageListResult GetStagedImageList() ZIDUD_EXCLUDES(this);
    // Training of the on-flight job on the general pool; FinalizeTrain
    // writes the model as the job's "chain" when the wait found it trained
    // and the session still edits the same job (else 2, nothing written).
    int32_t StartTrain() ZIDUD_EXCLUDES(this);
    int32_t StopTrain() ZIDUD_EXCLUDES(this);
    TrainResult FinalizeTrain(int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    // Object lock held: the current unstaged image, or empty.
    SharedPtr<UnstagedImage> CurrentUnstagedImage() ZIDUD_REQUIRES(this) { return unstagedImage; }

    // (ConfigurationUnstagedProcessMethods.cpp) The classification of the
    // unstaged image with the job's "chain", read inside the image only
    // (an image that does not cover the window answers 2). The two-thread
    // run takes two workers of the processing pool, whatever its size (a
    // pool of one worker answers 2); the single-thread run takes one.
    struct ProcessingResult {
        int32_t returnType = 1;
        bool valid = false;
        int32_t label = -1;
        double confidence = 100.0;
        int64_t processingStartedTimestamp = 0;
        int64_t processingCompletedTimestamp = 0;
    };
    int32_t StartProcessUnstagedImage() ZIDUD_EXCLUDES(this);
    int32_t StartProcessUnstagedImageSingleThread() ZIDUD_EXCLUDES(this);
    int32_t StopProcessUnstagedImage() ZIDUD_EXCLUDES(this);
    ProcessingResult FinalizeProcessUnstagedImage(int32_t timeoutMs) ZIDUD_EXCLUDES(this);
    // Object lock held: the classification runs on pool from now on (tests
    // give pools of other sizes than the processing CPUs').
    void ReplaceProcessingPool(const SharedPtr<ThreadPool>& pool) ZIDUD_REQUIRES(this) { processingPool = pool; }

private:
    SharedPtr<UnstagedImage> unstagedImage ZIDUD_GUARDED_BY(this);
    // The stamp of the samples the pending training runs over.
    uint64_t trainingMark ZIDUD_GUARDED_BY(this) = 0;
    // What a classification run of the unstaged image is set up from.
    struct UnstagedRun;
    int32_t PrepareUnstagedRun(UnstagedRun& run) ZIDUD_REQUIRES(this);
    int32_t BeginUnstagedRun(const SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase>& item)
        ZIDUD_REQUIRES(this);
    int32_t StartUnstagedAcquisition(bool onJobTriggers) ZIDUD_EXCLUDES(this);
    // The opening checks of the Stop and Finalize methods of a job's work
    // item: no session 1, no job 4, nothing pending 2; else 0 with the
    // pending item (whose kind the caller checks).
    int32_t PendingJobItem(SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase>& item) ZIDUD_REQUIRES(this);
    // A Finalize wait's result as the code: 0 resolved, 15 timed out, 2 ended
    // by the wait token; a failed wait breaks the contract.
    static int32_t FinalizeWaitCode(VivedOzuzoveDezezazudNs::PromiseWaitResult waited);

public:
    // ---- end of the unstaged and staged images, training ----

    // ---- live images, live and continuous runs, profiling ----
    // (ConfigurationLiveMethods.cpp, ConfigurationProfilingMethods.cpp)
    // A live registration installs an acquisition-only mode whose containers
    // queue for GetLiveImage (3: the oldest has no image yet; each image is
    // copied into the result and its buffer given back at once). StartLive
    // runs the edited job on its triggers and outputs, StartContinuous
    // without triggers; the Stop methods and UnRegisterToLive end them.
    int32_t RegisterToLive(const AcquisitionSettings& settings, int32_t readingDistance, const ImageShape& shape)
        ZIDUD_EXCLUDES(this);
    int32_t UnRegisterToLive() ZIDUD_EXCLUDES(this);
    AcquiredImageResult GetLiveImage() ZIDUD_EXCLUDES(this);
    int32_t StartLive() ZIDUD_EXCLUDES(this);
    int32_t StopLive() ZIDUD_EXCLUDES(this);
    int32_t StartContinuous() ZIDUD_EXCLUDES(this);
    int32_t StopContinuous() ZIDUD_EXCLUDES(this);
    size_t LiveImageQueueBound() const noexcept { return liveImageQueueBound; }
    // The packed copy of a live image that GetLiveImage hands out: one pass
    // over the pixels into new storage; empty when the image is not usable.
    static SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> CopyLiveImage(
        const SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& image) noexcept;

    // The running state's profiling, without a session (2 while another
    // state is current). A dump hands out the completed records in creation
    // order without copying them; its context keeps the queue and the
    // records' segments until the reply has been written.
    struct ProfileDumpContext {
        SharedPtr<EventQueue> queue;
        SharedPtr<EventQueue::ItemAccessor> first;
        SharedPtr<EventQueue::ItemAccessor> last;
    };
    struct ProfileDataResult {
        int32_t returnType = 2;
        std::vector<SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>> rawDatas;
    };
    int32_t RegisterToProfile() ZIDUD_EXCLUDES(this);
    int32_t UnRegisterToProfile() ZIDUD_EXCLUDES(this);
    ProfileDataResult DumpProfileData(ProfileDumpContext& context) ZIDUD_EXCLUDES(this);

private:
    int32_t StartJobRun(int32_t kind) ZIDUD_EXCLUDES(this);
    int32_t StopModeItem(int32_t kind, bool needsJob) ZIDUD_EXCLUDES(this);
    const size_t liveImageQueueBound;

public:
    // ---- end of the live images, live and continuous runs, profiling ----



protected:
    // The session closes (or the object ends): the live image queue is
    // cleared, so that no container waits for this client.
    void SessionClosing() override ZIDUD_REQUIRES(this) { ClearLiveImageQueue(); }

private:
    const SharedPtr<ConfigurationInterfaceState> configurationState;
    RowColumn usableSensorArea ZIDUD_GUARDED_BY(this);
    RowColumn borderMargin ZIDUD_GUARDED_BY(this);
    const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken> sessionWaitToken;
    SharedPtr<ThreadPool> generalPool ZIDUD_GUARDED_BY(this);
    SharedPtr<ThreadPool> processingPool ZIDUD_GUARDED_BY(this);
    std::deque<SharedPtr<LiveImageWorkItem>> liveImageQueue ZIDUD_GUARDED_BY(this);
};

}  // namespace ORK710_NS
