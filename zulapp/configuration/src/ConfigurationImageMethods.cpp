// The configuration interface's image methods: single images acquired for
// the client (staged), the photometry and focus searches, and the a-priori
// acquisition run as the configuration state's operative mode.
#include <limits>

#include "ConfigurationImageChecks.hpp"
#include "ConfigurationModule.hpp"
#include "EmptyOperativeMode.hpp"
#include "ExternalInterfaceData.hpp"
#include "FocusWorkingItem.hpp"
#include "InputBlocks.hpp"
#include "JobInputs.hpp"
#include "PhotometryWorkingItem.hpp"
#include "ReservedArea.hpp"
#include "SensorWindow.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using Sources = std::vector<SharedPtr<IEventSource>>;

namespace imagechecks {

// The value is not refused when out of range: 2 gives 1, 16 gives 15, and 0, 1, 17 or a negative
// value give 0. The answer therefore cannot fail the sign test in WithSettings. The
// structure-based Start methods convert through it; the recipe-based ones pass their value on as
// it is.
int32_t GainIndex(int32_t value) { return value >= 2 && value <= 16 ? value - 1 : 0; }

// Whatever is neither 0 nor 1 falls to InvalidArgument, so an unexpected answer of a reader cannot
// pass for a read document.
int32_t DocumentCode(int32_t read) {
    return read == 0 ? HierarchicalConfigurator::Done
           : read == 1 ? HierarchicalConfigurator::BadSchema
                       : HierarchicalConfigurator::InvalidArgument;
}

// The field a client asks for, from documents (unsigned 64-bit) or
// structures (sign-extended): see ConfigurationImageChecks.hpp.
bool CheckField(int64_t rows, int64_t columns, int64_t anchorRow, int64_t anchorColumn, RowColumn margin,
                RequestedField& field) {
    // The largest 32-bit coordinate, 4294967295, held in 64 bits so that the sums below can exceed
    // it and be compared with it.
    constexpr int64_t CoordinateLimit = std::numeric_limits<uint32_t>::max();
    // The margins are bounded here, before they are turned into signed values and doubled. A size
    // of 0 is refused while an anchor of 0 is the sensor's first row or column and passes.
    if (rows < 1 || columns < 1 || anchorRow < 0 || anchorColumn < 0 || margin.row > CoordinateLimit ||
        margin.column > CoordinateLimit) {
        return false;
    }
    // Signed copies keep the sums below in one signed type; mixing in the unsigned margin would
    // turn the whole expression unsigned.
    const int64_t mr = static_cast<int64_t>(margin.row);
    const int64_t mc = static_cast<int64_t>(margin.column);
    // Each term is at most 2^32 here, so the sums cannot wrap.
    if (rows > CoordinateLimit || columns > CoordinateLimit || anchorRow > CoordinateLimit ||
        anchorColumn > CoordinateLimit || anchorRow + rows + 2 * mr > CoordinateLimit ||
        anchorColumn + columns + 2 * mc > CoordinateLimit) {
        // With a margin of 8, an anchor row of 100 and 200 rows need 100 + 200 + 16 = 316 and
        // pass. With no margin, an anchor of 4294967000 and 300 rows reach 4294967300, which is
        // above the limit, and end here.
        return false;
    }
    // The field is written after the last check, so a refused request leaves the caller's value as
    // it was. The casts keep the values, as none is negative by now.
    field.size = RowColumn{static_cast<uint64_t>(rows), static_cast<uint64_t>(columns)};
    field.anchor = RowColumn{static_cast<uint64_t>(anchorRow), static_cast<uint64_t>(anchorColumn)};
    return true;
}
bool CheckField(const AcquisitionRecipe& recipe, RowColumn margin, RequestedField& field) {
    // A document value above the signed 64-bit maximum cannot be represented after the cast below,
    // so it is refused first. Smaller values that still exceed 32 bits are left to the shared
    // check.
    constexpr uint64_t Top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (recipe.height > Top || recipe.width > Top || recipe.anchorRow > Top || recipe.anchorColumn > Top) {
        return false;
    }
    return CheckField(static_cast<int64_t>(recipe.height), static_cast<int64_t>(recipe.width),
                      static_cast<int64_t>(recipe.anchorRow), static_cast<int64_t>(recipe.anchorColumn), margin,
                      field);
}
// Heights become rows and widths columns. The anchor taken is the one on the sensor; a negative
// member stays negative when widened and is caught by the shared check.
bool CheckField(const ConfigurationInterface::ImageShape& shape, RowColumn margin, RequestedField& field) {
    return CheckField(shape.cropHeigth, shape.cropWidth, shape.sensorAnchorRow, shape.sensorAnchorCol, margin, field);
}

// The current configuration with the client's photometry and reading
// distance; false when a value is negative.
bool WithSettings(AcquisitionConfiguration& c, int32_t gain, int32_t gainIndex, int32_t exposure) {
    // All three signs are tested before the first write, so false means that c is unchanged. Zero
    // passes here; whether the sensor takes it is for IsConfigurationValid to say.
    if (gain < 0 || gainIndex < 0 || exposure < 0) {
        return false;
    }
    // The client's gain becomes the analog gain and the gain index the digital one. Without the
    // sign test above, -1 would turn into 4294967295 in these casts.
    c.analogGain = static_cast<uint32_t>(gain);
    c.digitalGain = static_cast<uint32_t>(gainIndex);
    c.exposureTime = static_cast<uint32_t>(exposure);
    return true;
}
// Works on a local copy, so testing settings does not alter the current configuration. The order
// in the return matters: WithSettings fills the copy, and the validity test is reached if that
// succeeded.
bool SettingsValid(Acquisition& acquisition, int32_t gain, int32_t gainIndex, int32_t exposure) {
    AcquisitionConfiguration c = acquisition.GetCurrentConfiguration();
    return WithSettings(c, gain, gainIndex, exposure) && acquisition.IsConfigurationValid(c);
}
// The client's photometry and reading distance, each tested on the current
// configuration.
bool RecipeValid(Acquisition& acquisition, int32_t gain, int32_t gainIndex, int32_t exposure, int32_t distance) {
    // Each half is tested on its own copy of the current configuration, so this does not judge the
    // two together. StartStaged asks the sensor about the complete configuration once the window
    // is known.
    return SettingsValid(acquisition, gain, gainIndex, exposure) && ReadingDistanceValid(acquisition, distance);
}
// Object lock held: why a Start method cannot start (no session, the slot
// taken), or 0.
int32_t StartRefusal(ConfigurationInterface& self) ZIDUD_REQUIRES(self) {
    // The session is looked at first, so a closed session answers NoSession whatever the slot
    // holds. The answer holds as long as the caller keeps the object lock; releasing it before
    // storing the item would let another Start take the slot.
    if (!self.IsSessionOpen()) {
        return HierarchicalConfigurator::NoSession;
    }
    return self.HasPendingWorkItem() ? HierarchicalConfigurator::Busy : HierarchicalConfigurator::Done;
}

// Object lock held: the opening checks of a Start method that takes a
// recipe document, then the recipe read.
int32_t StartWithRecipe(ConfigurationInterface& self, const SharedPtr<BytesBuffer>& document,
                        AcquisitionRecipe& recipe) ZIDUD_REQUIRES(self) {
    // The document is not read at all when the start is refused: a malformed recipe sent while
    // another item is pending answers Busy, not BadSchema.
    const int32_t refused = StartRefusal(self);
    return refused != HierarchicalConfigurator::Done ? refused : DocumentCode(ReadAcquisitionRecipe(document, recipe));
}

// Tests the distance alone, with the photometry left as it currently is. A negative distance is
// turned away before the cast, where -1 would become 4294967295 and reach the validity test as a
// huge distance.
bool ReadingDistanceValid(Acquisition& acquisition, int32_t distance) {
    AcquisitionConfiguration c = acquisition.GetCurrentConfiguration();
    if (distance < 0) {
        return false;
    }
    c.readingDistance = static_cast<uint32_t>(distance);
    return acquisition.IsConfigurationValid(c);
}

// The trigger sources of the client's input list over the session's
// environment; false when an input is unknown or refused.
bool BuildTriggerSources(EnvironmentAccessorBase& environment, const std::vector<JobInput>& inputs,
                         const SharedPtr<Supervisor>& root, Sources& sources) {
    // Emptied first, so sources from an earlier use of the vector do not mix with the new ones,
    // and a failure below leaves the vector empty. An empty input list is a success without
    // sources.
    sources.clear();
    if (inputs.empty()) {
        return true;
    }
    InputBlockList blocks;
    // The supervisor is handed over in its role as finalization queue. The blocks are built into a
    // local list, and sources are filled when the whole list has succeeded, so the caller does not
    // get a partial set.
    if (!BuildJobInputBlocks(environment, inputs, SharedPtr<IFinalizationQueue>(root), blocks)) {
        return false;
    }
    for (int i = 0; i < blocks.Count(); ++i) {
        sources.push_back(blocks.Get(i));
    }
    return true;
}

// The session's environment's illuminator mode. An environment that cannot
// give it refuses the start (2) rather than ending the program.
bool IlluminatorMode(EnvironmentAccessorBase& environment, uint32_t& mode) {
    int32_t value = 0;
    // A negative mode counts as unreadable, as it could not be stored unsigned. On false the
    // caller's mode is not written.
    if (!environment.GetIlluminatorMode(value) || value < 0) {
        return false;
    }
    mode = static_cast<uint32_t>(value);
    return true;
}

int32_t UnendedWaitCode(int32_t timeoutMs) {
    return timeoutMs < -1 ? HierarchicalConfigurator::Refused : ConfigurationInterface::WaitTimedOut;
}

}  // namespace imagechecks

