// The common part of the application's components over the digital devices
// of the hardware context (inputs, outputs, LEDs, beepers): the HAL device,
// the object lock, and exclusive use through owner tokens with the device's
// own ownership mutex ("Mutex").
#pragma once

#include "HalContext.hpp"
#include "IActiveComponent.hpp"
#include "OwnableBase.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.hpp"

namespace ORK710_NS {

template <class HalDevice, class D>
class DeviceComponent : public VivedOzuzoveDezezazudNs::SafeObject,
                        public virtual IActiveComponent,
                        public OwnableBase<D> {
public:
    using Device = HalDevice;
    // Devices are locked after the Supervisor (rank 0), see OwnableBase.hpp.
    static constexpr uint32_t OwnershipRank = 1;

    explicit DeviceComponent(HalDevice& halDevice) noexcept : device(halDevice), ownershipMutex("Mutex") {}
    ~DeviceComponent() override = default;
    DeviceComponent(const DeviceComponent&) = delete;
    DeviceComponent& operator=(const DeviceComponent&) = delete;

    // The object lock; the ownership mutex is reached through LockOwnership.
    using SafeObject::Lock;
    using SafeObject::Unlock;

    HalDevice& GetHalDevice() const noexcept { return device; }

    // The function number of the device's hardware information; NONE without one.
    HalNs::FunctionEnum GetFunction() const {
        const HalNs::HardwareInfo* info = device.GetHardwareInfo();
        return info != nullptr ? info->Function : HalNs::NONE;
    }

    VivedOzuzoveDezezazudNs::Threading::Mutex& OwnershipMutex() noexcept { return ownershipMutex; }

protected:
    // Object lock held: the owner check of a guarded operation.
    bool CheckOwnerLocked(const SharedPtr<OwnerToken>& token) const { return this->OwnerAllowsLocked(token); }

    HalDevice& device;

private:
    // Serialises changes of ownership (OwnableBase); the owner itself is under the object lock.
    VivedOzuzoveDezezazudNs::Threading::Mutex ownershipMutex;
};

}  // namespace ORK710_NS
