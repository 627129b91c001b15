// A sample's pair: its record in "n.IMAGES" and its scene map in "n.MAPS",
// read on first use and kept; a modification's pair can also create the map.
#include "Bank.hpp"

#include <cstring>

#include "BankLayout.hpp"
#include "LMDBUtils.hpp"

namespace ORK710_NS {

using BankLayout::ImageBlockSize;
using BankLayout::ImageOver;
using BankLayout::NoDatabase;
using BankLayout::PutImageBlockHead;
using BankLayout::PutImageBlockTail;
using BankLayout::ReadImageBlock;
using BankLayout::ReadSampleRecord;
using BankLayout::ViewOf;
using VivedOzuzoveDezezazudNs::BytesBuffer;

LMDBIteratorSamplePairAccessor::LMDBIteratorSamplePairAccessor(BankAccessorBase& owner, uint64_t sampleId,
                                                               bool copyImages)
    : home(owner), parent(&owner), id(sampleId), copies(copyImages) {}

uint64_t LMDBIteratorSamplePairAccessor::BankId() const { return home.BankId(); }

// The first good read is kept and answers later calls without touching the transaction, which lets
// a copying pair answer after its transaction has ended. Failures are not kept, so a later call
// reads again.
bool LMDBIteratorSamplePairAccessor::GetSample(BankSample& out) {
    SafeObjectLock lock(home);
    if (sample) {
        out = *sample;
        return true;
    }
    if (parent == nullptr) {
        return false;
    }
    MDB_val key{sizeof(id), &id};
    MDB_val value;
    if (!LMDBUtils::IsUsable(parent->txn) || parent->imagesDbi == NoDatabase ||
        mdb_get(parent->txn, parent->imagesDbi, &key, &value) != MDB_SUCCESS) {
        return false;
    }
    BankSample read;
    if (!ReadSampleRecord(value, parent->StructuredImages(), copies, read)) {
        return false;
    }
    sample = read;
    out = read;
    return true;
}

bool LMDBIteratorSamplePairAccessor::GetSceneMap(SharedPtr<ImageHandler>& out) {
    SafeObjectLock lock(home);
    // An unset sceneMap means not read yet; a set one holding a null pointer means read, with no
    // map there. In the second case callers get true and a null map, so they must check both.
    if (sceneMap) {
        out = *sceneMap;
        return true;
    }
    if (parent == nullptr) {
        return false;
    }
    MDB_val key{sizeof(id), &id};
    MDB_val value;
    if (parent->mapsDbi == NoDatabase || !LMDBUtils::IsUsable(parent->txn) ||
        mdb_get(parent->txn, parent->mapsDbi, &key, &value) != MDB_SUCCESS) {
        // No scene map for this sample.
        sceneMap = SharedPtr<ImageHandler>();
        out = SharedPtr<ImageHandler>();
        return true;
    }
    const BytesBuffer in = ViewOf(value);
    uint64_t position = 0;
    SharedPtr<ImageHandler> map;
    if (!ReadImageBlock(in, position, parent->StructuredImages(), copies, map)) {
        return false;
    }
    sceneMap = map;
    out = map;
    return true;
}

bool LMDBIteratorSamplePairModifier::CreateSceneMap(const RowColumn& shape, const PixelFill& fill) {
    // Reserved under the lock; the pixels are filled without it (fill may
    // read the modification), which its one user serialises anyway.
    SafeObjectLock lock(home);
    if (parent == nullptr || !LMDBUtils::IsUsable(parent->txn) || parent->mapsDbi == NoDatabase ||
        shape.row == 0 || shape.column == 0 || shape.row * shape.column > INT32_MAX - 64) {
        return false;
    }
    const bool structured = parent->StructuredImages();
    const uint64_t pixels = shape.row * shape.column;
    auto* space = static_cast<uint8_t*>(
        LMDBUtils::ReserveDataInDB(parent->txn, parent->mapsDbi, id, ImageBlockSize(pixels, structured)));
    if (space == nullptr) {
        return false;
    }
    // Read back from the store when asked: later writes may move these bytes.
    sceneMap.reset();
    lock.Unlock();
    uint8_t* first = PutImageBlockHead(space, shape.row, shape.column, structured);
    SharedPtr<ImageHandler> view = ImageOver(first, static_cast<int64_t>(shape.row),
                                             static_cast<int64_t>(shape.column), false);
    // Without a view the reserved pixels are zeroed, so the record holds no leftover bytes; the
    // tail is still written, and the result is false although the record exists.
    if (!view) {
        std::memset(first, 0, pixels);
    } else if (fill) {
        fill(*view);
    }
    // first points past the head, so the tail begins right after the last pixel: for a 5 x 9 map
    // that is first + 45.
    PutImageBlockTail(first + pixels, structured);
    return static_cast<bool>(view);
}

SamplePair::SamplePair(BankAccessorBase& owner, uint64_t sampleId, bool copyImages)
    : LMDBIteratorSamplePairModifier(owner, sampleId, copyImages) {
    owner.Register(*this);
}

SamplePair::SamplePair(BankAccessorBase& owner, uint64_t sampleId, bool copyImages, Unbound)
    : LMDBIteratorSamplePairModifier(owner, sampleId, copyImages) {
    // The base constructor set parent to the owner; it is cleared here because this pair is not
    // registered until BindLocked.
    parent = nullptr;
}

SamplePair::~SamplePair() { Detach(); }

// parent is non-null just while the pair is registered, so a second Detach, such as the
// destructor's after an explicit one, unregisters nothing.
void SamplePair::Detach() {
    SafeObjectLock lock(home);
    if (parent != nullptr) {
        home.UnregisterLocked(*this);
    }
    OnTransactionEnd();
}

// The caller holds the owner's lock. A pair keeps its home for life: binding to another accessor
// raises, because the lock its reads take is home's.
void SamplePair::BindLocked(BankAccessorBase& owner) {
    if (&owner != &home) {
        RaiseConditionViolation("&owner == &home", JobStorageModule, __LINE__);
    }
    owner.RegisterLocked(*this);
    parent = &home;
}

// With copies set, what was read stays and still answers; what was not read yet cannot be read
// until the pair is bound again.
void SamplePair::OnTransactionEnd() {
    parent = nullptr;
    // Views into the map are not handed out past their transaction.
    if (!copies) {
        sample.reset();
        sceneMap.reset();
    }
}

}  // namespace ORK710_NS
