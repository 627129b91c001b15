// The configuration interface's environment and job methods: loading the
// stored environment and jobs into the session, new jobs, the client's
// environment and job documents written into the loaded data or brought up
// to the current form, the downloads in the session's and the committed
// view, the job's name, the running job, deleting a job, restoring the
// store's defaults, and the device-wide documents.
#include <bit>
#include <limits>

#include "ConfigurationImageChecks.hpp"
#include "ConfigurationInterface.hpp"
#include "ExternalInterfaceData.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "RunningJob.hpp"
#include "TimerBio.h"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using Document = ConfigurationInterface::Document;
using DocumentResult = ConfigurationInterface::DocumentResult;
using Code = HierarchicalConfigurator::Code;
using imagechecks::DocumentCode;

// ---- the configurator's single modifications ----

bool HierarchicalConfigurator::OpenEnvironmentModification() {
    // Tested before the store is asked, so that an edit in progress is neither replaced nor lost.
    if (onFlightEnviromentModification) {
        return false;
    }
    SharedPtr<EnvironmentUpdate> update = supervisor->jobStorage->ModifyEnvironment();
    if (!update) {
        return false;
    }
    onFlightEnviromentModification = update;
    return true;
}

bool HierarchicalConfigurator::OpenJobModification(uint64_t bankIndex) {
    if (onFlightJobModification) {
        return false;
    }
    // The store can refuse by returning false or by leaving update empty, and both count as
    // failure. The member is assigned after both tests, so a refusal leaves the configurator
    // without a job modification, as before.
    SharedPtr<BankUpdate> update;
    if (!supervisor->jobStorage->ModifyBank(bankIndex, update) || !update) {
        return false;
    }
    onFlightJobModification = update;
    return true;
}

// Takes a new snapshot on each call, so the answer can differ from currentBank, which changes
// during a session without the running state following at once.
uint64_t HierarchicalConfigurator::RunningBank() { return Running().GetSnapshot().bankId; }

void HierarchicalConfigurator::RefreshCurrentBank() { currentBank = static_cast<int64_t>(RunningBank()); }

