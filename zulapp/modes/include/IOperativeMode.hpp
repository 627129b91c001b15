// What every operative mode and its per-trigger containers offer their
// consumers: the mode announces each container it creates; a container
// tells whether its image was acquired (with the geometry of the field of
// view) or will not come, and lends its buffer to consumers that push a
// sharing agent.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "AcquisitionWorkItem.hpp"
#include "EnvironmentRecords.hpp"
#include "IActiveComponent.hpp"
#include "InputRegistration.hpp"
#include "TrainParameters.hpp"
#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.OutputIterator.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.StatePromise.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::CancellablePromise;
using VivedOzuzoveDezezazudNs::Delegate1;
using VivedOzuzoveDezezazudNs::Delegate2;
using VivedOzuzoveDezezazudNs::Delegate6;
using VivedOzuzoveDezezazudNs::IOutputIterator;
using VivedOzuzoveDezezazudNs::SharedPtr;

// A place (row, column) and an extent (rows, columns), in image pixels.
using Point2D = RowColumn;
using Index2D = RowColumn;

class IOperativeMode;

class IContainer {
public:
    // The state of a consumer's sharing agent.
    enum class BufferSharingState : int32_t {
        Sharing = 0,                // the consumer still reads the image
        CancellationRequested = 1,  // asked to let go; it does so by itself
        Final = 2,                  // let go
    };
    using SharingAgent = CancellablePromise<BufferSharingState>;
    using SharingAgentPtr = SharedPtr<SharingAgent>;
    // The state accessors of a sharing agent: always started, final once let go.
    static constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes SharingAgentCodes{
        .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(BufferSharingState::Final),
        .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(BufferSharingState::CancellationRequested),
    };
    using StateSharingAgent = VivedOzuzoveDezezazudNs::CancellableStatePromise<
        BufferSharingState, SharingAgentCodes,
        VivedOzuzoveDezezazudNs::StatePromise<BufferSharingState, SharingAgentCodes, SharingAgent>>;
    using AgentIterator = IOutputIterator<SharingAgentPtr>;

    // Time stamps in microseconds of the board clock; UINT64_MAX until set.
    struct Status {
        uint64_t triggerTimestamp = UINT64_MAX;
        uint64_t acquisitionStartedTimestamp = UINT64_MAX;
        uint64_t acquisitionCompletedTimestamp = UINT64_MAX;
        bool shared = false;  // a sharing agent took the image
    };

    virtual ~IContainer() = default;
    virtual uint64_t GetId() = 0;
    virtual IOperativeMode& GetOperativeMode() = 0;
    virtual Status GetStatus() = 0;

    // (container, image, image anchor, sensor anchor, image size, agents):
    // a consumer that reads the image after its handler returns pushes its
    // sharing agent; the buffer is not reused before the agent is final.
    Delegate6<IContainer&, const AcquisitionImagePtr&, const Point2D&, const Point2D&, const Index2D&,
              AgentIterator&>
        ImageAcquired;
    // No image will come for this container.
    Delegate1<IContainer&> AcquisitionFailed;

protected:
    IContainer() noexcept = default;
};

class IOperativeMode : public virtual IActiveComponent {
public:
    ~IOperativeMode() override = default;

    // (mode, container) once per container, after it is queued and before
    // its buffer is searched, on the thread that created it.
    Delegate2<IOperativeMode&, const SharedPtr<IContainer>&> ImageContainerCreated;

    IOperativeMode(const IOperativeMode&) = delete;
    IOperativeMode& operator=(const IOperativeMode&) = delete;

protected:
    IOperativeMode() noexcept = default;
};

// The interfaces below hold no data of their own, but their virtual base
// holds 64-byte aligned delegates, so their type asks for 64 bytes. Declared
// so, they are also placed at such an offset inside each mode, as every
// access through their type expects.
class alignas(64) ITriggeredOperativeMode : public virtual IOperativeMode {
public:
    // The mode's trigger sources; empty for a mode that acquires continuously.
    virtual const std::vector<SharedPtr<IEventSource>>& GetTriggerSources() = 0;
};

class alignas(64) IOneShotOperativeMode : public virtual ITriggeredOperativeMode {};

class IAnalysisOperativeMode;

// The per-trigger container of a classifying mode.
class alignas(64) IAnalysisContainer : public virtual IContainer {
public:
    struct AnalysisStatus {
        Status status;
        std::optional<uint32_t> label;
        uint64_t processingEnqueued = UINT64_MAX;
        uint64_t processingStarted = UINT64_MAX;
        uint64_t processingEnded = UINT64_MAX;
    };
    virtual IAnalysisOperativeMode& GetAnalysisOperativeMode() = 0;
    virtual AnalysisStatus GetAnalysisStatus() = 0;

    // Raised together with ImageAcquired, with the same arguments.
    Delegate6<IAnalysisContainer&, const AcquisitionImagePtr&, const Point2D&, const Point2D&, const Index2D&,
              AgentIterator&>
        AnalysisImageAcquired;
    // Raised together with AcquisitionFailed.
    Delegate1<IAnalysisContainer&> AnalysisAcquisitionFailed;
    // The label, or none when no classification result exists.
    Delegate2<IAnalysisContainer&, const std::optional<uint32_t>&> ImageContainerLabelReached;
};

using LabelPtr = SharedPtr<Label>;
using Labels = std::vector<LabelPtr>;

// A mode that classifies its images. The getters read what the mode was
// built with and take no lock.
class alignas(64) IAnalysisOperativeMode : public virtual IOperativeMode {
public:
    // Milliseconds after the trigger before the outputs are driven.
    virtual uint32_t GetAssertionDelay() = 0;
    // The job's labels in label-index order.
    virtual const Labels& GetLabels() = 0;
    // Empty when the job defines none.
    virtual LabelPtr GetUnclassifiedLabel() = 0;
    virtual LabelPtr GetUnknownLabel() = 0;

    // (mode, container) right after ImageContainerCreated, for the same
    // container.
    Delegate2<IAnalysisOperativeMode&, const SharedPtr<IAnalysisContainer>&> ImageAnalysisContainerCreated;
};

// A classifying mode that wants to know when a configuration client's image
// socket is attached to it.
class alignas(64) ITrainedOperativeMode : public virtual IAnalysisOperativeMode {
public:
    virtual void ImageSocketConnected() = 0;
    virtual void ImageSocketDisconnected() = 0;
};

// The hooks above, for any mode: nothing for an empty reference or a mode
// that does not classify.
void NotifyImageSocketConnected(const SharedPtr<IOperativeMode>& mode);
void NotifyImageSocketDisconnected(const SharedPtr<IOperativeMode>& mode);

// The step between constructing a mode in place and handing it out: the mode
// itself when its constructor left it valid; otherwise its destructor is run
// in place (the memory is the caller's) and null is returned.
template <class Mode>
Mode* CheckConstructed(Mode* mode) {
    if (mode == nullptr) {
        return nullptr;
    }
    if (static_cast<VivedOzuzoveDezezazudNs::Object*>(mode)->IsInstanced()) {
        return mode;
    }
    mode->~Mode();
    return nullptr;
}

}  // namespace ORK710_NS