// ---- the acquisition work item ----

ConfigurationInterface::AcquireImageWorkItem::AcquireImageWorkItem(ConfigurationInterface& owner,
                                                                   const Sources& triggerSources, int32_t itemKind,
                                                                   const Geometry& requested)
    : ImageWorkingItem(triggerSources), manager(owner), kind(itemKind), geometry(requested) {}

// The disposal is called here because the members of this class still exist at this point. In the
// base class's destructor they would already be gone, and virtual calls would no longer reach this
// class.
ConfigurationInterface::AcquireImageWorkItem::~AcquireImageWorkItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

// ---- staged acquisition ----

namespace configuration_image_methods {

using namespace imagechecks;

namespace {

// What both staged Start methods have read and checked: the field, the
// settings and the trigger sources.
struct StagedRequest {
    RequestedField field;
    // The numbers stay signed, as the client gave them. StartStaged casts them to unsigned, so a
    // request must have passed RecipeValid before it gets there.
    int32_t gain = 0;
    // StartAcquireImage1 stores the converted index here, StartAcquireImage the recipe's value
    // unchanged.
    int32_t gainIndex = 0;
    int32_t exposure = 0;
    int32_t readingDistance = 0;
    // Stays empty when the client names no trigger input, and in StartAcquireImage1, which takes
    // no inputs document.
    Sources sources;
};

// Object lock held: the window, the sensor's acceptance, the item started
// and stored. The codes of steps after the checks.
int32_t StartStaged(ConfigurationInterface& self, const SharedPtr<Supervisor>& root, RowColumn margin,
                    const StagedRequest& request) ZIDUD_REQUIRES(self) {
    using Item = ConfigurationInterface::AcquireImageWorkItem;
    // The supervisor and its acquisition are dereferenced without a test: both callers have
    // checked them under the same lock.
    const SharedPtr<Acquisition>& acquisition = root->acquisition;
    // Starting from the current configuration keeps the current value of every setting that the
    // request does not cover.
    AcquisitionConfiguration configuration = acquisition->GetCurrentConfiguration();
    RowColumn offset;
    // The window asked for is the client's field plus the margin on both sides: 200 rows with a
    // margin of 8 make 216. CheckField has bounded these sums. The offset received here is kept in
    // the item's geometry, because FinalizeAcquireImage needs it to locate the crop in the image.
    AlignAcquisitionWindow(acquisition,
                           RowColumn{request.field.size.row + 2 * margin.row,
                                     request.field.size.column + 2 * margin.column},
                           request.field.anchor, configuration, offset);
    (void)WithSettings(configuration, request.gain, request.gainIndex, request.exposure);
    // The cast is sound because RecipeValid has refused a negative distance. For the same reason
    // the result of WithSettings above needs no test.
    configuration.readingDistance = static_cast<uint32_t>(request.readingDistance);
    uint32_t width = 0;
    uint32_t height = 0;
    // Here the sensor judges window, photometry and distance together for the first time. A
    // non-empty answer is a refusal. The image size is asked for the same configuration, as the
    // buffer has to match it.
    if (!acquisition->ConfigurationRefusal(configuration).empty() ||
        !acquisition->GetImageSize(configuration, width, height)) {
        return HierarchicalConfigurator::Refused;
    }
    // The kind marks the item for StopAcquireImage and FinalizeAcquireImage, which answer Busy for
    // an item of another kind.
    const SharedPtr<Item> item = MakeShared<Item>(self, request.sources, Item::Staged,
                            Item::Geometry{offset, request.field.size, request.field.anchor});
    // Sized by the sensor's answer for the aligned window, not by the client's crop, which is
    // smaller by the margins at least.
    const SharedPtr<AcquisitionImageBuffer> buffer = acquisition->CreateImageBuffer(width, height);
    if (!item || !buffer) {
        return HierarchicalConfigurator::Refused;
    }
    const SharedPtr<OwnerToken>& token = self.GetOwnerToken();
    // The item is started before it is stored. A refused start thus leaves the slot free, and the
    // client can try again without a Finalize.
    if (!item->TryStart(root, acquisition, token, true, token, buffer,
                        configuration)) {
        return HierarchicalConfigurator::Refused;
    }
    // The caller found the slot empty through StartRefusal and has held the lock since, so a
    // failure here is a broken invariant and not something to report to the client.
    if (!self.SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), HierarchicalConfigurator::StopAtSessionEnd)) {
        RaiseConditionViolation("pendingWorkItem == NULL", ConfigurationModule, __LINE__);
    }
    return HierarchicalConfigurator::Done;
}

}  // namespace
}  // namespace configuration_image_methods