namespace configuration_document_methods {
namespace {

// Compared unsigned: a negative index is out of range.
bool ValidBank(int16_t bankIndex) {
    // The index is widened with its sign first and then read as unsigned: -1 becomes
    // 18446744073709551615, which is not below the number of banks, so one comparison covers both
    // ends of the range.
    return static_cast<uint64_t>(static_cast<int64_t>(bankIndex)) < ReservedArea::NumberOfBanks();
}

// The requested anchor moved by the usable-area margin; false when a value
// is negative or the sum does not fit.
bool SensorAnchor(int64_t row, int64_t column, const RowColumn& margin, RowColumn& anchor) {
    // Each of the four terms is limited to 4294967295, so the 64-bit additions below cannot wrap;
    // the largest possible sum is 8589934590. A requested row of 10 with a margin of 4 gives an
    // anchor row of 14.
    constexpr uint64_t Top = std::numeric_limits<uint32_t>::max();
    if (row < 0 || column < 0 || static_cast<uint64_t>(row) > Top || static_cast<uint64_t>(column) > Top ||
        margin.row > Top || margin.column > Top) {
        return false;
    }
    anchor = RowColumn{static_cast<uint64_t>(row) + margin.row, static_cast<uint64_t>(column) + margin.column};
    return true;
}

// The job options a job starts from: the session view's environment's, or
// the store's defaults when no environment can be opened. False when the
// environment's own cannot be read (a store another program wrote).
bool DefaultJobOptionsOf(const SharedPtr<EnvironmentAccessorBase>& environment, JobStorage& storage,
                         DefaultJobOptions& options) {
    // Having no environment is not an error here: the store's defaults stand in and the answer is
    // true. False is left for an environment that exists but cannot be read.
    if (!environment) {
        options = storage.Defaults().defaultEnvironmentOptions.defaultJobOptions;
        return true;
    }
    return environment->GetDefaultJobOptions(options);
}

// The same for the environment options.
bool DefaultEnvironmentOptionsOf(const SharedPtr<EnvironmentAccessorBase>& environment, JobStorage& storage,
                                 ExternalInterfaceData::EnvironmentOptions& options) {
    if (!environment) {
        options = storage.Defaults().defaultEnvironmentOptions;
        return true;
    }
    return ExternalInterfaceData::CreateDefaultEnvironmentOptions(*environment, options);
}

// The job options written into a job, in their order.
bool WriteJobOptions(BankModifierBase& job, const DefaultJobOptions& options) {
    // The chain stops at the first setter that fails, and what the earlier setters wrote stays in
    // the job. CreateJob therefore drops the whole job on false.
    return job.SetInputs(options.inputs.data(), options.inputs.data() + options.inputs.size()) &&
           job.SetLabels(options.labels.data(), options.labels.data() + options.labels.size()) &&
           job.SetUnclassifiedName(options.unclassifiedName) && job.SetUnknownName(options.unknownName) &&
           job.SetAssertionDelayInMs(options.assertionDelay);
}

// Success needs both the flag and a document; otherwise the default result goes back without data.
// The document is taken by reference, so callers may fill it in the same call expression that
// passes it: it is read here after the writer has run.
DocumentResult Written(bool written, const Document& document) {
    DocumentResult result;
    if (written && document) {
        result.returnType = Code::Done;
        result.rawData = document;
    }
    return result;
}

// A copy of a rendered document; {2, empty} when there is none.
DocumentResult Rendered(const Document& document) {
    // An empty buffer is treated like a missing one, so a client does not receive a successful
    // answer with nothing in it.
    if (!document || document->GetLength() <= 0) {
        return DocumentResult{};
    }
    // The result gets its own buffer and does not share the web server's. Written still tests the
    // copy, so an empty pointer would end in the default result.
    return Written(true, MakeShared<BytesBuffer>(*document));
}

// What a new job is made of, checked before anything changes.
struct NewJobRequest {
    // Height is kept as row and width as column.
    RowColumn shape;
    // Already includes the usable-area margin, because SensorAnchor adds it before the request is
    // handed to CreateJob.
    RowColumn sensorAnchor;
    BankPhotometry photometry;
    int32_t readingDistance = 0;
};

}  // namespace
}  // namespace configuration_document_methods

// ---- loading ----

int32_t ConfigurationInterface::LoadEnvironmentAndJob(int16_t bankIndex) {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return Code::NoSession;
    }
    // Both modifications must be closed at this point. The rollback below can then drop the
    // environment modification knowing that this call opened it, and no earlier edits are lost.
    if (HasPendingWorkItem() || HasJobModification() || HasEnvironmentModification()) {
        return Code::Busy;
    }
    if (!configuration_document_methods::ValidBank(bankIndex)) {
        return Code::InvalidArgument;
    }
    if (!OpenEnvironmentModification()) {
        return Code::Refused;
    }
    // Loading is all or nothing. If the bank cannot be opened, the environment is dropped again;
    // left open, it would make the next attempt answer Busy.
    if (!OpenJobModification(static_cast<uint64_t>(bankIndex))) {
        DropEnvironmentModification();
        return Code::Refused;
    }
    return Code::Done;
}

// Completes a session that has the environment open but no job: the bank's job is opened beside it
// and the environment's edits stay as they are. LoadEnvironmentAndJob cannot serve here, since it
// answers Busy once either modification is open. On failure the environment modification remains
// open.
int32_t ConfigurationInterface::UpgradeEnvironmentConfiguration(int16_t bankIndex) {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return Code::NoSession;
    }
    if (!HasEnvironmentModification() || HasJobModification()) {
        return Code::Refused;
    }
    if (!configuration_document_methods::ValidBank(bankIndex)) {
        return Code::InvalidArgument;
    }
    return OpenJobModification(static_cast<uint64_t>(bankIndex)) ? Code::Done : Code::Refused;
}

