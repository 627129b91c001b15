// Small operations many components use: a sleep until an absolute time that
// a wait token can cut short, a blocking wait on a promise, an iterator
// adapter, a lazily filled list, a search of device components by function
// name and the processing-time estimate of a classification job.
#pragma once

#include <cstdint>
#include <cstring>

#include "HalDevice.hpp"
#include "LogPrint.h"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Promise.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

// Sleeps until the board clock (microseconds) reaches target; now is the
// caller's reading of the clock and is updated. The distance from now is
// slept on the monotonic clock: a step of the board clock meanwhile neither
// ends the sleep early nor stretches it. A token that is signalled already
// returns at once with now unchanged; one signalled during the sleep ends it
// with now read again.
void SleepUntil(uint64_t& now, uint64_t target, VivedOzuzoveDezezazudNs::WaitToken* token = nullptr);

// Blocks until the promise is final. The caller holds the promise's lock
// (and its state lock) and holds it again on return; Resolved once final.
VivedOzuzoveDezezazudNs::PromiseWaitResult WaitForPromise(VivedOzuzoveDezezazudNs::PromiseBase& promise)
    ZIDUD_REQUIRES(promise, promise.StateLock());

// The iteration interface behind Iterator (and the stores' cursors).
template <class T>
class IIterator {
public:
    virtual ~IIterator() = default;
    virtual IIterator& operator++() = 0;
    virtual bool operator==(const IIterator& other) const = 0;
    virtual bool operator!=(const IIterator& other) const = 0;
    virtual T& operator*() = 0;
    virtual T* operator->() = 0;
};

[[noreturn]] void RaiseEmptyIterator(int line);

// A value wrapper over an iterator it does not own; empty when it holds none.
template <class T>
class Iterator {
public:
    Iterator() noexcept = default;
    explicit Iterator(IIterator<T>& wrapped) noexcept : iterator(&wrapped) {}

    Iterator& operator++() {
        if (iterator == nullptr) {
            RaiseEmptyIterator(__LINE__);
        }
        ++*iterator;
        return *this;
    }
    T& operator*() const {
        if (iterator == nullptr) {
            RaiseEmptyIterator(__LINE__);
        }
        return **iterator;
    }
    bool operator==(const Iterator& other) const {
        if (iterator == nullptr || other.iterator == nullptr) {
            return iterator == other.iterator;
        }
        return *iterator == *other.iterator;
    }
    bool IsEmpty() const noexcept { return iterator == nullptr; }

private:
    IIterator<T>* iterator = nullptr;
};

// Where a lazy list gets its elements; false when they cannot be had.
template <class T>
class ILazyListLoader {
public:
    virtual ~ILazyListLoader() = default;
    virtual bool Load(VivedOzuzoveDezezazudNs::Collections::List<T>& list) = 0;
};

[[noreturn]] void RaiseMissingLazyList(int line);

// A list made and filled on its first request, under the lock of the object
// that owns it. A failed fill leaves no list, so the next request tries again.
template <class T>
class LazyList {
public:
    using ListType = VivedOzuzoveDezezazudNs::Collections::List<T>;

    // True with the filled list; false when the loader failed.
    bool Get(const VivedOzuzoveDezezazudNs::SafeObject& owner, ILazyListLoader<T>& loader,
             VivedOzuzoveDezezazudNs::SharedPtr<ListType>& out) {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(owner);
        if (!list) {
            list = VivedOzuzoveDezezazudNs::MakeShared<ListType>();
            if (!list) {
                RaiseMissingLazyList(__LINE__);
            }
            if (!loader.Load(*list)) {
                list.Reset();
                return false;
            }
        }
        out = list;
        return true;
    }

private:
    VivedOzuzoveDezezazudNs::SharedPtr<ListType> list;
};

[[noreturn]] void RaiseEmptyElement(int line);

// The first element in [first, last) whose HAL device's function carries the
// name, compared byte for byte; false when none does. Elements are shared
// references to components with GetHalDevice.
template <class It>
bool FindByFunctionName(It first, It last, const char* name, It& position) {
    if (name == nullptr) {
        return false;
    }
    for (; first != last; ++first) {
        const auto& element = *first;
        if (!element) {
            RaiseEmptyElement(__LINE__);
        }
        const HalNs::HardwareInfo* info = element->GetHalDevice().GetHardwareInfo();
        const char* functionName = info != nullptr ? HalNs::FunctionEnumName(info->Function) : "";
        if (std::strcmp(functionName, name) == 0) {
            position = first;
            return true;
        }
    }
    return false;
}

// The timing model of the running mode that the estimate combines.
struct ProcessingTimingModel {
    uint64_t n = 0;
    uint64_t k = 0;
    uint64_t a1 = 0;
    uint64_t a2 = 0;
    uint64_t f = 0;
    uint64_t b1 = 0;
    uint64_t b2 = 0;
};

// The thirteen coefficients c0 to c12 of the estimate.
struct ProcessingCoefficients {
    static constexpr int Count = 13;
    uint64_t c[Count] = {};
};

// What the estimate asks of storage and classification: the cost of the
// job's stored model (-1 when it cannot be computed) and the acquisition
// window of the job's shape.
class IProcessingCostSource {
public:
    virtual ~IProcessingCostSource() = default;
    virtual int64_t JobStorageCost(const ProcessingTimingModel& model, uint64_t divisor, uint64_t argument1,
                                   uint64_t argument2) = 0;
    virtual void ComputeAcquisitionWindow(uint64_t& width, uint64_t& height) = 0;
};

class ProcessingTimeEstimator {
public:
    explicit ProcessingTimeEstimator(VivedOzuzoveDezezazudNs::SharedPtr<ProcessingTimingModel> timingModel) noexcept
        : model(std::move(timingModel)) {}

    // Milliseconds, rounded up from the total in nanoseconds; -1 when the
    // cost cannot be computed or the divisor is 0.
    int32_t Estimate(const ProcessingCoefficients& coefficients, uint64_t divisor, uint64_t argument1,
                     uint64_t argument2, IProcessingCostSource& source) const;

private:
    VivedOzuzoveDezezazudNs::SharedPtr<ProcessingTimingModel> model;
};

}  // namespace ORK710_NS