// The first failing step decides the code: session and slot, recipe, inputs document, environment,
// trigger sources, settings, then the field. Nothing is started before StartStaged, so each
// earlier return leaves the slot empty.
int32_t ConfigurationInterface::StartAcquireImage(const SharedPtr<BytesBuffer>& recipeDocument,
                                                  const SharedPtr<BytesBuffer>& inputsDocument) {
    using namespace imagechecks;
    using namespace configuration_image_methods;
    // Held to the end of the method, so that the slot found free by StartWithRecipe is still free
    // when StartStaged stores the item.
    SafeObjectLock lock(*this);
    AcquisitionRecipe recipe;
    int32_t code = StartWithRecipe(*this, recipeDocument, recipe);
    if (code != Done) {
        return code;
    }
    std::vector<JobInput> inputs;
    code = DocumentCode(ReadTriggerInputs(inputsDocument, inputs));
    if (code != Done) {
        return code;
    }
    // The accessor is kept in a local shared pointer for as long as the trigger sources are being
    // built from it. A missing environment answers InvalidArgument here, while ReadSetupInputs
    // answers Refused.
    const SharedPtr<EnvironmentAccessorBase> environment = GetEnvironmentAccessor();
    if (!environment) {
        return InvalidArgument;
    }
    // An open session without a supervisor or acquisition is an inconsistent program state, not a
    // client's mistake. The lines below dereference both without a further test.
    if (!supervisor || !supervisor->acquisition) {
        RaiseConditionViolation("supervisor->acquisition != NULL", ConfigurationModule, __LINE__);
    }
    StagedRequest request;
    if (!BuildTriggerSources(*environment, inputs, supervisor, request.sources)) {
        return Refused;
    }
    Acquisition& acquisition = *supervisor->acquisition;
    // Unusable settings answer Refused in this method; StartAcquireImage1 answers InvalidArgument
    // for the same test. Clients see the difference, so keep it when merging the two.
    if (!RecipeValid(acquisition, recipe.gain, recipe.gainIncreasing, recipe.exposureTime, recipe.focusingDistance)) {
        return Refused;
    }
    // The margin is part of the check because StartStaged enlarges the field by it on both sides.
    if (!CheckField(recipe, borderMargin, request.field)) {
        return Refused;
    }
    request.gain = recipe.gain;
    // Taken as the index without GainIndex, and the same value that RecipeValid was given above.
    // Converting in one place and not in the other would start an acquisition with settings that
    // were not tested.
    request.gainIndex = recipe.gainIncreasing;
    request.exposure = recipe.exposureTime;
    request.readingDistance = recipe.focusingDistance;
    return StartStaged(*this, supervisor, borderMargin, request);
}

