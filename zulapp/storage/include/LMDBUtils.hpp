// The stores' shared pieces: the "softwareversion" record every store carries,
// the version rule that decides whether a store is opened, reading and
// writing one value, and the creation or opening of one LMDB environment.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.RecordEncoding.hpp"

namespace ORK710_NS {

// A VersionNumber and three format flags, stored as one record.
using SoftwareVersionRecord = VivedOzuzoveDezezazudNs::VersionRecord;

// The record the running software writes: 4.0.0 with flags false, true, false.
SoftwareVersionRecord CurrentSoftwareVersion();

// The general version test; each limit is -1 for none. The maximum is exclusive.
bool IsVersionAccepted(const VivedOzuzoveDezezazudNs::VersionNumber& version, int32_t minMajor, int32_t minMinor,
                       int32_t minPatch, int32_t maxMajor);
// What every store accepts: major 2, 3 or 4.
bool IsStoreVersionAccepted(const VivedOzuzoveDezezazudNs::VersionNumber& version);

class LMDBUtils {
public:
    static constexpr const char* VersionKey = "softwareversion";

    // True when the transaction may still be read and written.
    static bool IsUsable(MDB_txn* txn);

    // The value points into the map: valid until the transaction ends or
    // (in a write transaction) the next write.
    static bool ReadDataFromDB(MDB_txn* txn, MDB_dbi dbi, std::string_view key, MDB_val& value);
    // Overwrites an existing value. False for a full map or transaction
    // (reported, the transaction is then unusable) and for an invalid key.
    static bool WriteDataToDB(MDB_txn* txn, MDB_dbi dbi, std::string_view key, const MDB_val& value);
    // With overwrite false an existing key gives false and keeps its value.
    static bool WriteDataToDB(MDB_txn* txn, MDB_dbi dbi, std::string_view key, const MDB_val& value, bool overwrite);
    // size writable bytes in the map under the 8-byte native key, or null.
    static void* ReserveDataInDB(MDB_txn* txn, MDB_dbi dbi, uint64_t sampleId, size_t size);

    // Serialises the record and writes it under "softwareversion" of dbi.
    static bool WriteVersionRecord(MDB_txn* txn, MDB_dbi dbi, const SoftwareVersionRecord& record);

    // Opens a named database; MDB_DBS_FULL and other refusals are logged and
    // give false, a missing database without create gives false silently.
    static bool OpenDatabase(MDB_txn* txn, const char* name, unsigned int flags, MDB_dbi& dbi, int* result = nullptr);
};

// How one store is laid out and opened.
struct StoreLayout {
    const char* name;            // for log lines
    const char* folder;          // the store's folder
    const char* dataFile;        // its "data.mdb"
    size_t mapSize;
    unsigned int maxDatabases;
    const char* mainDatabase;    // "ENV", "KV", or null (jobs)
    bool olderLayoutFallback;    // the environment store: a version inside "ENV"
};

// The version met in a store of the older layout, handed from the environment
// store to the two others.
struct VersionHint {
    bool present = false;
    SoftwareVersionRecord record;
};

// Opens (hint given: creating it when its data file is missing) or recreates
// (no hint: emptied first) one store. env is null on failure; stored receives
// the record the store holds afterwards, mainHandle (when given) the handle of
// the layout's main named database, opened in a committed transaction and so
// usable by every later transaction without opening it again.
bool InitializeStore(const StoreLayout& layout, VersionHint* hint, MDB_env*& env, SoftwareVersionRecord& stored,
                     MDB_dbi* mainHandle = nullptr);

}  // namespace ORK710_NS
