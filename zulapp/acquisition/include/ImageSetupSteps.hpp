// Steps the image set-ups (photometry, focus) share: their trigger sources
// taken, started and given back, one image item started over them, a sub-item
// cancelled with the set-up's handler withdrawn, and an acquired image seen
// by the vision library.
#pragma once

#include <vector>

#include "ImageWorkingItem.hpp"
#include "MvArray.h"
#include "RadArodavu.hpp"
#include "ThreadPool.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.StatePromise.hpp"

namespace ORK710_NS::ImageSetup {

using Sources = std::vector<SharedPtr<IEventSource>>;

// Cancels a sub-item with the set-up's handler withdrawn (see ThreadPoolWorkItem.hpp).
using ORK710_NS::CancelAndWithdraw;

// The acquisition's default configuration with the window (the first six
// fields of window) and the illuminator mode given.
AcquisitionConfiguration WindowedConfiguration(const Acquisition& acquisition, const AcquisitionConfiguration& window,
                                               int32_t illuminatorMode);

// Configures every source with the token and starts them all; a refusal
// stops those already started and answers false.
bool ConfigureAndStartSources(const Sources& sources, const SharedPtr<OwnerToken>& configurationToken);

// Stops the sources when asked and gives back what token owns of them.
void GiveBackSources(const Sources& sources, const SharedPtr<OwnerToken>& token, bool stopSources);

// A new image item over the sources, started for one image with the
// configuration, handler subscribed to its final state; empty when the
// acquisition refuses the configuration or the start.
SharedPtr<ImageWorkingItem> StartImageItem(
    const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition, const Sources& sources,
    const SharedPtr<OwnerToken>& configurationToken, const AcquisitionConfiguration& configuration,
    uint32_t triggerTimeoutUs,
    VivedOzuzoveDezezazudNs::BaseDelegate1<VivedOzuzoveDezezazudNs::PromiseBase&>& handler);

// What a photometry or focus set-up holds while it runs (the item's lock
// guards it), and the steps both take on it.
// The states of a photometry or focus set-up item.
struct ImageSetupItemState {
    enum scope : int32_t {
        Idle = 0,                 // created, not started
        Running = 1,              // an acquisition or a processing run is in flight
        ComputationEnded = 2,     // final: the result is valid
        Failed = 3,               // final: an acquisition, a processing run or a restart failed
        CancellationPending = 4,  // cancel requested while a completion could not be withdrawn
        Cancelled = 5,            // final
    };
};

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes ImageSetupItemCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(
        ImageSetupItemState::ComputationEnded, ImageSetupItemState::Failed, ImageSetupItemState::Cancelled),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ImageSetupItemState::Idle),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ImageSetupItemState::ComputationEnded),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ImageSetupItemState::CancellationPending,
                                                                            ImageSetupItemState::Cancelled),
};

struct ImageSetupHold {
    using ProcessingItem = ConcreteThreadPoolWorkItem1WithContext<bool, AcquisitionImagePtr>;
    using Handler = VivedOzuzoveDezezazudNs::BaseDelegate1<VivedOzuzoveDezezazudNs::PromiseBase&>;

    // What an ending item lets go of once it is unlocked.
    struct Ending {
        SharedPtr<ThreadPool> threadPool;
        SharedPtr<Acquisition> acquisition;
        SharedPtr<RadArodavu> mvlLease;
        SharedPtr<ImageWorkingItem> imageItem;
        SharedPtr<ProcessingItem> processingItem;
        SharedPtr<OwnerToken> ownerToken;
        bool stopSources = false;
    };

    // Hands an object the item is done with to the Supervisor's finalization queue.
    void Retire(const SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>& object) const;
    // The sources owned through ownerToken (when given) and, when asked,
    // configured with configurationToken and started; both tokens kept.
    // False holds nothing of them.
    bool TakeSources(const Sources& sources, const SharedPtr<OwnerToken>& owner, bool startSources,
                     const SharedPtr<OwnerToken>& configuration);
    // The sources stopped when this run started them and given back; the tokens dropped.
    void GiveBackSources(const Sources& sources);
    // A refused start: nothing held any more but the Supervisor.
    void Drop();
    // The next image item over the sources (see StartImageItem) kept in imageItem.
    bool StartImage(const Sources& sources, const AcquisitionConfiguration& configuration, uint32_t triggerTimeoutUs,
                    Handler& handler);
    // The image or pool item in flight cancelled, its handler withdrawn and
    // the item retired; false when it goes on (its completion will come).
    bool CancelInFlight(Handler& imageHandler, Handler& processingHandler);
    // The image of an ended image item handed to a new pool item running
    // work, with handler subscribed to its final state; false, nothing kept,
    // when the item cannot be made or the pool refuses it.
    bool StartProcessing(ImageWorkingItem& ended, ProcessingItem::Function* work, Handler& handler);
    // Everything taken out for the end of the run (the tokens dropped).
    Ending TakeForEnd();
    // With the item unlocked: the sources stopped and given back, then the
    // lease freed before anyone hears of the end, so that a set-up started
    // from a subscriber finds the library free.
    static void Finish(const Sources& sources, Ending& ending);
    // From a destructor: whatever is in flight cancelled and not heard of.
    void Abandon(const Sources& sources, Handler& imageHandler, Handler& processingHandler);
    // A set-up item's cancel, under its lock: an idle item is cancelled, one
    // that is ending refuses, and one whose image or pool item cannot be
    // withdrawn goes to CancellationPending (false). Otherwise the sources
    // are given back and the item is cancelled; the pool, the acquisition
    // and the lease stay with it until it is destroyed.
    bool TryCancelItem(ImageSetupItemState::scope& state, bool finishing, const Sources& sources,
                       Handler& imageHandler, Handler& processingHandler);

    SharedPtr<OwnerToken> ownerToken;
    SharedPtr<OwnerToken> configurationToken;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<ThreadPool> threadPool;
    SharedPtr<Acquisition> acquisition;
    SharedPtr<RadArodavu> mvlLease;
    bool triggerSourcesStarted = false;
    SharedPtr<ImageWorkingItem> imageItem;
    SharedPtr<ProcessingItem> processingItem;
};

// An 8-bit one-channel vision-library header over an acquired image,
// packed first when its rows have margins; Get() is null for an empty or
// unusable image.
class AcquiredMvImage {
public:
    explicit AcquiredMvImage(const AcquisitionImagePtr& image);
    ~AcquiredMvImage();
    AcquiredMvImage(const AcquiredMvImage&) = delete;
    AcquiredMvImage& operator=(const AcquiredMvImage&) = delete;

    const MvImage* Get() const { return header; }

private:
    SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> packed;
    MvImage* header = nullptr;
};

}  // namespace ORK710_NS::ImageSetup