// The mirror case of UpgradeEnvironmentConfiguration: a job is open and the environment is added
// to it. It takes no bank index because the store has one environment for all banks.
int32_t ConfigurationInterface::UpgradeJobConfiguration() {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return Code::NoSession;
    }
    if (!HasJobModification() || HasEnvironmentModification()) {
        return Code::Refused;
    }
    return OpenEnvironmentModification() ? Code::Done : Code::Refused;
}

// ---- new jobs ----

namespace configuration_document_methods {
namespace {

// Object lock held: the new job opened in the session with the job options
// of the session's environment. wholeCells asks for a shape of whole
// training cells.
int32_t CreateJob(ConfigurationInterface& self, int16_t bankIndex, const NewJobRequest& request, bool wholeCells)
    ZIDUD_REQUIRES(self) {
    // The environment and its options are obtained before the job is created, so a failure up to
    // that point leaves nothing to undo. Unlike UploadJobInfo, a missing environment is refused
    // here and not replaced by the store's defaults.
    const SharedPtr<EnvironmentAccessorBase> environment = self.GetEnvironmentAccessor();
    if (!environment) {
        return Code::Refused;
    }
    DefaultJobOptions options;
    if (!environment->GetDefaultJobOptions(options)) {
        LogPrint("Configuration: the environment's default job options cannot be read; no job is created");
        return Code::Refused;
    }
    if (wholeCells) {
        // The zero tests come first because a remainder by zero is undefined. Width is measured
        // against xCellSize and height against yCellSize: with a cell width of 16, a width of 640
        // passes, while 650 leaves a remainder of 10 and is refused.
        const TrainParameters& train = ReservedArea::TrainParams();
        if (train.xCellSize == 0 || train.yCellSize == 0 || request.shape.column % train.xCellSize != 0 ||
            request.shape.row % train.yCellSize != 0) {
            return Code::InvalidArgument;
        }
    }
    // The qualified name is needed because ConfigurationInterface declares a NewJob of its own,
    // which hides the base class's. Neither the session nor the bank index is checked in this
    // function; the base method's code is handed on unchanged.
    const int32_t created = self.HierarchicalConfigurator::NewJob(bankIndex, request.shape, request.sensorAnchor,
                                                                  request.photometry, request.readingDistance);
    if (created != Code::Done) {
        return created;
    }
    // JobModification may be dereferenced because Done means that the new job is open in the
    // session. A job with part of its options written is dropped, so that it cannot be committed
    // later.
    if (!WriteJobOptions(*self.JobModification(), options)) {
        self.DropJobModification();
        return Code::Refused;
    }
    return Code::Done;
}

}  // namespace
}  // namespace configuration_document_methods

// Creates a job from the client's a-priori document. The document is read before the lock is
// taken, so other calls do not wait for the parsing, and a bad document is reported even when no
// session is open.
int32_t ConfigurationInterface::NewJob(int16_t bankIndex, const Document& aprioriDocument) {
    using namespace configuration_document_methods;
    AcquisitionRecipe recipe;
    const int32_t read = DocumentCode(ReadAcquisitionRecipe(aprioriDocument, recipe));
    if (read != Code::Done) {
        return read;
    }
    constexpr uint64_t Top = std::numeric_limits<uint32_t>::max();
    SafeObjectLock lock(*this);
    NewJobRequest request;
    // The anchors are compared with Top before they are cast to signed values; a huge unsigned
    // anchor could otherwise arrive in SensorAnchor as a negative number. Zero sizes are refused
    // here too.
    if (recipe.height == 0 || recipe.width == 0 || recipe.height > Top || recipe.width > Top ||
        recipe.anchorRow > Top || recipe.anchorColumn > Top ||
        !SensorAnchor(static_cast<int64_t>(recipe.anchorRow), static_cast<int64_t>(recipe.anchorColumn),
                      BorderMargin(), request.sensorAnchor)) {
        return Code::InvalidArgument;
    }
    request.shape = RowColumn{recipe.height, recipe.width};
    request.photometry = BankPhotometry{recipe.gain, recipe.gainIncreasing, recipe.exposureTime};
    request.readingDistance = recipe.focusingDistance;
    return CreateJob(*this, bankIndex, request, true);
}

