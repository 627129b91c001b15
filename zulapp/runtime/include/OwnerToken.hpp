// The owner token: what a client holds to use shared devices and guarded
// operations exclusively. It takes a set of objects as one all-or-nothing
// step and gives them back; objects refer to it only weakly, so dropping the
// last reference frees them (each with one owner-changed event).
// Lock order: see OwnableBase.hpp.
#pragma once

#include <iterator>

#include "OwnableBase.hpp"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

class OwnerToken : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    using Initiators = VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<IOwningInitiziator>>;

    // Every client of the system names its token "Generic Owner".
    explicit OwnerToken(const char* ownerName = "Generic Owner");
    ~OwnerToken() override;
    OwnerToken(const OwnerToken&) = delete;
    OwnerToken& operator=(const OwnerToken&) = delete;

    // One object that has no live owner (an object this token already owns
    // is refused too).
    bool TryOwn(const SharedPtr<IOwningInitiziator>& object);
    // Every object of the range, or none; objects this token owns already
    // are accepted as they are. An empty range succeeds.
    template <class It>
    bool TryOwn(It first, It last) {
        Initiators range;
        Gather(first, last, range);
        return TryOwnRange(range);
    }
    // Owns exactly the objects of the range: gives up the others it owns,
    // takes the new ones; nothing changes when one is refused.
    template <class It>
    bool TrySubstitute(It first, It last) {
        Initiators range;
        Gather(first, last, range);
        return TrySubstituteRange(range);
    }
    // Gives the objects back; nothing is released when one belongs to
    // another live token. Free objects are released again (an event each).
    void Release(const SharedPtr<IOwningInitiziator>& object);
    template <class It>
    void Release(It first, It last) {
        Initiators range;
        Gather(first, last, range);
        ReleaseRange(range);
    }
    void ReleaseAll();

    // Whether the token holds the object in its set.
    bool Owns(const IOwnable& object);
    int OwnedCount();

    bool TryOwnRange(Initiators& range);
    bool TrySubstituteRange(Initiators& range);
    void ReleaseRange(Initiators& range);

private:
    template <class It>
    static void Gather(It first, It last, Initiators& range) {
        for (; first != last; ++first) {
            (void)range.Add(SharedPtr<IOwningInitiziator>(*first));
        }
    }

    // Token lock held: prepares every element in lock order with the given
    // token reference, locking the objects of givenUp (in lock order) in the
    // same pass; on a refusal everything locked is unlocked and false
    // returned.
    bool Collect(Initiators& range, const SharedPtr<OwnerToken>& self, bool forRelease, OwnableCollector& collected,
                 OwnableCollector* givenUp) ZIDUD_REQUIRES(this);
    // Takes the token lock; the prepares get this token, or an empty one.
    bool Own(Initiators& range, bool prepareAsSelf);
    // Token lock held: inserts keeping the set ordered by OwnershipOrder.
    void InsertOwned(const SharedPtr<IOwnable>& object) ZIDUD_REQUIRES(this);
    void EraseOwned(const IOwnable* object);
    int IndexOfOwned(const IOwnable* object) const;
    void ReleaseAllLocked();

    VivedOzuzoveDezezazudNs::String name;
    // Ordered by OwnershipOrder; these references keep the objects alive.
    OwnableCollector ownedObjects;
};

}  // namespace ORK710_NS
