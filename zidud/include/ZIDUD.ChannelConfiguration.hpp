// Base of the channel configurations: the two flags the channel itself reads,
// copy and clone rules shared by every concrete configuration, and helpers for
// their shared-pointer properties and end-point comparisons.
#pragma once

#include <typeinfo>

#include "ZIDUD.Networking.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace CommunicationModel {

// A configuration is shared (not copied) between its creator and the channel:
// changes made after Configure are seen at the channel's next use of a field.
class ChannelConfigurationObject : public Object, public virtual ICloneable {
public:
    ~ChannelConfigurationObject() override = default;

    // Concrete classes compare their own fields; the two flags never count.
    bool Equals(const Object* other) const override = 0;
    // Clears the instanced marker only.
    void Dispose() override;
    // Nothing for an empty source; the flags from any configuration; concrete
    // classes add their fields when the source has their type.
    virtual void CopyFrom(const SharedPtr<ChannelConfigurationObject>& source);
    RawPtr Clone() const override = 0;

    // Posting to the channel's pump waits for room instead of failing.
    bool WaitWhenFull = false;
    // Received packets go to the channel's receive queue instead of the subscriber.
    bool QueueReceivedData = false;

    void SetWaitWhenFull(bool value) noexcept;
    void SetQueueReceivedData(bool value) noexcept;

protected:
    ChannelConfigurationObject() noexcept = default;
    ChannelConfigurationObject(const ChannelConfigurationObject&) = delete;
    ChannelConfigurationObject& operator=(const ChannelConfigurationObject&) = delete;

    // A default Derived that copied this one (through this object's own control
    // block); empty when it cannot be made. A configuration not held by a
    // shared pointer gives a clone with the defaults.
    template <class Derived>
    RawPtr CloneAs() const {
        SharedPtr<Derived> clone = MakeShared<Derived>();
        if (!clone) {
            return RawPtr();
        }
        auto* self = const_cast<ChannelConfigurationObject*>(this);
        clone->CopyFrom(SharedPtr<ChannelConfigurationObject>::FromObject(self));
        return RawPtr(clone);
    }

    // Accessor of a shared-pointer property: an empty argument only reads; a
    // different one replaces the field. The current value, or empty when this
    // configuration is not instanced.
    template <class T>
    SharedPtr<T> AccessProperty(SharedPtr<T>& field, const SharedPtr<T>& argument) {
        if (!IsInstanced()) {
            return SharedPtr<T>();
        }
        if (argument && !(argument == field)) {
            field = argument;
        }
        return field;
    }

    // End points present on both sides, compared by value; a missing one
    // breaks the configuration's contract.
    static bool EndPointsEqual(const SharedPtr<Networking::IPEndPoint>& a,
                               const SharedPtr<Networking::IPEndPoint>& b);

    // First steps of every concrete Equals: a null argument, another concrete
    // type or this configuration not instanced give Different; the same
    // object gives Same; otherwise theirs is set and the fields decide.
    enum class EqualsHead { Different, Same, CompareFields };
    template <class Derived>
    EqualsHead CheckEqualsHead(const Object* other, const Derived*& theirs) const noexcept {
        theirs = nullptr;
        if (other == nullptr || typeid(*other) != typeid(Derived) || !IsInstanced()) {
            return EqualsHead::Different;
        }
        if (other == static_cast<const Object*>(this)) {
            return EqualsHead::Same;
        }
        theirs = dynamic_cast<const Derived*>(other);
        return theirs != nullptr ? EqualsHead::CompareFields : EqualsHead::Different;
    }

    // The source when its concrete type is exactly Derived, else null.
    template <class Derived>
    static Derived* SameType(const SharedPtr<ChannelConfigurationObject>& source) noexcept {
        ChannelConfigurationObject* object = source.Get();
        if (object == nullptr || typeid(*object) != typeid(Derived)) {
            return nullptr;
        }
        return dynamic_cast<Derived*>(object);
    }
};

}  // namespace CommunicationModel
}  // namespace VivedOzuzoveDezezazudNs
