// The owner token's operations, each under the token's lock for its whole
// run; the objects' ownership mutexes are taken in the one lock order of
// OwnableBase.hpp.
#include "OwnerToken.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;

namespace owner_token {
namespace {

// The range in lock order, without a second element of the same place (it
// would contribute an object whose mutex is held already).
void SortForLocking(OwnerToken::Initiators& range) {
    OwnerToken::Initiators sorted;
    for (int i = 0; i < range.Count(); ++i) {
        const SharedPtr<IOwningInitiziator>& element = range.ItemAt(i);
        if (!element) {
            continue;
        }
        const OwnershipOrder order = element->GetOwnershipOrder();
        int at = sorted.Count();
        bool duplicate = false;
        for (int j = 0; j < sorted.Count(); ++j) {
            const OwnershipOrder other = sorted.ItemAt(j)->GetOwnershipOrder();
            if (!(other < order) && !(order < other)) {
                duplicate = true;
                break;
            }
            if (order < other) {
                at = j;
                break;
            }
        }
        if (!duplicate) {
            (void)sorted.Insert(at, element);
        }
    }
    range = sorted;
}

void UnlockAll(OwnableCollector& objects) {
    for (int i = 0; i < objects.Count(); ++i) {
        objects.ItemAt(i)->UnlockOwnership();
    }
}

}  // namespace
}  // namespace owner_token

OwnerToken::OwnerToken(const char* ownerName) : name(std::string(ownerName != nullptr ? ownerName : "")) {}

OwnerToken::~OwnerToken() {
    // The weak owner references have expired already: the objects count as
    // free; this clears them with one event each.
    SafeObjectLock lock(*this);
    ReleaseAllLocked();
}

bool OwnerToken::Collect(Initiators& range, const SharedPtr<OwnerToken>& self, bool forRelease,
                         OwnableCollector& collected, OwnableCollector* givenUp) {
    owner_token::SortForLocking(range);
    // The range and the objects to give up are both in lock order: walk
    // them together so that every mutex is taken in that order.
    int next = 0;
    int locked = 0;
    const int givenCount = givenUp != nullptr ? givenUp->Count() : 0;
    const auto refuse = [&](OwnableCollector& element) {
        owner_token::UnlockAll(element);
        owner_token::UnlockAll(collected);
        for (int g = 0; g < locked; ++g) {
            givenUp->ItemAt(g)->UnlockOwnership();
        }
        return false;
    };
    while (next < range.Count() || locked < givenCount) {
        if (locked < givenCount &&
            (next == range.Count() ||
             givenUp->ItemAt(locked)->GetOwnershipOrder() < range.ItemAt(next)->GetOwnershipOrder())) {
            givenUp->ItemAt(locked)->LockOwnership();
            ++locked;
            continue;
        }
        OwnableCollector element;
        IOwningInitiziator& initiator = *range.ItemAt(next);
        ++next;
        const bool accepted = forRelease ? initiator.PrepareRelease(self, element) : initiator.PrepareOwn(self, element);
        if (!accepted) {
            return refuse(element);
        }
        for (int j = 0; j < element.Count(); ++j) {
            (void)collected.Add(element.ItemAt(j));
        }
    }
    return true;
}

bool OwnerToken::TryOwn(const SharedPtr<IOwningInitiziator>& object) {
    Initiators range;
    (void)range.Add(object);
    // Prepared with an empty token: only an object without a live owner is accepted.
    return Own(range, false);
}

bool OwnerToken::TryOwnRange(Initiators& range) { return Own(range, true); }

bool OwnerToken::Own(Initiators& range, bool prepareAsSelf) {
    SafeObjectLock lock(*this);
    const SharedPtr<OwnerToken> self = SharedPtr<OwnerToken>::FromObject(this);
    OwnableCollector collected;
    if (!Collect(range, prepareAsSelf ? self : SharedPtr<OwnerToken>(), false, collected, nullptr)) {
        return false;
    }
    for (int i = 0; i < collected.Count(); ++i) {
        InsertOwned(collected.ItemAt(i));
    }
    for (int i = 0; i < collected.Count(); ++i) {
        collected.ItemAt(i)->SetOwner(self);
    }
    return true;
}

