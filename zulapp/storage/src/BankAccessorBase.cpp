// What every bank view shares: its three databases, and its settings by key,
// each decoded on first use and cached (the trained model among them).
#include "Bank.hpp"

#include "BankLayout.hpp"
#include "ChainRecord.hpp"
#include "JobStorage.hpp"
#include "LMDBUtils.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::FieldHeader;

BankAccessorBase::BankAccessorBase(JobStorage& owner, uint64_t id)
    : storage(&owner),
      envName(DatabaseName(id, ".ENV")),
      imagesName(DatabaseName(id, ".IMAGES")),
      mapsName(DatabaseName(id, ".MAPS")),
      bankId(id) {}

// The id is written in decimal, so bank 12 with ".ENV" gives "12.ENV".
std::string BankAccessorBase::DatabaseName(uint64_t id, const char* suffix) { return std::to_string(id) + suffix; }

// The flag comes from the job store's version record, so the answer holds for the whole store and
// not for one bank.
bool BankAccessorBase::StructuredImages() const { return storage->StoredJobsVersion().flags.flag3; }

uint64_t BankAccessorBase::SamplesCount() {
    SafeObjectLock lock(*this);
    // NoSample here means that the count is unknown, so callers must test for it before using the
    // result as a number. An images database without entries gives 0 instead.
    if (imagesDbi == BankLayout::NoDatabase || !LMDBUtils::IsUsable(txn)) {
        return BankLayout::NoSample;
    }
    MDB_stat stat;
    if (mdb_stat(txn, imagesDbi, &stat) != MDB_SUCCESS) {
        RaiseConditionViolation("mdb_stat(txn, imagesDbi, &stat) == MDB_SUCCESS", JobStorageModule, __LINE__);
    }
    return stat.ms_entries;
}

// NoDatabase is what the other methods test before they use a handle. Handles opened in a
// transaction do not outlive its abort, so they are reset together with it.
void BankAccessorBase::ResetHandles() {
    envDbi = BankLayout::NoDatabase;
    imagesDbi = BankLayout::NoDatabase;
    mapsDbi = BankLayout::NoDatabase;
}

// Gives 1 when the bank can be used, 2 when its environment database does not exist and 0 for any
// other refusal. After 2 or 0, all three handles are reset, so no half-opened bank is left behind.
int BankAccessorBase::OpenDatabases(unsigned int flags) {
    int result = MDB_SUCCESS;
    // Only MDB_CREATE is passed on from flags, because this database has text keys such as the
    // samples descriptor's; the integer key flag belongs to the two databases below.
    if (!LMDBUtils::OpenDatabase(txn, envName.c_str(), flags & MDB_CREATE, envDbi, &result)) {
        ResetHandles();
        return result == MDB_NOTFOUND ? 2 : 0;
    }
    for (auto [dbName, dbi] : {std::pair{&imagesName, &imagesDbi}, std::pair{&mapsName, &mapsDbi}}) {
        // A missing images or maps database is no failure: the loop goes on and the result is
        // still 1. Users of these two handles therefore have to allow for NoDatabase.
        if (!LMDBUtils::OpenDatabase(txn, dbName->c_str(), flags | MDB_INTEGERKEY, *dbi, &result) &&
            result != MDB_NOTFOUND) {
            ResetHandles();
            return 0;
        }
    }
    return 1;
}

// When the key is missing, next is left as it was; when the record is there but does not decode,
// next is still overwritten. Only a true answer makes it meaningful.
bool BankAccessorBase::ReadSamplesDescriptor(uint64_t& next) {
    MDB_val value;
    if (!LMDBUtils::ReadDataFromDB(txn, envDbi, BankLayout::SamplesDescriptorKeyText, value)) {
        return false;
    }
    const BytesBuffer in = BankLayout::ViewOf(value);
    uint64_t position = 0;
    int32_t counter = 0;
    const bool read = Records::Fields(in, position, [&](const FieldHeader& h) {
        // The visitor answers 1 for a field it has read, -1 for one that failed to read and 0 for
        // an id it does not know.
        return h.id == 1 ? (in.ReadI32(position, counter) ? 1 : -1) : 0;
    });
    // The counter is stored as a signed 32-bit number and widened with its sign: 5 stays 5, while
    // -1 becomes the highest 64-bit value.
    next = static_cast<uint64_t>(static_cast<int64_t>(counter));
    return read;
}

// Cached values belong to the transaction they were read in, so they go when it is replaced or
// closed. Pointers handed out by GetLabels and GetInputs end here too. With keepShape true, as in
// Refresh, a shape already cached goes on being answered without a new read.
void BankAccessorBase::DropCaches(bool keepShape) {
    name.reset();
    inputs.reset();
    labels.reset();
    unclassifiedName.reset();
    unknownName.reset();
    assertionDelay.reset();
    chain.Reset();
    sensorAnchor.reset();
    if (!keepShape) {
        shape.reset();
    }
    photometry.reset();
    readingDistance.reset();
}

