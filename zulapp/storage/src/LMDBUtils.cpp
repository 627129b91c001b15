// The "softwareversion" record, the version rule, single-value access and
// the opening of one store.
#include "LMDBUtils.hpp"

#include <cstdio>
#include <cstring>

#include "LogPrint.h"
#include "ZIDUD.FileUtilities.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FileUtilities;
using VivedOzuzoveDezezazudNs::VersionNumber;

namespace lmdb_utils {
namespace {

constexpr const char* StorageModule = "JobStorage";

// The returned MDB_val borrows the bytes of text without a copy, so text must outlive the LMDB
// call. The cast is needed because MDB_val has no const form; LMDB only reads a key passed this
// way.
MDB_val ValueOf(std::string_view text) {
    return MDB_val{text.size(), const_cast<char*>(text.data())};
}

// An LMDB call's result that a caller cannot act on: logged with the call.
void Report(const char* what, int result) { LogPrint("Storage: %s failed: %s", what, mdb_strerror(result)); }

// MDB_MAP_FULL means the map size is used up; MDB_TXN_FULL means one transaction has touched too
// many pages. Both are handled as ordinary failures of the write.
bool IsCapacityError(int result) { return result == MDB_MAP_FULL || result == MDB_TXN_FULL; }

}  // namespace
}  // namespace lmdb_utils

SoftwareVersionRecord CurrentSoftwareVersion() {
    SoftwareVersionRecord record;
    record.version.Major = 4;
    record.version.Minor = 0;
    record.version.Patch = 0;
    record.flags = {false, true, false};
    return record;
}

// A bound of -1 switches that check off. The lower bounds are inclusive and maxMajor is exclusive.
// A minimum below -1 is raised to 0, so negative version parts still fail against it.
bool IsVersionAccepted(const VersionNumber& version, int32_t minMajor, int32_t minMinor, int32_t minPatch,
                       int32_t maxMajor) {
    if (maxMajor != -1 && (version.Major < 0 || version.Major >= maxMajor)) {
        return false;
    }
    // Without a minimum major the remaining bounds are not looked at, so minMinor and minPatch
    // have no effect here.
    if (minMajor == -1) {
        return true;
    }
    if (version.Major < std::max(minMajor, 0)) {
        return false;
    }
    if (minMinor != -1 && version.Minor < std::max(minMinor, 0)) {
        return false;
    }
    return minPatch == -1 || version.Patch >= std::max(minPatch, 0);
}

// Accepts majors 2, 3 and 4 with any minor and patch: 4.0.0 passes since 4 < 5 and 4 >= 2, while
// 1.9.0 and 5.0.0 are refused. The major in CurrentSoftwareVersion must stay inside this range, or
// a store created by this code would be refused when it is next opened.
bool IsStoreVersionAccepted(const VersionNumber& version) { return IsVersionAccepted(version, 2, -1, -1, 5); }

bool LMDBUtils::IsUsable(MDB_txn* txn) {
    // A finished or failed transaction has no id any more (LMDB 0.9 reports 0
    // for a transaction in error only through its flags, so probe with a stat).
    if (txn == nullptr) {
        return false;
    }
    MDB_stat stat;
    // Handle 0 is LMDB's own free-page database, which each transaction carries, so the probe
    // needs no database to have been opened.
    return mdb_stat(txn, 0, &stat) == MDB_SUCCESS;
}

// On success value points into LMDB's memory, not to a copy. It holds only until the transaction
// ends or next writes, so callers decode or copy it before then.
bool LMDBUtils::ReadDataFromDB(MDB_txn* txn, MDB_dbi dbi, std::string_view key, MDB_val& value) {
    // The handle -1 is what OpenDatabase leaves behind after a failure, so a read through an
    // unopened database simply finds nothing.
    if (txn == nullptr || dbi == static_cast<MDB_dbi>(-1)) {
        return false;
    }
    MDB_val k = lmdb_utils::ValueOf(key);
    const int result = mdb_get(txn, dbi, &k, &value);
    if (result == MDB_SUCCESS) {
        return true;
    }
    // A key the store cannot hold and a transaction already in error are
    // answers, not broken expectations.
    if (result != MDB_NOTFOUND && result != MDB_BAD_VALSIZE && result != MDB_BAD_TXN && result != EINVAL) {
        RaiseConditionViolation("operatioResult == MDB_SUCCESS || operatioResult == MDB_NOTFOUND",
                                lmdb_utils::StorageModule, __LINE__);
    }
    return false;
}