// The variant with structures instead of documents. There is no inputs document, so the request's
// sources stay empty and the environment is not consulted.
int32_t ConfigurationInterface::StartAcquireImage1(const AcquisitionSettings& settings, int32_t readingDistance,
                                                   const ImageShape& shape) {
    using namespace imagechecks;
    using namespace configuration_image_methods;
    SafeObjectLock lock(*this);
    if (const int32_t refused = StartRefusal(*this); refused != Done) {
        return refused;
    }
    if (!supervisor || !supervisor->acquisition) {
        RaiseConditionViolation("supervisor->acquisition != NULL", ConfigurationModule, __LINE__);
    }
    Acquisition& acquisition = *supervisor->acquisition;
    StagedRequest request;
    request.gain = settings.gain;
    // Converted before the check, so that the tested index is the one used: a gain increasing of 5
    // gives index 4, and 1 gives 0.
    request.gainIndex = GainIndex(settings.gainIncreasing);
    request.exposure = settings.exposureTime;
    request.readingDistance = readingDistance;
    if (!RecipeValid(acquisition, request.gain, request.gainIndex, request.exposure, readingDistance)) {
        return InvalidArgument;
    }
    if (!CheckField(shape, borderMargin, request.field)) {
        return Refused;
    }
    return StartStaged(*this, supervisor, borderMargin, request);
}

// This asks for cancellation and does not wait. The item stays in the slot, so a new Start still
// answers Busy until FinalizeAcquireImage has collected the item.
int32_t ConfigurationInterface::StopAcquireImage() {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return NoSession;
    }
    if (!HasPendingWorkItem()) {
        return Refused;
    }
    // The cast gives null for a search or an operative mode in the slot. The kind is tested too,
    // since the class alone does not say that a staged Start made the item.
    auto* item = dynamic_cast<AcquireImageWorkItem*>(PendingWorkItem().Get());
    if (item == nullptr || item->GetKind() != AcquireImageWorkItem::Staged) {
        return Busy;
    }
    (void)item->Cancel();
    return Done;
}

// Works in three steps: the item is picked under the lock, awaited without it, and evaluated under
// the lock again. Keeping the lock during the wait would block StopAcquireImage, which needs it to
// cancel the very item awaited.
ConfigurationInterface::AcquiredImageResult ConfigurationInterface::FinalizeAcquireImage(int32_t timeoutMs) {
    AcquiredImageResult result;
    // Set before the first return, so that replies without an image carry an empty buffer here.
    result.image.rawData = MakeShared<BytesBuffer>();
    SharedPtr<AcquireImageWorkItem> item;
    RowColumn margin;
    {
        SafeObjectLock lock(*this);
        if (!IsSessionOpen()) {
            return result;
        }
        if (!HasPendingWorkItem()) {
            result.returnType = Refused;
            return result;
        }
        // This shared pointer keeps the item alive while the lock is released, even if the slot is
        // emptied meanwhile.
        item = PendingWorkItem().DynamicCast<AcquireImageWorkItem>();
        if (!item || item->GetKind() != AcquireImageWorkItem::Staged) {
            result.returnType = Busy;
            return result;
        }
        // Copied under the lock, since the wait and the position arithmetic further down must not
        // depend on reading the member unlocked.
        margin = borderMargin;
    }
    ImageWorkingItemState status;
    AcquisitionImagePtr image;
    // The session's wait token goes into the wait, so the wait can also end as Cancelled, apart
    // from the item's own cancellation, which arrives as a final state.
    const PromiseWaitResult waited =
        ThreadPool::WaitBlocking(FinalizeWaitUs(timeoutMs), this, [&](long us) {
            return ImageWorkingItem::WaitForResult(*item, us, status, image, sessionWaitToken.Get());
        });
    if (waited == PromiseWaitResult::Fail) {
        RaiseConditionViolation("waitResult != PromiseWaitResult::Fail", ConfigurationModule, __LINE__);
    }
    SafeObjectLock lock(*this);
    // The item is not taken from the slot on a time-out. The client can call again for the same
    // acquisition, or stop it first.
    if (waited == PromiseWaitResult::TimeOut) {
        result.returnType = imagechecks::UnendedWaitCode(timeoutMs);
        return result;
    }
    // The wait was cancelled, not the acquisition: no final state was obtained, so the slot is
    // left alone here as well.
    if (waited == PromiseWaitResult::Cancelled) {
        result.returnType = Refused;
        return result;
    }
    (void)TakePendingWorkItem(item.Get());
    // The item has been taken from the slot just above, whatever its final state, so a failed or
    // cancelled acquisition does not block the next Start.
    switch (status.value) {
        case ImageWorkingItemState::Acquired: {
            // The return type says that the operation was collected; state tells how it went: 0
            // acquired, 1 failed, 2 cancelled. The failed and cancelled cases below therefore
            // answer Done too.
            result.returnType = Done;
            result.state = 0;
            const AcquireImageWorkItem::Geometry& g = item->GetGeometry();
            const SharedPtr<ImageHandler> compact = ImageHandler::Compact(SharedPtr<ImageHandler>(image), false);
            // Without a compact image the reply keeps its empty buffer and the image size is not
            // set, while the crop, anchors and times below are still filled in.
            if (compact) {
                result.image.rawData = SharedPtr<BytesBuffer>(compact);
                const VivedOzuzoveDezezazudNs::ImageGeometry geometry = compact->GetGeometry();
                result.image.shape.imageWidth = static_cast<int32_t>(geometry.lineLength);
                result.image.shape.imageHeight = static_cast<int32_t>(geometry.lines);
            }
            result.image.shape.cropWidth = static_cast<int16_t>(g.cropSize.column);
            result.image.shape.cropHeigth = static_cast<int16_t>(g.cropSize.row);
            // The crop's position inside the returned image, not on the sensor: the margin plus
            // the offset from the alignment. With a margin of 8 and an offset of 3 the crop begins
            // at row 11. The sensor anchors below repeat what the client asked for.
            result.image.shape.anchorRow = static_cast<int16_t>(margin.row + g.windowOffset.row);
            result.image.shape.anchorCol = static_cast<int16_t>(margin.column + g.windowOffset.column);
            result.image.shape.sensorAnchorRow = static_cast<int32_t>(g.sensorAnchor.row);
            result.image.shape.sensorAnchorCol = static_cast<int32_t>(g.sensorAnchor.column);
            result.acquisitionStartedTimestamp = static_cast<int64_t>(status.acquisitionTime);
            result.acquisitionCompletedTimestamp = static_cast<int64_t>(status.endTime);
            break;
        }
        case ImageWorkingItemState::Failed:
            result.returnType = Done;
            result.state = 1;
            break;
        case ImageWorkingItemState::Cancelled:
            result.returnType = Done;
            result.state = 2;
            break;
        default:
            result.returnType = Refused;
            break;
    }
    return result;
}