// Creates a job from separate values instead of a document. The shape need not consist of whole
// training cells, which NewJob demands.
int32_t ConfigurationInterface::NewJob1(int16_t bankIndex, const AcquisitionSettings& settings,
                                        int32_t readingDistance, const ImageShape& shape) {
    using namespace configuration_document_methods;
    SafeObjectLock lock(*this);
    NewJobRequest request;
    // The sizes are signed here, so the test for less than 1 removes zero and negative values
    // before they are cast to unsigned.
    if (shape.cropHeigth < 1 || shape.cropWidth < 1 ||
        !SensorAnchor(shape.sensorAnchorRow, shape.sensorAnchorCol, BorderMargin(), request.sensorAnchor)) {
        return Code::InvalidArgument;
    }
    request.shape = RowColumn{static_cast<uint64_t>(shape.cropHeigth), static_cast<uint64_t>(shape.cropWidth)};
    // Settings from 2 to 16 become the indexes 1 to 15, and any other value becomes 0: 2 gives 1,
    // 16 gives 15, while 1, 17 and -3 all give 0. NewJob passes the value from its document on
    // without this conversion.
    const int32_t gainIndex =
        settings.gainIncreasing >= 2 && settings.gainIncreasing <= 16 ? settings.gainIncreasing - 1 : 0;
    request.photometry = BankPhotometry{settings.gain, gainIndex, settings.exposureTime};
    request.readingDistance = readingDistance;
    return CreateJob(*this, bankIndex, request, false);
}

// ---- the client's documents ----

int32_t ConfigurationInterface::UploadEnvironmentInfo(const Document& document) {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return Code::NoSession;
    }
    const SharedPtr<EnvironmentUpdate> environment = EnvironmentModification();
    if (!environment) {
        return Code::NoEnvironment;
    }
    // The defaults come from the open modification and not from the store, so changes already made
    // in this session are the base on which the document is read.
    ExternalInterfaceData::EnvironmentOptions defaults;
    if (!ExternalInterfaceData::CreateDefaultEnvironmentOptions(*environment, defaults)) {
        LogPrint("Configuration: the loaded environment cannot be read; the document is not applied");
        return Code::Refused;
    }
    ExternalInterfaceData::EnvironmentOptions options;
    const int32_t read =
        DocumentCode(ReadEnvironmentOptionsDocument(document, *GetSupervisor(), options, &defaults));
    // Nothing has been written so far, so a document that cannot be read leaves the loaded
    // environment as it was.
    if (read != Code::Done) {
        return read;
    }
    // The client's illuminator mode and assertion delay are not stored.
    ExternalInterfaceData::WriteEnvironmentOptions(*environment, options, false);
    return Code::Done;
}

// Needs an open job but not an open environment. The options are read completely into a local
// value before the first setter runs, so a faulty document does not touch the job.
int32_t ConfigurationInterface::UploadJobInfo(const Document& document) {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return Code::NoSession;
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    if (!job) {
        return Code::NoJob;
    }
    // Taken from the session view's environment, so an environment edited in the same session
    // already supplies its new default job options here.
    DefaultJobOptions defaults;
    if (!configuration_document_methods::DefaultJobOptionsOf(GetEnvironmentAccessor(), *GetSupervisor()->jobStorage,
                                                             defaults)) {
        LogPrint("Configuration: the environment's default job options cannot be read; the document is not applied");
        return Code::Refused;
    }
    DefaultJobOptions options;
    const int32_t read = DocumentCode(ReadJobOptionsDocument(document, options, defaults));
    if (read != Code::Done) {
        return read;
    }
    return configuration_document_methods::WriteJobOptions(*job, options) ? Code::Done : Code::Refused;
}