bool LMDBUtils::WriteDataToDB(MDB_txn* txn, MDB_dbi dbi, std::string_view key, const MDB_val& value) {
    return WriteDataToDB(txn, dbi, key, value, true);
}

bool LMDBUtils::WriteDataToDB(MDB_txn* txn, MDB_dbi dbi, std::string_view key, const MDB_val& value,
                              bool overwrite) {
    if (txn == nullptr || dbi == static_cast<MDB_dbi>(-1)) {
        return false;
    }
    MDB_val k = lmdb_utils::ValueOf(key);
    // mdb_put takes a non-const value and, with MDB_NOOVERWRITE on an existing key, redirects it
    // to the stored data. The local copy keeps the caller's value untouched.
    MDB_val v = value;
    const int result = mdb_put(txn, dbi, &k, &v, overwrite ? 0u : static_cast<unsigned>(MDB_NOOVERWRITE));
    if (result == MDB_SUCCESS) {
        return true;
    }
    // With overwrite off, an existing key is an expected outcome: the stored value stays and
    // nothing is logged.
    if (result == MDB_KEYEXIST && !overwrite) {
        return false;
    }
    // A full store, a key or value the store cannot take, or a transaction
    // already in error: the caller's write fails and it aborts.
    if (lmdb_utils::IsCapacityError(result) || result == MDB_BAD_VALSIZE || result == MDB_BAD_TXN || result == EINVAL ||
        result == EACCES) {
        lmdb_utils::Report("write", result);
        return false;
    }
    RaiseConditionViolation("operatioResult == MDB_SUCCESS || (operatioResult == MDB_KEYEXIST && !overwrite)",
                            lmdb_utils::StorageModule, __LINE__);
}

// Makes room for size bytes under sampleId and returns the address inside the store, so the caller
// fills it in place without an extra copy. The bytes must be written before the next update in
// this transaction and before it ends. An existing entry with the same id is replaced.
void* LMDBUtils::ReserveDataInDB(MDB_txn* txn, MDB_dbi dbi, uint64_t sampleId, size_t size) {
    if (txn == nullptr || dbi == static_cast<MDB_dbi>(-1)) {
        return nullptr;
    }
    // The key is the eight raw bytes of the id in the machine's own byte order, so readers must
    // build it the same way.
    MDB_val k{sizeof(sampleId), &sampleId};
    MDB_val v{size, nullptr};
    const int result = mdb_put(txn, dbi, &k, &v, MDB_RESERVE);
    if (result == MDB_SUCCESS) {
        return v.mv_data;
    }
    if (lmdb_utils::IsCapacityError(result) || result == MDB_BAD_TXN || result == MDB_BAD_VALSIZE) {
        lmdb_utils::Report("reserve", result);
        return nullptr;
    }
    RaiseConditionViolation("operatioResult == MDB_SUCCESS || (operatioResult == MDB_KEYEXIST && !overwrite)",
                            lmdb_utils::StorageModule, __LINE__);
}

bool LMDBUtils::WriteVersionRecord(MDB_txn* txn, MDB_dbi dbi, const SoftwareVersionRecord& record) {
    BytesBuffer buffer;
    if (!buffer.WriteVersionRecord(record)) {
        return false;
    }
    // The value points at the buffer's own memory. That is enough because mdb_put copies the bytes
    // before buffer goes out of scope.
    MDB_val value{static_cast<size_t>(buffer.Count()), buffer.UnderlyingBuffer()};
    return WriteDataToDB(txn, dbi, VersionKey, value);
}