// ---- photometry and focus ----

namespace configuration_image_methods {
namespace {

// The field-of-view window of a photometry or focus search: the training
// shape's padded window centred on the client's field, aligned to the
// sensor. False when the field is out of range or leaves no room.
bool FieldOfViewWindow(const SharedPtr<Acquisition>& acquisition, const ConfigurationInterface::ImageShape& shape,
                       RowColumn margin, AcquisitionConfiguration& configuration) {
    // Checked first because the sums below rely on it: CheckField has bounded the anchor plus the
    // size plus twice the margin, so adding one margin to the anchor cannot overflow.
    RequestedField field;
    if (!CheckField(shape, margin, field)) {
        return false;
    }
    // These three are required by the call and then dropped; the searches need nothing but the
    // window written into the configuration.
    RowColumn fovOffset;
    RowColumn roiOrigin;
    RowColumn anchorPosition;
    // The anchor is moved by one margin here, so 100 with a margin of 8 becomes 108, and the size
    // goes in without margins. StartStaged does it the other way: it enlarges the size and leaves
    // the anchor.
    return ComputeAcquisitionWindow(acquisition, ReservedArea::TrainParams(), field.size.row, field.size.column,
                                    RowColumn{field.anchor.row + margin.row, field.anchor.column + margin.column},
                                    configuration, fovOffset, roiOrigin, anchorPosition);
}

// What both searches' Start methods have read: their trigger sources and
// the environment's illuminator mode; a code other than 0 refuses.
int32_t ReadSetupInputs(ConfigurationInterface& self, const SharedPtr<BytesBuffer>& inputsDocument,
                        const SharedPtr<Supervisor>& root, Sources& sources, uint32_t& illuminatorMode)
    ZIDUD_REQUIRES(self) {
    // A successful return also tells the callers that the supervisor and its acquisition exist,
    // and they dereference both without a test of their own. Keep the check below when changing
    // this function.
    std::vector<JobInput> inputs;
    const int32_t code = DocumentCode(ReadTriggerInputs(inputsDocument, inputs));
    if (code != HierarchicalConfigurator::Done) {
        return code;
    }
    const SharedPtr<EnvironmentAccessorBase> environment = self.GetEnvironmentAccessor();
    // The mode is read before the sources are built, so an environment that cannot give it refuses
    // the start without any trigger source having been made.
    if (!environment || !IlluminatorMode(*environment, illuminatorMode)) {
        return HierarchicalConfigurator::Refused;
    }
    if (!root || !root->acquisition) {
        RaiseConditionViolation("supervisor->acquisition != NULL", ConfigurationModule, __LINE__);
    }
    return BuildTriggerSources(*environment, inputs, root, sources) ? HierarchicalConfigurator::Done
                                                                    : HierarchicalConfigurator::Refused;
}

// The final state of a search as the result's state field.
int32_t SetupOutcome(ImageSetup::ImageSetupItemState::scope state) {
    // The codes 0, 1 and 2 have the same meaning as in FinalizeAcquireImage. A state that is none
    // of the three ends gets a value of its own, so it cannot be mistaken for a success.
    switch (state) {
        case ImageSetup::ImageSetupItemState::ComputationEnded:
            return 0;
        case ImageSetup::ImageSetupItemState::Failed:
            return 1;
        case ImageSetup::ImageSetupItemState::Cancelled:
            return 2;
        default:
            return 128;
    }
}

// Shared by StopPhotometry and StopFocus. The item's class tells the searches apart, so stopping
// the focus while a photometry search is pending answers Busy and leaves that search running. As
// with the staged image, the item remains in the slot until its Finalize.
template <class Item>
int32_t StopSetup(ConfigurationInterface& self) {
    SafeObjectLock lock(self);
    if (!self.IsSessionOpen()) {
        return HierarchicalConfigurator::NoSession;
    }
    if (!self.HasPendingWorkItem()) {
        return HierarchicalConfigurator::Refused;
    }
    auto* item = dynamic_cast<Item*>(self.PendingWorkItem().Get());
    if (item == nullptr) {
        return HierarchicalConfigurator::Busy;
    }
    (void)item->Cancel();
    return HierarchicalConfigurator::Done;
}

// Waits for the pending search of class Item; fill takes the item's result
// into the reply when the search ended with one.
template <class Item, class Result, class Fill>
Result FinalizeSetup(ConfigurationInterface& self, int32_t timeoutMs, Fill fill) {
    // Follows the steps of FinalizeAcquireImage: pick the item under the lock, wait without it,
    // evaluate under it. Without a session the reply is returned as constructed.
    Result result;
    SharedPtr<Item> item;
    {
        SafeObjectLock lock(self);
        if (!self.IsSessionOpen()) {
            return result;
        }
        if (!self.HasPendingWorkItem()) {
            result.returnType = HierarchicalConfigurator::Refused;
            return result;
        }
        // Holds the item through the unlocked wait and the reading of its result, independently of
        // the slot.
        item = self.PendingWorkItem().template DynamicCast<Item>();
        if (!item) {
            result.returnType = HierarchicalConfigurator::Busy;
            return result;
        }
    }
    // Runs after the block above has released the lock, so that StopSetup can get in and cancel
    // the search being awaited.
    const PromiseWaitResult waited = HierarchicalConfigurator::AwaitItem(
        *item, ConfigurationInterface::FinalizeWaitUs(timeoutMs), self.SessionWaitToken().Get(), &self);
    if (waited == PromiseWaitResult::Fail) {
        RaiseConditionViolation("waitResult != PromiseWaitResult::Fail", ConfigurationModule, __LINE__);
    }
    SafeObjectLock lock(self);
    // Neither this return nor the cancelled one below empties the slot; the search can still be
    // stopped or finalized later.
    if (waited == PromiseWaitResult::TimeOut) {
        result.returnType = UnendedWaitCode(timeoutMs);
        return result;
    }
    if (waited == PromiseWaitResult::Cancelled) {
        result.returnType = HierarchicalConfigurator::Refused;
        return result;
    }
    // Done means that the search was collected, also when it failed or was cancelled; the client
    // has to look at state before using the values.
    result.returnType = HierarchicalConfigurator::Done;
    // Read once, so that the reported state and the decision to fill in the result rest on the
    // same value.
    const auto state = item->ReadState();
    result.state = SetupOutcome(state);
    // After a failed or cancelled search the item's result is not read, and the result fields keep
    // their initial values.
    if (state == ImageSetup::ImageSetupItemState::ComputationEnded) {
        fill(*item, result);
    }
    (void)self.TakePendingWorkItem(item.Get());
    return result;
}

}  // namespace
}  // namespace configuration_image_methods

