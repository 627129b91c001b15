// The committed bank: one read transaction shared by every reader, its pair
// cache, and the refresh that shows a new commit through the same object.
#include "Bank.hpp"

#include "BankLayout.hpp"
#include "JobStorage.hpp"

namespace ORK710_NS {

using BankLayout::SampleId;

namespace bank {
namespace {

using BankIterator = LMDBIterator<BankContext, LMDBIteratorSamplePairAccessor>;

}  // namespace
}  // namespace bank

MDB_dbi BankContext::Database(Bank& owner) { return owner.ImagesDatabase(); }

// The third argument goes unused: the pair depends on the sample id in the key alone.
LMDBIteratorSamplePairAccessor& BankContext::Dereference(Bank& owner, const MDB_val& key, uint64_t) {
    return owner.PairOf(SampleId(key));
}

Bank::Bank(JobStorage& owner, uint64_t id) : BankAccessorBase(owner, id) {}

Bank::~Bank() { Close(); }

int Bank::StartTransaction() {
    SafeObjectLock lock(*this);
    return BeginLocked();
}

// Needs the object lock. Gives 1 with an open transaction, 2 when the bank's environment database
// does not exist and 0 for other failures; after 2 or 0, txn is null and the handles are reset.
int Bank::BeginLocked() {
    MDB_env* env = storage->JobsEnvironment();
    if (env == nullptr || mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != MDB_SUCCESS) {
        txn = nullptr;
        ResetHandles();
        return 0;
    }
    const int opened = OpenDatabases(0);
    uint64_t next = 0;
    // The counter itself is dropped here: reading it only proves that the bank has a descriptor
    // that decodes.
    if (opened == 1 && ReadSamplesDescriptor(next)) {
        return 1;
    }
    AbortTransaction();
    return opened == 2 ? 2 : 0;
}

void Bank::AbortTransaction() {
    if (txn != nullptr) {
        mdb_txn_abort(txn);
        txn = nullptr;
    }
    ResetHandles();
}

void Bank::Close() {
    SafeObjectLock lock(*this);
    DrainLocked();
    AbortTransaction();
    DropCaches(false);
}

// An LMDB read transaction keeps the snapshot it began with, so a new commit shows only after a
// new begin. Users of the old transaction are drained before it is aborted. After a false answer
// there is no transaction, and a further Refresh gives false at once.
bool Bank::Refresh() {
    SafeObjectLock lock(*this);
    if (txn == nullptr) {
        return false;
    }
    DropCaches(true);
    DrainLocked();
    AbortTransaction();
    return BeginLocked() == 1;
}

// One pair is made per id and kept in the map; a later call finds the same pair and binds it again
// if it is no longer bound.
LMDBIteratorSamplePairModifier& Bank::PairOf(uint64_t id) {
    SafeObjectLock lock(*this);
    auto& slot = pairs[id];
    if (!slot) {
        slot = std::make_unique<SamplePair>(*this, id, false, SamplePair::Unbound{});
    }
    if (!slot->IsBound(*this)) {
        slot->BindLocked(*this);
    }
    return *slot;
}

SampleIterator Bank::FindSample(uint64_t id) {
    const MDB_val key{sizeof(id), &id};
    return bank::BankIterator::Create(*this, LatestStamp, &key, false);
}
SampleIterator Bank::BeginSamples() { return bank::BankIterator::Create(*this, LatestStamp, nullptr, false); }
SampleIterator Bank::EndSamples() { return bank::BankIterator::Create(*this, LatestStamp, nullptr, true); }

}  // namespace ORK710_NS