// Reads the client's document and writes it again in the current form. Neither the session nor the
// store is changed, and no open session is required.
DocumentResult ConfigurationInterface::UpConvertEnvironmentInfo(const Document& document) {
    ExternalInterfaceData::EnvironmentOptions defaults;
    // Holds the Supervisor beyond the locked block, because the document is read with it after the
    // lock has been released.
    SharedPtr<Supervisor> root;
    {
        // The lock covers just the gathering of the defaults. Reading and writing the document
        // work on local values, so other calls need not wait for them.
        SafeObjectLock lock(*this);
        root = GetSupervisor();
        if (!configuration_document_methods::DefaultEnvironmentOptionsOf(GetEnvironmentAccessor(), *root->jobStorage,
                                                                         defaults)) {
            return DocumentResult{};
        }
    }
    ExternalInterfaceData::EnvironmentOptions options;
    if (ReadEnvironmentOptionsDocument(document, *root, options, &defaults) != 0) {
        return DocumentResult{};
    }
    Document written;
    return configuration_document_methods::Written(ExternalInterfaceData::WriteEnvironmentOptionsXml(options, written),
                                                   written);
}

// Works like UpConvertEnvironmentInfo. The reader needs nothing but the document and the defaults,
// so no Supervisor pointer has to outlive the locked block.
DocumentResult ConfigurationInterface::UpConvertJobInfo(const Document& document) {
    DefaultJobOptions defaults;
    {
        SafeObjectLock lock(*this);
        if (!configuration_document_methods::DefaultJobOptionsOf(GetEnvironmentAccessor(), *GetSupervisor()->jobStorage,
                                                                 defaults)) {
            return DocumentResult{};
        }
    }
    DefaultJobOptions options;
    if (ReadJobOptionsDocument(document, options, defaults) != 0) {
        return DocumentResult{};
    }
    Document written;
    return configuration_document_methods::Written(ExternalInterfaceData::WriteJobOptionsXml(options, written),
                                                   written);
}

// ---- downloads ----

namespace configuration_document_methods {
namespace {

// The test of environment comes first in the condition, so the writer is not called with a missing
// one; the answer is then the default result.
DocumentResult EnvironmentDocument(const SharedPtr<EnvironmentAccessorBase>& environment) {
    Document written;
    return Written(environment && ExternalInterfaceData::WriteEnvironmentXml(*environment, written), written);
}

// The document of the view's job written by write(bank, out).
template <class Write>
DocumentResult JobDocument(bool found, const SharedPtr<BankAccessorBase>& bank, Write write) {
    // A view that could not be opened and a view without a job end in the same default result; a
    // caller that must tell them apart has to look at found and bank itself.
    Document written;
    return Written(found && bank && write(*bank, written), written);
}

}  // namespace
}  // namespace configuration_document_methods

// The lock is held while the document is written, because the session's view can be a modification
// that other calls change.
DocumentResult ConfigurationInterface::DownloadEnvironmentInfo() {
    SafeObjectLock lock(*this);
    return configuration_document_methods::EnvironmentDocument(GetEnvironmentAccessor());
}

// Leaves the session's uncommitted edits out, so during a session its answer can differ from that
// of DownloadEnvironmentInfo.
DocumentResult ConfigurationInterface::DownloadActualEnvironmentInfo() {
    SafeObjectLock lock(*this);
    return configuration_document_methods::EnvironmentDocument(GetActualEnvironmentAccessor());
}

DocumentResult ConfigurationInterface::DownloadJobInfo() {
    SafeObjectLock lock(*this);
    SharedPtr<BankAccessorBase> bank;
    const bool found = GetJobAccessor(bank);
    return configuration_document_methods::JobDocument(found, bank, ExternalInterfaceData::WriteJobXml);
}

DocumentResult ConfigurationInterface::DownloadActualJobInfo() {
    SafeObjectLock lock(*this);
    SharedPtr<BankAccessorBase> bank;
    const bool found = GetActualJobAccessor(bank);
    return configuration_document_methods::JobDocument(found, bank, ExternalInterfaceData::WriteJobXml);
}