// Starts the search for photometry over the client's field. No gain or exposure is taken from the
// client except the upper limit of the exposure time, which goes to the item.
int32_t ConfigurationInterface::StartPhotometry(int32_t maximumExposureTime, const ImageShape& shape,
                                                const SharedPtr<BytesBuffer>& inputsDocument) {
    using namespace imagechecks;
    using namespace configuration_image_methods;
    SafeObjectLock lock(*this);
    if (const int32_t refused = StartRefusal(*this); refused != Done) {
        return refused;
    }
    Sources sources;
    uint32_t illuminatorMode = 0;
    const int32_t code = ReadSetupInputs(*this, inputsDocument, supervisor, sources, illuminatorMode);
    if (code != Done) {
        return code;
    }
    // ReadSetupInputs has made sure that both pointers are set.
    const SharedPtr<Acquisition>& acquisition = supervisor->acquisition;
    AcquisitionConfiguration window = acquisition->GetCurrentConfiguration();
    // The window is computed into the copy first and the result is then judged by the sensor; the
    // order of the two conditions must stay. Both failures answer InvalidArgument.
    if (!FieldOfViewWindow(acquisition, shape, borderMargin, window) || !acquisition->IsConfigurationValid(window)) {
        return InvalidArgument;
    }
    const SharedPtr<PhotometryWorkingItem> item = MakeShared<PhotometryWorkingItem>();
    if (!item) {
        return Refused;
    }
    // Handed over before TryStart, so that the item has its sources when it starts. They are
    // moved, and the local vector is not used afterwards.
    item->triggerSources = std::move(sources);
    // The illuminator mode travels as an argument of its own here, whereas StartFocus writes it
    // into the configuration.
    if (!item->TryStart(supervisor, acquisition, generalPool, ownerToken, true, ownerToken, window,
                        static_cast<int32_t>(illuminatorMode), maximumExposureTime)) {
        return Refused;
    }
    if (!SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), StopAtSessionEnd)) {
        RaiseConditionViolation("pendingWorkItem == NULL", ConfigurationModule, __LINE__);
    }
    return Done;
}

