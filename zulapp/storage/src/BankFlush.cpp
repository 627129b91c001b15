// The end of a bank modification: the staged sample changes applied as their
// net result, the descriptor and version written and the transaction
// committed; and the deletion of a bank's databases.
#include "Bank.hpp"

#include <iterator>
#include <string>
#include <vector>

#include "BankLayout.hpp"
#include "JobStorage.hpp"
#include "LMDBUtils.hpp"
#include "LogPrint.h"

namespace ORK710_NS {

// The sample must exist in the images database, or the answer is false. A full map or transaction
// is also answered with false so that the caller can give up the flush; other errors raise a
// condition violation.
bool BankModifierBase::DeleteSample(uint64_t id) {
    MDB_val key{sizeof(id), &id};
    int result = mdb_del(txn, imagesDbi, &key, nullptr);
    if (result == MDB_NOTFOUND || result == MDB_MAP_FULL || result == MDB_TXN_FULL || result == MDB_BAD_TXN) {
        return false;
    }
    if (result != MDB_SUCCESS) {
        RaiseConditionViolation("operatioResult == MDB_SUCCESS || operatioResult == MDB_NOTFOUND", JobStorageModule,
                                __LINE__);
    }
    if (mapsDbi == BankLayout::NoDatabase) {
        return true;
    }
    result = mdb_del(txn, mapsDbi, &key, nullptr);
    // A sample may have no scene map, so a missing entry counts as deleted here.
    return result == MDB_SUCCESS || result == MDB_NOTFOUND;
}

bool BankModifierBase::ApplySampleChanges() {
    // Without an images database there is nothing to apply changes to, so this succeeds only when
    // none were staged.
    if (imagesDbi == BankLayout::NoDatabase) {
        return infos.empty() && dropTimestamps.empty();
    }
    // With no drop staged, the single deletions are the whole net result; nothing is written here
    // for created samples.
    if (dropTimestamps.empty()) {
        for (const auto& [id, info] : infos) {
            if (info.deleted && !DeleteSample(id)) {
                return false;
            }
        }
        return true;
    }
    // Only the last drop matters, since it also covers what the earlier ones removed. With drops
    // at 3 and 7 and creations at 5 and 9, the sample of 9 survives and the entries must be sorted
    // out one by one. With a creation at 5 alone, nothing survives and both databases are emptied
    // at once.
    const uint64_t lastDrop = *dropTimestamps.rbegin();
    bool createdAfterDrop = false;
    for (const auto& [id, info] : infos) {
        createdAfterDrop = createdAfterDrop || info.creation > lastDrop;
    }
    if (!createdAfterDrop) {
        // The 0 empties a database but keeps it and its handle; Delete passes 1 to remove it
        // altogether.
        return mdb_drop(txn, imagesDbi, 0) == MDB_SUCCESS &&
               (mapsDbi == BankLayout::NoDatabase || mdb_drop(txn, mapsDbi, 0) == MDB_SUCCESS);
    }
    // Every stored entry not in the present view goes.
    std::vector<uint64_t> gone;
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn, imagesDbi, &cursor) != MDB_SUCCESS) {
        return false;
    }
    MDB_val key;
    int result = mdb_cursor_get(cursor, &key, nullptr, MDB_FIRST);
    while (result == MDB_SUCCESS) {
        const uint64_t id = BankLayout::SampleId(key);
        if (!IsVisible(id, LatestStamp)) {
            // Ids are collected first and deleted once the cursor is closed, so that the deletions
            // do not disturb the walk.
            gone.push_back(id);
        }
        result = mdb_cursor_get(cursor, &key, nullptr, MDB_NEXT);
    }
    mdb_cursor_close(cursor);
    // MDB_NOTFOUND is the normal end of the walk, and also the first result for an empty database.
    // Anything else means that entries may have been missed.
    if (result != MDB_NOTFOUND) {
        return false;
    }
    for (const uint64_t id : gone) {
        if (!DeleteSample(id)) {
            return false;
        }
    }
    return true;
}

// The two early refusals leave the transaction and the staged changes as they are. After the
// drain, success and failure alike end in Abandon.
bool BankModifierBase::Flush() {
    if (txn == nullptr || envDbi == BankLayout::NoDatabase) {
        return false;
    }
    // The keys a new bank's client never set, named in the order of WrittenKey.
    static constexpr const char* KeyNames[] = {"name", "inputs", "labels", "unclassified label", "unknown label",
                                               "model (no training gave one)", "assertion delay"};
    // Names and marks are matched by index, so a key added to one must be added to the other at
    // the same place.
    static_assert(std::size(KeyNames) == std::tuple_size_v<decltype(written)>);
    std::string missing;
    for (size_t k = 0; k < written.size(); ++k) {
        if (!written[k]) {
            missing.append(missing.empty() ? "" : ", ").append(KeyNames[k]);
        }
    }
    if (!missing.empty()) {
        LogPrint("Storage: bank %llu is not stored: a new job needs its %s set",
                 static_cast<unsigned long long>(bankId), missing.c_str());
        return false;
    }
    // From here on the transaction ends whatever happens; pairs and
    // iterators holding its cursors are cut loose first.
    Drain();
    bool done = ApplySampleChanges();
    // The staged changes can go only now, because applying them reads both collections.
    infos.clear();
    dropTimestamps.clear();
    if (done) {
        BytesBuffer descriptor;
        // Only the low 32 bits of the next id are stored, the form ReadSamplesDescriptor reads
        // back.
        done = Records::I32Field(descriptor, 1, static_cast<int32_t>(static_cast<uint32_t>(nextSampleId))) &&
               descriptor.WriteFieldStop() && WriteKey(BankLayout::SamplesDescriptorKeyText, descriptor, NoMark);
    }
    if (done) {
        SoftwareVersionRecord& record = storage->StoredJobsVersionRecord();
        // Only the version moves to the running software's; the flags keep their stored values,
        // since StructuredImages reads one of them for every bank in the store.
        record.version = CurrentSoftwareVersion().version;
        done = LMDBUtils::WriteVersionRecord(txn, mainDbi, record);
    }
    if (done) {
        const int committed = storage->Writer().Commit(txn);
        if (committed != MDB_SUCCESS) {
            LogPrint("Storage: bank %llu commit failed: %s", static_cast<unsigned long long>(bankId),
                     mdb_strerror(committed));
        }
        done = committed == MDB_SUCCESS;
        // A commit ends the transaction even when it fails, so the pointer is cleared before
        // Abandon can meet it. If an earlier step failed, txn is still set and is left to Abandon.
        txn = nullptr;
    }
    Abandon();
    return done;
}

bool BankModifierBase::Delete() {
    if (!LMDBUtils::IsUsable(txn) || envDbi == BankLayout::NoDatabase || imagesDbi == BankLayout::NoDatabase ||
        mapsDbi == BankLayout::NoDatabase) {
        Abandon();
        return false;
    }
    Drain();
    infos.clear();
    // The three removals share one transaction and the first failure stops the chain. The commit
    // then never happens, so a bank is not left partly deleted.
    bool done = mdb_drop(txn, envDbi, 1) == MDB_SUCCESS && mdb_drop(txn, imagesDbi, 1) == MDB_SUCCESS &&
                mdb_drop(txn, mapsDbi, 1) == MDB_SUCCESS;
    if (done) {
        done = storage->Writer().Commit(txn) == MDB_SUCCESS;
        txn = nullptr;
    }
    Abandon();
    return done;
}

SharedPtr<Bank> BankModifierBase::Commit(const SharedPtr<OwnerToken>& token) { return storage->CommitBank(*this, token); }

}  // namespace ORK710_NS