// The margin that NewJob adds to a requested anchor is handed to the writer as the origin of the
// anchors. The lambda captures it by reference, which holds because JobDocument runs the lambda
// before it returns.
DocumentResult ConfigurationInterface::DownloadAPrioriInfo() {
    SafeObjectLock lock(*this);
    SharedPtr<BankAccessorBase> bank;
    const bool found = GetJobAccessor(bank);
    const RowColumn margin = BorderMargin();
    return configuration_document_methods::JobDocument(found, bank, [&](BankAccessorBase& b, Document& out) {
        return ExternalInterfaceData::WriteAprioriXml(b, margin, out);
    });
}

namespace configuration_document_methods {
namespace {

// The training statistics for the Supervisor's acquisition and processing
// paths.
DocumentResult TrainingStatistics(const Supervisor& root, bool found, const SharedPtr<BankAccessorBase>& bank) {
    AcquisitionWindows windows(root.acquisition);
    // Counts the set bits of the mask, one for each processing path: a mask of binary 1011 gives
    // 3.
    const auto paths = static_cast<uint64_t>(std::popcount(root.data.processingMask));
    return JobDocument(found, bank, [&](BankAccessorBase& b, Document& out) {
        return ExternalInterfaceData::WriteTrainStatisticsXml(b, windows, paths, out);
    });
}

}  // namespace
}  // namespace configuration_document_methods

// The pointer returned by GetSupervisor is a temporary that lives until the whole call expression
// ends, so the reference passed on stays valid while the statistics are written.
DocumentResult ConfigurationInterface::DownloadTrainingStats() {
    SafeObjectLock lock(*this);
    SharedPtr<BankAccessorBase> bank;
    const bool found = GetJobAccessor(bank);
    return configuration_document_methods::TrainingStatistics(*GetSupervisor(), found, bank);
}

DocumentResult ConfigurationInterface::DownloadActualTrainingStats() {
    SafeObjectLock lock(*this);
    SharedPtr<BankAccessorBase> bank;
    const bool found = GetActualJobAccessor(bank);
    return configuration_document_methods::TrainingStatistics(*GetSupervisor(), found, bank);
}

// ---- the job's name and the running job ----

ConfigurationInterface::JobNameResult ConfigurationInterface::GetJobName() {
    // Returned as it is without a session, so the default code stands for that case. The later
    // exits set their own code.
    JobNameResult result;
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return result;
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    if (!job) {
        result.returnType = Code::NoJob;
        return result;
    }
    // The name is read into a local string and moved into the result after success, so a failed
    // answer carries a code but neither a name nor a bank index.
    std::string name;
    if (!job->GetName(name)) {
        result.returnType = Code::Refused;
        return result;
    }
    result.returnType = Code::Done;
    result.id = static_cast<int16_t>(job->BankId());
    result.name = std::move(name);
    return result;
}

// Renames the job that is open in the session. The name goes into the modification, so it reaches
// the stored bank with the commit and is lost when the modification is dropped.
int32_t ConfigurationInterface::SetJobName(const std::string& name) {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return Code::NoSession;
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    if (!job) {
        return Code::NoJob;
    }
    // A name that is no UTF-8 text could not be listed to a client.
    if (name.empty() ||
        !VivedOzuzoveDezezazudNs::IsWellFormedUtf8(reinterpret_cast<const uint8_t*>(name.data()), name.size())) {
        return Code::InvalidArgument;
    }
    return job->SetName(name) ? Code::Done : Code::Refused;
}

// During a session this is the bank chosen to run after it, which can differ from the bank the
// running state holds; outside a session it is the running state's bank. GetActualRunningJob gives
// the latter in both cases.
ConfigurationInterface::JobIdResult ConfigurationInterface::GetRunningJob() {
    SafeObjectLock lock(*this);
    JobIdResult result;
    result.id = static_cast<int16_t>(IsSessionOpen() ? CurrentBank() : static_cast<int64_t>(RunningBank()));
    return result;
}

ConfigurationInterface::JobIdResult ConfigurationInterface::GetActualRunningJob() {
    SafeObjectLock lock(*this);
    JobIdResult result;
    result.id = static_cast<int16_t>(RunningBank());
    return result;
}