// A null name opens the unnamed main database. resultOut lets a caller tell a missing database
// from other errors, as InitializeStore does before it creates one.
bool LMDBUtils::OpenDatabase(MDB_txn* txn, const char* name, unsigned int flags, MDB_dbi& dbi, int* resultOut) {
    const int result = mdb_dbi_open(txn, name, flags, &dbi);
    if (resultOut != nullptr) {
        *resultOut = result;
    }
    if (result == MDB_SUCCESS) {
        return true;
    }
    // Marks the handle as unopened; the read, write and reserve methods check for this value. A
    // missing database is not logged, since callers may just be probing for it.
    dbi = static_cast<MDB_dbi>(-1);
    if (result != MDB_NOTFOUND) {
        lmdb_utils::Report(name != nullptr ? name : "main database", result);
    }
    return false;
}

namespace lmdb_utils {
namespace {

// Common exit for a failed opening: the transaction must be aborted before its environment is
// closed. Pass a null txn when none is live. The false result lets callers return this call
// directly, with env already reset to null.
bool Fail(MDB_txn* txn, MDB_env*& env) {
    if (txn != nullptr) {
        mdb_txn_abort(txn);
    }
    mdb_env_close(env);
    env = nullptr;
    return false;
}

// The older environment layout keeps a structure in "ENV" under
// "softwareversion" whose field 1 is the version text.
bool ReadOlderLayoutVersion(MDB_txn* txn, SoftwareVersionRecord& stored) {
    MDB_dbi env;
    if (!LMDBUtils::OpenDatabase(txn, "ENV", 0, env)) {
        return false;
    }
    MDB_val value;
    if (!LMDBUtils::ReadDataFromDB(txn, env, LMDBUtils::VersionKey, value)) {
        return false;
    }
    BytesBuffer record(static_cast<uint8_t*>(value.mv_data), static_cast<int32_t>(value.mv_size), 2, true);
    uint64_t position = 0;
    std::string text;
    bool found = false;
    // Walks the fields until the end marker, type 0. Fields other than 1 must be skipped by their
    // type to reach the next header, and a field that cannot be read or skipped rejects the whole
    // record.
    for (;;) {
        VivedOzuzoveDezezazudNs::FieldHeader header;
        if (!record.ReadFieldBegin(position, header)) {
            return false;
        }
        if (header.type == 0) {
            break;
        }
        if (header.id == 1) {
            // Read as text whatever its type byte says.
            if (!record.ReadBinary(position, text)) {
                return false;
            }
            found = true;
        } else if (!record.Skip(position, header.type)) {
            return false;
        }
    }
    VersionNumber version;
    if (!found || !version.FromString(text)) {
        return false;
    }
    // stored is assigned only once the text has parsed, so each failure above leaves it as it was.
    // The third flag differs from the one CurrentSoftwareVersion sets.
    stored.version = version;
    stored.flags = {false, true, true};
    return true;
}

}  // namespace
}  // namespace lmdb_utils