int32_t ConfigurationInterface::StopPhotometry() {
    return configuration_image_methods::StopSetup<PhotometryWorkingItem>(*this);
}

// The waiting and the codes are those of FinalizeSetup. The function passed in runs under the
// object lock, and for a search that ended with a result.
ConfigurationInterface::PhotometryResult ConfigurationInterface::FinalizePhotometry(int32_t timeoutMs) {
    return configuration_image_methods::FinalizeSetup<PhotometryWorkingItem, PhotometryResult>(
        *this, timeoutMs, [](PhotometryWorkingItem& item, PhotometryResult& result) {
            const PhotometrySetupResult found = item.ReadResult();
            result.exposureTime = static_cast<int32_t>(found.exposureTime);
            // The index is reported as found, without undoing the GainIndex conversion: an index
            // of 4 is reported as 4, not as the gain increasing 5.
            result.gainStep = static_cast<int32_t>(found.gainIndex);
        });
}

// Unlike the photometry search, this one runs with the client's gain and exposure, so they are
// part of the configuration that is checked and started.
int32_t ConfigurationInterface::StartFocus(const AcquisitionSettings& settings, const ImageShape& shape,
                                           const SharedPtr<BytesBuffer>& inputsDocument) {
    using namespace imagechecks;
    using namespace configuration_image_methods;
    SafeObjectLock lock(*this);
    if (const int32_t refused = StartRefusal(*this); refused != Done) {
        return refused;
    }
    Sources sources;
    uint32_t illuminatorMode = 0;
    const int32_t code = ReadSetupInputs(*this, inputsDocument, supervisor, sources, illuminatorMode);
    if (code != Done) {
        return code;
    }
    const SharedPtr<Acquisition>& acquisition = supervisor->acquisition;
    AcquisitionConfiguration configuration = acquisition->GetCurrentConfiguration();
    // The window comes first and the settings are added to the same copy. As GainIndex does not
    // give a negative value, the settings can fail here for a negative gain or exposure time
    // alone.
    if (!FieldOfViewWindow(acquisition, shape, borderMargin, configuration) ||
        !WithSettings(configuration, settings.gain, GainIndex(settings.gainIncreasing), settings.exposureTime)) {
        return InvalidArgument;
    }
    // Set before the validity test below, so that the sensor judges the configuration in the form
    // in which the search uses it.
    configuration.illuminatorMode = illuminatorMode;
    if (!acquisition->IsConfigurationValid(configuration)) {
        return InvalidArgument;
    }
    const SharedPtr<FocusWorkingItem> item = MakeShared<FocusWorkingItem>();
    if (!item) {
        return Refused;
    }
    item->triggerSources = std::move(sources);
    if (!item->TryStart(supervisor, acquisition, generalPool, ownerToken, true, ownerToken, configuration)) {
        return Refused;
    }
    if (!SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), StopAtSessionEnd)) {
        RaiseConditionViolation("pendingWorkItem == NULL", ConfigurationModule, __LINE__);
    }
    return Done;
}

int32_t ConfigurationInterface::StopFocus() { return configuration_image_methods::StopSetup<FocusWorkingItem>(*this); }

ConfigurationInterface::FocusResult ConfigurationInterface::FinalizeFocus(int32_t timeoutMs) {
    return configuration_image_methods::FinalizeSetup<FocusWorkingItem, FocusResult>(
        *this, timeoutMs, [](FocusWorkingItem& item, FocusResult& result) {
            result.focusLevel = static_cast<int32_t>(item.ReadResult());
        });
}

// ---- a-priori acquisition ----

namespace imagechecks {

// Builds the mode, switches the configuration state to it, then stores a work item for it. The
// order matters: until the switch has succeeded the slot is untouched, so a refusal leaves nothing
// for the client to finalize.
int32_t InstallAcquisitionMode(ConfigurationInterface& self, const SharedPtr<Supervisor>& root,
                               const AcquisitionConfiguration& configuration, const RequestedField& field,
                               RowColumn margin, Sources sources, const SharedPtr<OwnerToken>& token, int32_t kind) {
    SharedPtr<EmptyOperativeMode> mode =
        MakeShared<EmptyOperativeMode>(configuration, field.anchor, field.size, margin, std::move(sources), token);
    // A mode that exists but did not get set up is dropped, so that the test below covers it
    // together with a failed allocation.
    if (mode && !mode->IsInstanced()) {
        mode.Reset();
    }
    if (!mode) {
        return HierarchicalConfigurator::Refused;
    }
    mode->Build(*root);
    const SharedPtr<ConfigurationInterfaceState> state = self.GetConfigurationState();
    if (!state) {
        RaiseConditionViolation("configurationState != NULL", ConfigurationModule, __LINE__);
    }
    // One shared mode serves both the configuration state and the work item created below, so the
    // item refers to the very mode that was installed.
    const SharedPtr<IOperativeMode> installed(mode);
    // A live registration's containers go to the live image queue.
    const bool liveQueue = kind == ConfigurationInterface::OperativeModeWorkItem::LiveRegistration;
    // When the switch fails, the state is set to no mode at all, so that a half-started one does
    // not stay current. If even that fails, the state is unknown and it is treated as a broken
    // condition, not as a refusal.
    if (!state->switchCurrentOperativeMode(installed, std::nullopt, liveQueue)) {
        if (!state->switchCurrentOperativeMode(SharedPtr<IOperativeMode>())) {
            RaiseConditionViolation("configurationState->switchCurrentOperativeMode(NULL)", ConfigurationModule,
                                    __LINE__);
        }
        return HierarchicalConfigurator::Refused;
    }
    const SharedPtr<ConfigurationInterface::OperativeModeWorkItem> item =
        MakeShared<ConfigurationInterface::OperativeModeWorkItem>(self, installed, kind);
    // A live registration also ends with the configuration.
    const uint32_t policy = liveQueue ? HierarchicalConfigurator::StopAtSessionEnd |
                                            HierarchicalConfigurator::StopAtConfigurationEnd
                                      : HierarchicalConfigurator::StopAtSessionEnd;
    // By now the mode is installed, so a plain refusal would leave it running without an item to
    // stop it by. The slot is expected to be free, which the calling Start method must have
    // checked under the same lock.
    if (!item || !self.SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), policy)) {
        RaiseConditionViolation("workItem != NULL", ConfigurationModule, __LINE__);
    }
    return HierarchicalConfigurator::Done;
}

}  // namespace imagechecks