// The deletion goes straight to the store with the owner token and not through the open job
// modification, so it does not wait for a commit.
int32_t ConfigurationInterface::ClearJob(int16_t bankIndex) {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return Code::NoSession;
    }
    if (!configuration_document_methods::ValidBank(bankIndex)) {
        return Code::InvalidArgument;
    }
    return GetSupervisor()->jobStorage->DeleteBank(static_cast<uint64_t>(bankIndex), ownerToken) ? Code::Done
                                                                                                   : Code::Refused;
}

ConfigurationInterface::RestoreDefaultsResult ConfigurationInterface::RestoreDefaults(int32_t parts) {
    RestoreDefaultsResult result;
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return result;
    }
    // A part whose modification is open is left out of the mask, so that the store is not reset
    // beneath an edit in progress. If jobs and environment are requested while a job is open, just
    // the environment remains in the mask.
    int32_t mask = 0;
    if ((parts & RestoreJobs) != 0 && !HasJobModification()) {
        mask |= JobStorage::Jobs;
    }
    if ((parts & RestoreEnvironment) != 0 && !HasEnvironmentModification()) {
        mask |= JobStorage::EnvironmentStore;
    }
    if ((parts & RestoreKeyValue) != 0 && !KeyValueModification()) {
        mask |= JobStorage::KeyValueStore;
    }
    result.returnType = Code::Refused;
    // Nothing requested can be restored, either because no known bit was set or because each
    // requested part is being edited. The answer is Refused and the store is not called.
    if (mask == 0) {
        return result;
    }
    const int32_t restored =
        GetSupervisor()->jobStorage->RestoreDefault(static_cast<JobStorage::RestoreDefaultEnum>(mask), ownerToken);
    // Restoring can change which bank the running state holds, so the session's bank is read
    // again. This happens after a partial restore as well.
    RefreshCurrentBank();
    // The comparison is with the mask and not with the requested parts. A skipped part therefore
    // still gives Done, and the caller has to look at restoredWhat to learn that it was left out.
    result.returnType = restored == mask ? Code::Done : Code::Refused;
    // What the store did restore, in the service's bits (a skipped part is
    // not in it; 0 when nothing was restored).
    result.restoredWhat = ((restored & JobStorage::Jobs) != 0 ? RestoreJobs : 0) |
                          ((restored & JobStorage::EnvironmentStore) != 0 ? RestoreEnvironment : 0) |
                          ((restored & JobStorage::KeyValueStore) != 0 ? RestoreKeyValue : 0);
    return result;
}

// ---- device-wide data ----

DocumentResult ConfigurationInterface::GetHardwareInfo() {
    // Declared outside the block so that the shared pointer keeps the web server alive once the
    // lock is gone; the document is then fetched and copied without holding up other calls.
    SharedPtr<IWebServer> web;
    {
        SafeObjectLock lock(*this);
        // The Supervisor is tested because the configurator has none until Build has run. A
        // missing Supervisor and a missing web server both lead to the default result.
        web = GetSupervisor() ? GetSupervisor()->GetWebServer() : SharedPtr<IWebServer>();
    }
    return web ? configuration_document_methods::Rendered(web->GetHardwareInfoDocument()) : DocumentResult{};
}

// Follows the same two steps as GetHardwareInfo: the web server is taken under the lock, its
// document copied outside. No session is needed, and the session's own environment plays no part.
DocumentResult ConfigurationInterface::GetDefaultEnvironment() {
    SharedPtr<IWebServer> web;
    {
        SafeObjectLock lock(*this);
        web = GetSupervisor() ? GetSupervisor()->GetWebServer() : SharedPtr<IWebServer>();
    }
    return web ? configuration_document_methods::Rendered(web->GetDefaultEnvironmentDocument()) : DocumentResult{};
}

// Reads no member of the object, so it takes no lock and can be called at any time, with or
// without a session.
int64_t ConfigurationInterface::GetCurrentTimeStamp() noexcept { return static_cast<int64_t>(TIMERBIO_GetTimeUs()); }

}  // namespace ORK710_NS