namespace bank_accessor_base {
namespace {

// The common shape of the getters, called with the object lock held (cache
// is guarded by it): the cache, else the stored record decoded into it, else
// the key's default (absent answers false for keys without one).
template <class T, class Decode, class Absent>
bool CachedKey(MDB_txn* txn, MDB_dbi dbi, const char* key, std::optional<T>& cache, T& out, Decode decode,
               Absent absent) {
    if (!cache) {
        MDB_val value;
        // An unusable transaction and a missing key take the same path: both lead to the key's
        // default, or to false where there is none.
        if (LMDBUtils::IsUsable(txn) && LMDBUtils::ReadDataFromDB(txn, dbi, key, value)) {
            const BytesBuffer in = BankLayout::ViewOf(value);
            // Decoding goes into a local value, so a record that fails leaves both the cache and
            // out untouched, and the next call tries the record again.
            T decoded{};
            if (!decode(in, decoded)) {
                return false;
            }
            cache = std::move(decoded);
        } else {
            T fallback{};
            if (!absent(fallback)) {
                return false;
            }
            // The default is cached like a stored value and is answered until the cache is reset,
            // without looking for the key again.
            cache = std::move(fallback);
        }
    }
    out = *cache;
    return true;
}

}  // namespace
}  // namespace bank_accessor_base

// A bank without a stored name has no default to fall back on, so the answer is false and out
// keeps its value.
bool BankAccessorBase::GetName(std::string& out) {
    SafeObjectLock lock(*this);
    return bank_accessor_base::CachedKey(txn, envDbi, BankLayout::NameKeyText, name, out, BankLayout::ReadNameRecord,
                                         [](std::string&) { return false; });
}

bool BankAccessorBase::GetUnclassifiedName(std::string& out) {
    const std::string& fallback = storage->DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions.unclassifiedName;
    SafeObjectLock lock(*this);
    return bank_accessor_base::CachedKey(txn, envDbi, BankLayout::UnclassifiedKeyText, unclassifiedName, out,
                                         BankLayout::ReadBareString, [&](std::string& text) {
                                             text = fallback;
                                             return true;
                                         });
}

bool BankAccessorBase::GetUnknownName(std::string& out) {
    const std::string& fallback = storage->DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions.unknownName;
    SafeObjectLock lock(*this);
    return bank_accessor_base::CachedKey(txn, envDbi, BankLayout::UnknownKeyText, unknownName, out,
                                         BankLayout::ReadBareString, [&](std::string& text) {
                                             text = fallback;
                                             return true;
                                         });
}

bool BankAccessorBase::GetAssertionDelayInMs(NullableInt& out) {
    const NullableInt& fallback = storage->DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions.assertionDelay;
    SafeObjectLock lock(*this);
    return bank_accessor_base::CachedKey(
        txn, envDbi, BankLayout::AssertionDelayKeyText, assertionDelay, out,
        [](const BytesBuffer& in, NullableInt& value) {
            uint64_t position = 0;
            // A stored record without field 1 leaves the delay null. The defaults' delay stands in
            // only when the key itself is absent.
            value.reset();
            return Records::Fields(in, position, [&](const FieldHeader& h) {
                return h.id == 1 ? (Records::Read(in, position, value) ? 1 : -1) : 0;
            });
        },
        [&](NullableInt& value) {
            value = fallback;
            return true;
        });
}

namespace bank_accessor_base {
namespace {

// A job list ("labels", "inputs") cached, read over the defaults' list.
template <class T>
bool JobListCached(MDB_txn* txn, MDB_dbi dbi, const char* key, std::optional<std::vector<T>>& cache,
                   const std::vector<T>& fallback) {
    // CachedKey copies its result into an out argument, but the callers here want the list in the
    // cache, so that copy is thrown away. Testing the cache first spares the copy on every later
    // call.
    std::vector<T> unused;
    return cache || CachedKey(
                        txn, dbi, key, cache, unused,
                        [&](const BytesBuffer& in, std::vector<T>& list) {
                            uint64_t position = 0;
                            return Records::Read(in, position, list, &fallback);
                        },
                        [&](std::vector<T>& list) {
                            list = fallback;
                            return true;
                        });
}

}  // namespace
}  // namespace bank_accessor_base

// Call with the object lock held. After true, labels holds a value and may be dereferenced; after
// false it is still empty.
bool BankAccessorBase::LabelsLocked() {
    return bank_accessor_base::JobListCached(
        txn, envDbi, BankLayout::LabelsKeyText, labels,
        storage->DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions.labels);
}

bool BankAccessorBase::InputsLocked() {
    return bank_accessor_base::JobListCached(
        txn, envDbi, BankLayout::InputsKeyText, inputs,
        storage->DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions.inputs);
}