// Uses the recipe and inputs like StartAcquireImage, but the result is an operative mode instead
// of a single image. The inputs, environment and sources are dealt with before the settings, so an
// error there is the one reported when both are wrong.
int32_t ConfigurationInterface::StartAPriori(const SharedPtr<BytesBuffer>& recipeDocument,
                                             const SharedPtr<BytesBuffer>& inputsDocument) {
    using namespace imagechecks;
    using namespace configuration_image_methods;
    SafeObjectLock lock(*this);
    AcquisitionRecipe recipe;
    int32_t code = StartWithRecipe(*this, recipeDocument, recipe);
    if (code != Done) {
        return code;
    }
    Sources sources;
    uint32_t illuminatorMode = 0;
    code = ReadSetupInputs(*this, inputsDocument, supervisor, sources, illuminatorMode);
    if (code != Done) {
        return code;
    }
    // Dereferenced without a test, as ReadSetupInputs has already checked both pointers.
    Acquisition& acquisition = *supervisor->acquisition;
    RequestedField field;
    if (!RecipeValid(acquisition, recipe.gain, recipe.gainIncreasing, recipe.exposureTime, recipe.focusingDistance)) {
        return InvalidArgument;
    }
    // A field the sensor could not take fails like the mode's start.
    if (!CheckField(recipe, borderMargin, field)) {
        return Refused;
    }
    // The current configuration, completed with settings that RecipeValid has accepted; its check
    // also covers the casts. The window is not set here: field and margin are given to the mode
    // separately.
    AcquisitionConfiguration configuration = acquisition.GetCurrentConfiguration();
    (void)WithSettings(configuration, recipe.gain, recipe.gainIncreasing, recipe.exposureTime);
    configuration.readingDistance = static_cast<uint32_t>(recipe.focusingDistance);
    configuration.illuminatorMode = illuminatorMode;
    return InstallAcquisitionMode(*this, supervisor, configuration, field, borderMargin, std::move(sources), ownerToken,
                                  OperativeModeWorkItem::Apriori);
}

// The variant with structures: no document is read, and the illuminator mode comes straight from
// the environment, which is therefore still required although there are no trigger inputs.
int32_t ConfigurationInterface::StartAPriori1(const AcquisitionSettings& settings, int32_t readingDistance,
                                              const ImageShape& shape) {
    using namespace imagechecks;
    SafeObjectLock lock(*this);
    if (const int32_t refused = StartRefusal(*this); refused != Done) {
        return refused;
    }
    const SharedPtr<EnvironmentAccessorBase> environment = GetEnvironmentAccessor();
    uint32_t illuminatorMode = 0;
    if (!environment || !IlluminatorMode(*environment, illuminatorMode)) {
        return Refused;
    }
    if (!supervisor || !supervisor->acquisition) {
        RaiseConditionViolation("supervisor->acquisition != NULL", ConfigurationModule, __LINE__);
    }
    Acquisition& acquisition = *supervisor->acquisition;
    // Converted once and used for both the check and the configuration, so the two cannot differ.
    const int32_t gainIndex = GainIndex(settings.gainIncreasing);
    RequestedField field;
    if (!RecipeValid(acquisition, settings.gain, gainIndex, settings.exposureTime, readingDistance)) {
        return InvalidArgument;
    }
    if (!CheckField(shape, borderMargin, field)) {
        return Refused;
    }
    AcquisitionConfiguration configuration = acquisition.GetCurrentConfiguration();
    (void)WithSettings(configuration, settings.gain, gainIndex, settings.exposureTime);
    configuration.readingDistance = static_cast<uint32_t>(readingDistance);
    configuration.illuminatorMode = illuminatorMode;
    // No trigger sources and an empty owner token, whereas StartAPriori passes the session's
    // sources and its own token. The kind is the same, so both variants are stopped by
    // StopAPriori.
    return InstallAcquisitionMode(*this, supervisor, configuration, field, borderMargin, Sources(),
                                  SharedPtr<OwnerToken>(), OperativeModeWorkItem::Apriori);
}

// The kind is the one that both a-priori Start methods store with their item; a live registration
// is stored under another.
int32_t ConfigurationInterface::StopAPriori() { return StopModeItem(OperativeModeWorkItem::Apriori, false); }

}  // namespace ORK710_NS