// On true the caller owns env and must close it; on false env is null. stored receives the version
// the store was created with or was found to have.
bool InitializeStore(const StoreLayout& layout, VersionHint* hint, MDB_env*& env, SoftwareVersionRecord& stored,
                     MDB_dbi* mainHandle) {
    env = nullptr;
    const FileUtilities::Kind exist = FileUtilities::Exists(layout.dataFile);
    if (exist == FileUtilities::Failed || exist == FileUtilities::Directory) {
        RaiseConditionViolation("exist != FileUtilities::Failed && exist != FileUtilities::Directory",
                                lmdb_utils::StorageModule, __LINE__);
    }
    // A null hint means start afresh: an existing store's folder is cleared. With a hint, an
    // existing data file is opened and a missing one is created. So when create is false, hint is
    // never null, and the code below relies on that.
    const bool create = hint == nullptr || exist == FileUtilities::NotFound;
    if (hint == nullptr && exist != FileUtilities::NotFound) {
        if (!FileUtilities::ClearDirectory(layout.folder)) {
            RaiseConditionViolation("FileUtilities::ClearDirectory(folder)", lmdb_utils::StorageModule, __LINE__);
        }
    } else if (create && !FileUtilities::CreateDirectory(layout.folder, true)) {
        RaiseConditionViolation("FileUtilities::CreateDirectory(folder)", lmdb_utils::StorageModule, __LINE__);
    }

    if (mdb_env_create(&env) != MDB_SUCCESS) {
        env = nullptr;
        return false;
    }
    // MDB_NOTLS: read transactions are not tied to a thread's slot, so one
    // thread may hold several (the shared views of each store) and a view
    // may be read from the thread-pool workers.
    if (mdb_env_set_maxdbs(env, layout.maxDatabases) != MDB_SUCCESS ||
        mdb_env_set_mapsize(env, layout.mapSize) != MDB_SUCCESS) {
        return lmdb_utils::Fail(nullptr, env);
    }
    // LMDB requires the environment to be closed even when this open fails, which Fail does.
    const int opened = mdb_env_open(env, layout.folder, MDB_NOTLS, 0664);
    if (opened != MDB_SUCCESS) {
        LogPrint("Storage: %s store cannot be opened: %s", layout.name, mdb_strerror(opened));
        return lmdb_utils::Fail(nullptr, env);
    }
    MDB_txn* txn = nullptr;
    // A write transaction even for an existing store, because the named database may have to be
    // created. The version record and that database are committed together, so a new store never
    // has one without the other.
    if (mdb_txn_begin(env, nullptr, 0, &txn) != MDB_SUCCESS) {
        return lmdb_utils::Fail(nullptr, env);
    }
    MDB_dbi main;
    if (!LMDBUtils::OpenDatabase(txn, nullptr, 0, main)) {
        return lmdb_utils::Fail(txn, env);
    }
    const SoftwareVersionRecord current = CurrentSoftwareVersion();
    if (create) {
        stored = current;
        if (!LMDBUtils::WriteVersionRecord(txn, main, stored)) {
            return lmdb_utils::Fail(txn, env);
        }
    } else {
        MDB_val value;
        if (LMDBUtils::ReadDataFromDB(txn, main, LMDBUtils::VersionKey, value)) {
            BytesBuffer record(static_cast<uint8_t*>(value.mv_data), static_cast<int32_t>(value.mv_size), 2, true);
            uint64_t position = 0;
            if (!record.ReadVersionRecord(position, stored, current)) {
                LogPrint("Storage: %s store has an unreadable version record", layout.name);
                return lmdb_utils::Fail(txn, env);
            }
        } else if (layout.olderLayoutFallback) {
            if (!lmdb_utils::ReadOlderLayoutVersion(txn, stored)) {
                LogPrint("Storage: %s store has no version record", layout.name);
                return lmdb_utils::Fail(txn, env);
            }
            // Passes the version on to stores opened later with the same hint that have no record
            // of their own. The store with the older layout must therefore be opened before them.
            // A version read from a store's own record is not passed on.
            hint->present = true;
            hint->record = stored;
        } else if (hint->present) {
            stored = hint->record;
        } else {
            LogPrint("Storage: %s store has no version record", layout.name);
            return lmdb_utils::Fail(txn, env);
        }
        // The range applies equally to a version from the store's own record, the older layout or
        // the hint.
        if (!IsStoreVersionAccepted(stored.version)) {
            LogPrint("Storage: %s store of version %s is refused", layout.name, stored.version.ToString().c_str());
            return lmdb_utils::Fail(txn, env);
        }
    }
    if (layout.mainDatabase != nullptr) {
        MDB_dbi named;
        int result = MDB_SUCCESS;
        // Creation is tried only when the first attempt reports MDB_NOTFOUND; another error ends
        // the opening.
        if (!LMDBUtils::OpenDatabase(txn, layout.mainDatabase, 0, named, &result) &&
            (result != MDB_NOTFOUND || !LMDBUtils::OpenDatabase(txn, layout.mainDatabase, MDB_CREATE, named))) {
            return lmdb_utils::Fail(txn, env);
        }
        if (mainHandle != nullptr) {
            *mainHandle = named;
        }
    }
    // The commit frees the transaction whether or not it succeeds, so Fail gets null instead of
    // txn to avoid a second release. The handle in mainHandle becomes usable by other transactions
    // only after this succeeds.
    const int committed = mdb_txn_commit(txn);
    if (committed != MDB_SUCCESS) {
        lmdb_utils::Report("commit", committed);
        return lmdb_utils::Fail(nullptr, env);
    }
    return true;
}

}  // namespace ORK710_NS