// The pointers lead into the cached vector and not to a copy. They stay good after the lock is
// released only until the caches are dropped, so a caller that may meet a Refresh or Close should
// use the overload that copies. An empty list gives begin equal to end.
bool BankAccessorBase::GetLabels(const JobLabel*& begin, const JobLabel*& end) {
    SafeObjectLock lock(*this);
    if (!LabelsLocked()) {
        return false;
    }
    begin = labels->data();
    end = labels->data() + labels->size();
    return true;
}

bool BankAccessorBase::GetLabels(std::vector<JobLabel>& out) {
    SafeObjectLock lock(*this);
    if (!LabelsLocked()) {
        return false;
    }
    out = *labels;
    return true;
}

// The same rule holds as for the labels' pointers: they last only as long as the cached inputs.
bool BankAccessorBase::GetInputs(const JobInput*& begin, const JobInput*& end) {
    SafeObjectLock lock(*this);
    if (!InputsLocked()) {
        return false;
    }
    begin = inputs->data();
    end = inputs->data() + inputs->size();
    return true;
}

bool BankAccessorBase::GetInputs(std::vector<JobInput>& out) {
    SafeObjectLock lock(*this);
    if (!InputsLocked()) {
        return false;
    }
    out = *inputs;
    return true;
}

bool BankAccessorBase::GetChain(SharedPtr<ModelParameters>& model) {
    SafeObjectLock lock(*this);
    // The model has no default, and a failed read needs its reason logged, so this getter does not
    // use CachedKey. A missing record gives false silently. An unreadable one leaves the chain
    // empty, so each further call reads and logs again.
    if (!chain) {
        MDB_val value;
        if (!LMDBUtils::IsUsable(txn) || !LMDBUtils::ReadDataFromDB(txn, envDbi, BankLayout::ChainKeyText, value)) {
            return false;
        }
        std::string error;
        chain = ChainRecord::Read(BankLayout::ViewOf(value), ReservedArea::TrainParams(), error);
        if (!chain) {
            LogPrint("Storage: bank %llu has a trained model that cannot be read: %s",
                     static_cast<unsigned long long>(bankId), error.c_str());
            return false;
        }
    }
    // The caller shares the cached model and gets no copy of it. Its reference keeps the model
    // alive after DropCaches has let go of the bank's own.
    model = chain;
    return true;
}

bool BankAccessorBase::GetSensorAnchor(RowColumn& out) {
    SafeObjectLock lock(*this);
    return bank_accessor_base::CachedKey(txn, envDbi, BankLayout::SensorAnchorKeyText, sensorAnchor, out,
                                         BankLayout::ReadRowColumn, [](RowColumn&) { return false; });
}

bool BankAccessorBase::GetShape(RowColumn& out) {
    SafeObjectLock lock(*this);
    return bank_accessor_base::CachedKey(txn, envDbi, BankLayout::ShapeKeyText, shape, out, BankLayout::ReadRowColumn,
                                         [](RowColumn& value) {
                                             // A bank without a stored shape answers with the
                                             // reserved area's field of view, and that value is
                                             // then cached as its shape.
                                             value = RowColumn{ReservedArea::FovRow(), ReservedArea::FovCol()};
                                             return true;
                                         });
}

bool BankAccessorBase::GetPhotometry(BankPhotometry& out) {
    SafeObjectLock lock(*this);
    return bank_accessor_base::CachedKey(
        txn, envDbi, BankLayout::PhotometryKeyText, photometry, out,
        [](const BytesBuffer& in, BankPhotometry& value) {
            uint64_t position = 0;
            // Each field is read on its own, so one that is absent from the record keeps the value
            // of a fresh BankPhotometry. A field that fails to read makes the whole getter fail.
            return Records::Fields(in, position, [&](const FieldHeader& h) {
                switch (h.id) {
                    case 1: return in.ReadI32(position, value.exposureTime) ? 1 : -1;
                    case 2: return in.ReadI32(position, value.gain) ? 1 : -1;
                    case 3: return in.ReadI32(position, value.gainIncreasing) ? 1 : -1;
                    default: return 0;
                }
            });
        },
        [](BankPhotometry&) { return false; });
}

bool BankAccessorBase::GetReadingDistance(int32_t& out) {
    SafeObjectLock lock(*this);
    return bank_accessor_base::CachedKey(
        txn, envDbi, BankLayout::ReadingDistanceKeyText, readingDistance, out,
        [](const BytesBuffer& in, int32_t& value) {
            uint64_t position = 0;
            return Records::Fields(in, position, [&](const FieldHeader& h) {
                // A record without field 1 leaves the distance at 0, whereas a missing key makes
                // the getter answer false.
                return h.id == 1 ? (in.ReadI32(position, value) ? 1 : -1) : 0;
            });
        },
        [](int32_t&) { return false; });
}

}  // namespace ORK710_NS