bool OwnerToken::TrySubstituteRange(Initiators& range) {
    SafeObjectLock lock(*this);
    const SharedPtr<OwnerToken> self = SharedPtr<OwnerToken>::FromObject(this);
    owner_token::SortForLocking(range);
    // The objects owned now that the range does not contribute, in set
    // (lock) order; they are locked in the same pass as the range.
    OwnableCollector givenUp;
    int j = 0;
    for (int i = 0; i < ownedObjects.Count(); ++i) {
        const OwnershipOrder mine = ownedObjects.ItemAt(i)->GetOwnershipOrder();
        while (j < range.Count() && range.ItemAt(j)->GetOwnershipOrder() < mine) {
            ++j;
        }
        const bool kept = j < range.Count() && !(mine < range.ItemAt(j)->GetOwnershipOrder());
        if (!kept) {
            (void)givenUp.Add(ownedObjects.ItemAt(i));
        }
    }
    OwnableCollector collected;
    if (!Collect(range, self, false, collected, &givenUp)) {
        return false;
    }
    for (int i = 0; i < givenUp.Count(); ++i) {
        givenUp.ItemAt(i)->ResetOwner();
        EraseOwned(givenUp.ItemAt(i).Get());
    }
    for (int i = 0; i < collected.Count(); ++i) {
        InsertOwned(collected.ItemAt(i));
    }
    for (int i = 0; i < collected.Count(); ++i) {
        collected.ItemAt(i)->SetOwner(self);
    }
    return true;
}

void OwnerToken::Release(const SharedPtr<IOwningInitiziator>& object) {
    Initiators range;
    (void)range.Add(object);
    ReleaseRange(range);
}

void OwnerToken::ReleaseRange(Initiators& range) {
    SafeObjectLock lock(*this);
    const SharedPtr<OwnerToken> self = SharedPtr<OwnerToken>::FromObject(this);
    OwnableCollector collected;
    if (!Collect(range, self, true, collected, nullptr)) {
        return;
    }
    for (int i = 0; i < collected.Count(); ++i) {
        EraseOwned(collected.ItemAt(i).Get());
        collected.ItemAt(i)->ResetOwner();
    }
}

void OwnerToken::ReleaseAll() {
    SafeObjectLock lock(*this);
    ReleaseAllLocked();
}

void OwnerToken::ReleaseAllLocked() {
    // Empty in the destructor: then any live owner is another token.
    const WeakPtr<OwnerToken> self(SharedPtr<OwnerToken>::FromObject(this));
    OwnableCollector objects = ownedObjects;
    for (int i = 0; i < objects.Count(); ++i) {
        objects.ItemAt(i)->LockOwnership();
    }
    for (int i = 0; i < objects.Count(); ++i) {
        IOwnable& object = *objects.ItemAt(i);
        // Once this token's last reference is gone its objects count as
        // free, and another token may have taken one before this runs:
        // that owner stays.
        if (object.HasOtherLiveOwner(self)) {
            object.UnlockOwnership();
        } else {
            object.ResetOwner();
        }
    }
    (void)ownedObjects.Clear();
}

bool OwnerToken::Owns(const IOwnable& object) {
    SafeObjectLock lock(*this);
    return IndexOfOwned(&object) >= 0;
}

int OwnerToken::OwnedCount() {
    SafeObjectLock lock(*this);
    return ownedObjects.Count();
}

int OwnerToken::IndexOfOwned(const IOwnable* object) const {
    for (int i = 0; i < ownedObjects.Count(); ++i) {
        if (ownedObjects.Get(i).Get() == object) {
            return i;
        }
    }
    return -1;
}

void OwnerToken::InsertOwned(const SharedPtr<IOwnable>& object) {
    if (!object || IndexOfOwned(object.Get()) >= 0) {
        return;
    }
    const OwnershipOrder order = object->GetOwnershipOrder();
    int at = ownedObjects.Count();
    for (int i = 0; i < ownedObjects.Count(); ++i) {
        if (order < ownedObjects.ItemAt(i)->GetOwnershipOrder()) {
            at = i;
            break;
        }
    }
    (void)ownedObjects.Insert(at, object);
}

void OwnerToken::EraseOwned(const IOwnable* object) {
    const int index = IndexOfOwned(object);
    if (index >= 0) {
        (void)ownedObjects.RemoveAt(index);
    }
}

}  // namespace ORK710_NS
