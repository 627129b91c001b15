// Banks: one job slot n of the jobs store, kept in three databases named
// "n.ENV" (the bank's settings by key), "n.IMAGES" (its training samples
// under a 64-bit id) and "n.MAPS" (a scene map per sample, same id).
//
// Bank is the read-only view over one read transaction; BankFill writes a
// new bank into a slot, BankUpdate changes a stored one. Both modifications
// hold the jobs store's write transaction until Flush or their end, stage
// sample removals and drops under a stamp per change (views at any earlier
// stamp stay possible) and write the net result at Flush.
#pragma once

#include <lmdb.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "EnvironmentRecords.hpp"
#include "LMDBIterator.hpp"
#include "ModelParameters.hpp"
#include "TrainParameters.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageHandler;

class JobStorage;
class OwnerToken;
class BankAccessorBase;
class BankModifierBase;
class EnvironmentAccessorBase;

// The photometry a bank was taught with.
struct BankPhotometry {
    int32_t gain = 0;
    int32_t gainIncreasing = 0;
    int32_t exposureTime = 0;
    bool operator==(const BankPhotometry&) const = default;
};

// One training sample: its label, its training anchor and its 8-bit image.
struct BankSample {
    int32_t labelId = 0;
    RowColumn trainAnchor;
    SharedPtr<ImageHandler> image;
};

// Writes the pixels of an image whose storage is space reserved in the
// store. It runs before anything else is written in the transaction, since
// LMDB may move reserved space at the next write.
using PixelFill = std::function<void(ImageHandler& pixels)>;

// Sizes of the stored sample and scene-map records around their pixels.
struct BankRecordSizes {
    static constexpr size_t SampleBare = 37;
    static constexpr size_t SampleStructured = 51;
    static constexpr size_t MapBare = 8;
    static constexpr size_t MapStructured = 22;
};

// One sample as an iterator shows it. A pair lives as long as the accessor
// that made it; its reads run under that accessor's object lock, since the
// pairs of a Bank are shared by its readers and its transaction may be
// renewed meanwhile.
class LMDBIteratorSamplePairAccessor : public LMDBTransactionObject {
public:
    uint64_t Id() const { return id; }
    // The bank of the accessor that made it.
    uint64_t BankId() const;
    // Label, anchor and image. A Bank hands out a view over the stored bytes
    // (valid while its transaction lasts); a modification a copy, since its
    // own later writes may move stored bytes. False when the record does not
    // decode or the pair is cut loose.
    bool GetSample(BankSample& sample);
    // The sample's scene map; true with an empty image when it has none.
    bool GetSceneMap(SharedPtr<ImageHandler>& sceneMap);

protected:
    LMDBIteratorSamplePairAccessor(BankAccessorBase& owner, uint64_t sampleId, bool copyImages);

    // The accessor whose lock guards the pair.
    BankAccessorBase& home;
    // Bound to home's transaction; null once cut loose.
    BankAccessorBase* parent ZIDUD_GUARDED_BY(home);
    uint64_t id;
    bool copies;
    std::optional<BankSample> sample ZIDUD_GUARDED_BY(home);
    std::optional<SharedPtr<ImageHandler>> sceneMap ZIDUD_GUARDED_BY(home);
};

class LMDBIteratorSamplePairModifier : public LMDBIteratorSamplePairAccessor {
public:
    // Reserves the scene map of shape (rows, columns) under the sample's id,
    // replacing an older one, and lets fill write its pixels in place. False
    // without a usable transaction or MAPS database.
    bool CreateSceneMap(const RowColumn& shape, const PixelFill& fill);

protected:
    using LMDBIteratorSamplePairAccessor::LMDBIteratorSamplePairAccessor;
};

class SamplePair final : public LMDBIteratorSamplePairModifier {
public:
    // Bound to owner's transaction (registered with it).
    SamplePair(BankAccessorBase& owner, uint64_t sampleId, bool copyImages);
    // Not bound yet: BindLocked binds it.
    struct Unbound {};
    SamplePair(BankAccessorBase& owner, uint64_t sampleId, bool copyImages, Unbound);
    ~SamplePair() override;
    SamplePair(const SamplePair&) = delete;
    SamplePair& operator=(const SamplePair&) = delete;
    void Detach() override;
    // With the owner's lock held (or the pair no longer bound).
    void OnTransactionEnd() override ZIDUD_NO_THREAD_SAFETY_ANALYSIS;
    // Whether it is bound to its owner's transaction; binds it again after
    // the owner (the one that made it) renewed its transaction.
    bool IsBound(const BankAccessorBase& owner) const ZIDUD_REQUIRES(owner) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
        return parent == &owner;
    }
    // (The analysis cannot see that owner is home.)
    void BindLocked(BankAccessorBase& owner) ZIDUD_REQUIRES(owner) ZIDUD_NO_THREAD_SAFETY_ANALYSIS;
};

using SampleIterator = SharedPtr<IBidirectionalIterator<LMDBIteratorSamplePairAccessor>>;
using SampleModifierIterator = SharedPtr<IBidirectionalIterator<LMDBIteratorSamplePairModifier>>;

class BankAccessorBase : public LMDBObject {
public:
    ~BankAccessorBase() override = default;

    virtual SampleIterator FindSample(uint64_t id) = 0;
    virtual SampleIterator BeginSamples() = 0;
    virtual SampleIterator EndSamples() = 0;
    // Entries physically in IMAGES; -1 without a usable transaction.
    uint64_t SamplesCount();

    // Getters: cached after the first read; a key that is absent gives its
    // default (false for keys without one), a record that does not decode
    // gives false and is read again next time.
    bool GetName(std::string& name);
    bool GetUnclassifiedName(std::string& text);
    bool GetUnknownName(std::string& text);
    bool GetAssertionDelayInMs(NullableInt& delay);
    // Pointers into the cache, valid until the matching setter or Refresh.
    // A commit refreshes a Bank on its own thread at any time, so a reader of
    // a shared Bank takes the copies below, made under the lock, instead.
    bool GetLabels(const JobLabel*& begin, const JobLabel*& end);
    bool GetInputs(const JobInput*& begin, const JobInput*& end);
    bool GetLabels(std::vector<JobLabel>& labels);
    bool GetInputs(std::vector<JobInput>& inputs);
    // One shared model per accessor; a refused record gives false and keeps
    // nothing.
    bool GetChain(SharedPtr<ModelParameters>& model);
    bool GetSensorAnchor(RowColumn& anchor);
    bool GetShape(RowColumn& shape);
    bool GetPhotometry(BankPhotometry& photometry);
    bool GetReadingDistance(int32_t& distance);

    uint64_t BankId() const { return bankId; }
    // The job storage the bank belongs to (its defaults, for instance).
    JobStorage& Storage() const { return *storage; }
    MDB_dbi EnvironmentDatabase() const { return envDbi; }
    MDB_dbi ImagesDatabase() const { return imagesDbi; }
    MDB_dbi MapsDatabase() const { return mapsDbi; }
    // The pixels of stored images are laid out in the structured form.
    bool StructuredImages() const;

    // "n.ENV", "n.IMAGES", "n.MAPS".
    static std::string DatabaseName(uint64_t bankId, const char* suffix);

protected:
    BankAccessorBase(JobStorage& owner, uint64_t id);

    friend class LMDBIteratorSamplePairAccessor;
    friend class LMDBIteratorSamplePairModifier;

    // Opens the three databases in txn (flags added to IMAGES and MAPS);
    // 1 opened, 2 no ENV database, 0 failed.
    int OpenDatabases(unsigned int flags);
    // Reads "samplesdescriptor"; false when absent or unreadable.
    bool ReadSamplesDescriptor(uint64_t& next);
    void DropCaches(bool keepShape) ZIDUD_REQUIRES(this);
    // The labels and inputs caches filled; false when the record is refused.
    bool LabelsLocked() ZIDUD_REQUIRES(this);
    bool InputsLocked() ZIDUD_REQUIRES(this);
    void ResetHandles();
    // The pair of a sample id, built on first use (Bank: shared by readers).
    virtual LMDBIteratorSamplePairModifier& PairOf(uint64_t id) = 0;

    JobStorage* storage;
    std::string envName;
    MDB_dbi envDbi = static_cast<MDB_dbi>(-1);
    std::string imagesName;
    MDB_dbi imagesDbi = static_cast<MDB_dbi>(-1);
    std::string mapsName;
    MDB_dbi mapsDbi = static_cast<MDB_dbi>(-1);

    // The settings read so far, under the object lock.
    std::optional<std::string> name ZIDUD_GUARDED_BY(this);
    std::optional<std::vector<JobInput>> inputs ZIDUD_GUARDED_BY(this);
    std::optional<std::vector<JobLabel>> labels ZIDUD_GUARDED_BY(this);
    std::optional<std::string> unclassifiedName ZIDUD_GUARDED_BY(this);
    std::optional<std::string> unknownName ZIDUD_GUARDED_BY(this);
    std::optional<NullableInt> assertionDelay ZIDUD_GUARDED_BY(this);
    SharedPtr<ModelParameters> chain ZIDUD_GUARDED_BY(this);
    std::optional<RowColumn> sensorAnchor ZIDUD_GUARDED_BY(this);
    std::optional<RowColumn> shape ZIDUD_GUARDED_BY(this);
    std::optional<BankPhotometry> photometry ZIDUD_GUARDED_BY(this);
    std::optional<int32_t> readingDistance ZIDUD_GUARDED_BY(this);
    uint64_t bankId;
};

class Bank;
struct BankContext {
    using Owner = Bank;
    static constexpr bool Renewed = true;
    static MDB_dbi Database(Bank& owner);
    static bool IsHidden(Bank&, const MDB_val&, uint64_t) { return false; }
    static LMDBIteratorSamplePairAccessor& Dereference(Bank& owner, const MDB_val& key, uint64_t stamp);
};

// The committed bank, shared by every reader.
class Bank final : public BankAccessorBase {
public:
    Bank(JobStorage& owner, uint64_t id);
    ~Bank() override;

    // 1 open, 2 the slot holds no bank, 0 failed (no transaction kept).
    int StartTransaction();
    // Cuts iterators and pairs loose, drops the caches and ends the read
    // transaction.
    void Close();
    // After a commit: the same object shows the committed state.
    bool Refresh();

    SampleIterator FindSample(uint64_t id) override;
    SampleIterator BeginSamples() override;
    SampleIterator EndSamples() override;

private:
    friend struct BankContext;
    LMDBIteratorSamplePairModifier& PairOf(uint64_t id) override;
    // Ends the transaction of a drained bank.
    void AbortTransaction() ZIDUD_REQUIRES(this);

    // With the object lock held: begins the read transaction (as StartTransaction).
    int BeginLocked() ZIDUD_REQUIRES(this);

    // The pair cache, which the dereferences of several readers fill, is
    // guarded by the object lock like the transaction it reads: the bank
    // takes no second lock. Close and Refresh cut pairs and iterators loose,
    // end and renew the transaction in one hold of that lock, so no pair or
    // iterator is bound to a transaction that ended. Pairs are kept (a reader
    // may still hold one) and bound again when next dereferenced; they go
    // with the bank. Lock order: the job store's object lock, then a bank's.
    std::map<uint64_t, std::unique_ptr<SamplePair>> pairs ZIDUD_GUARDED_BY(this);
};

struct BankModifierContext {
    using Owner = BankModifierBase;
    static constexpr bool Renewed = false;
    static MDB_dbi Database(BankModifierBase& owner);
    static bool IsHidden(BankModifierBase& owner, const MDB_val& key, uint64_t stamp);
    static LMDBIteratorSamplePairAccessor& Dereference(BankModifierBase& owner, const MDB_val& key, uint64_t stamp);
};
struct BankModifierPairContext : BankModifierContext {
    static LMDBIteratorSamplePairModifier& Dereference(BankModifierBase& owner, const MDB_val& key, uint64_t stamp);
};

class BankModifierBase : public BankAccessorBase {
public:
    ~BankModifierBase() override;

    // Writes the pending removals and drops, "samplesdescriptor" and
    // "softwareversion", and commits. False (transaction kept) until the
    // seven keys are written; from then on the transaction ends whatever
    // happens, so a modification is flushed at most once.
    bool Flush();
    // Deletes the bank's three databases and commits (bank deletion).
    bool Delete();
    // Commits through the job storage under its owner rule.
    SharedPtr<Bank> Commit(const SharedPtr<OwnerToken>& token);

    SampleIterator FindSample(uint64_t id) override { return FindSample(id, LatestStamp); }
    SampleIterator BeginSamples() override { return BeginSamples(LatestStamp); }
    SampleIterator EndSamples() override { return EndSamples(LatestStamp); }
    SampleIterator FindSample(uint64_t id, uint64_t stamp);
    SampleIterator BeginSamples(uint64_t stamp);
    SampleIterator EndSamples(uint64_t stamp);
    SampleModifierIterator FindSampleModifier(uint64_t id, uint64_t stamp = LatestStamp);
    SampleModifierIterator BeginSamplesModifier(uint64_t stamp = LatestStamp);
    SampleModifierIterator EndSamplesModifier(uint64_t stamp = LatestStamp);

    // The stamp the next add, removal or drop takes.
    uint64_t GetTimestamp() const { return timestamp; }
    // A new sample with a copy of image's pixels; the new id, or -1 (all
    // ones) without a usable transaction or when the store refuses.
    uint64_t AddSample(int32_t labelId, const RowColumn& trainAnchor, const ImageHandler& image);
    // A new sample of rows x columns pixels that fill writes in place.
    uint64_t AddSample(int32_t labelId, const RowColumn& trainAnchor, uint64_t rows, uint64_t columns,
                       const PixelFill& fill);
    // Stamps the removal of a visible sample and hands out a copy of it.
    bool RemoveSample(uint64_t id, BankSample& removed);
    // Ends every sample created so far; the number of drops.
    uint64_t Drop();

    bool SetName(const std::string& value);
    bool SetUnclassifiedName(const std::string& value);
    bool SetUnknownName(const std::string& value);
    bool SetAssertionDelayInMs(const NullableInt& value);
    bool SetInputs(const JobInput* begin, const JobInput* end);
    bool SetLabels(const JobLabel* begin, const JobLabel* end);
    bool SetChain(const ModelParameters& model);

    const SharedPtr<Bank>& Base() const { return base; }
    bool IsOpen() const { return txn != nullptr && envDbi != static_cast<MDB_dbi>(-1); }
    // Whether the sample id is in the view at stamp.
    bool IsVisible(uint64_t id, uint64_t stamp) const;
    // Cuts iterators and pairs loose and aborts an open transaction.
    void Abandon();

protected:
    BankModifierBase(JobStorage& owner, uint64_t id, const SharedPtr<Bank>& base);
    // Begins the write transaction; false when the store is busy or closed.
    bool BeginWrite();

    // Which keys a flush needs: name, inputs, labels, Unclassified, Unknown,
    // chain, assertiondelayinms.
    enum WrittenKey { NoMark = -1, NameKey, InputsKey, LabelsKey, UnclassifiedKey, UnknownKey, ChainKey, AssertionDelayKey };
    std::array<bool, 7> written{};
    MDB_dbi mainDbi = static_cast<MDB_dbi>(-1);
    uint64_t nextSampleId = 0;
    bool WriteKey(const char* key, const VivedOzuzoveDezezazudNs::BytesBuffer& record, WrittenKey mark);

private:
    friend struct BankModifierContext;
    friend struct BankModifierPairContext;

    struct SampleInfo {
        uint64_t creation = 0;
        std::optional<uint64_t> deleted;
        std::unique_ptr<SamplePair> pair;
    };

    LMDBIteratorSamplePairModifier& PairOf(uint64_t id) override;
    // Reserves a sample record and writes everything but the pixels; the
    // pixel space, or null.
    uint8_t* ReserveSample(uint64_t id, int32_t labelId, const RowColumn& anchor, uint64_t rows, uint64_t columns);
    uint64_t Added(uint64_t id, int32_t labelId, const RowColumn& anchor, SharedPtr<ImageHandler> image);
    std::optional<uint64_t> DropAfter(uint64_t creation) const;
    bool ApplySampleChanges();
    bool DeleteSample(uint64_t id);

    SharedPtr<Bank> base;
    std::map<uint64_t, SampleInfo> infos;
    std::set<uint64_t> dropTimestamps;
    uint64_t timestamp = 1;
};

// Writes a new bank into a slot: its databases are created or emptied, and
// the old content is replaced only when the fill is flushed.
class BankFill final : public BankModifierBase {
public:
    BankFill(JobStorage& owner, uint64_t id, const SharedPtr<Bank>& base);
    ~BankFill() override;
    // 1 open with the four values written, 0 failed (nothing kept).
    int StartTransaction(const RowColumn& sensorAnchor, const RowColumn& shape, const BankPhotometry& photometry,
                         int32_t readingDistance);
};

// Changes a stored bank; every key counts as written.
class BankUpdate final : public BankModifierBase {
public:
    BankUpdate(JobStorage& owner, uint64_t id, const SharedPtr<Bank>& base);
    ~BankUpdate() override;
    // 1 open, 2 the slot holds no bank, 0 failed (no transaction kept).
    int StartTransaction();
};

// A bank's references resolved against the environment, for loading a job
// to run and for training.
struct ResolvedLabel {
    SharedPtr<Label> label;
    float openness = 0.0f;
};
// The first environment label of that name (byte for byte); false, label
// untouched, when there is none or the environment's labels are unreadable.
bool FindLabelByName(const std::string& name, EnvironmentAccessorBase& environment, SharedPtr<Label>& label);
// Every label of the bank, in its order, with its openness. A label the
// environment does not define makes the result false (resolved untouched),
// so that the caller reports the bank instead of running it half resolved.
bool ResolveLabelReference(BankAccessorBase& bank, EnvironmentAccessorBase& environment,
                           std::vector<ResolvedLabel>& resolved);
// The environment's input of the job input's device, with each value the
// job input sets put in place of the environment's.
bool ResolveInputReference(const JobInput& jobInput, EnvironmentAccessorBase& environment, InputInstance& resolved);

}  // namespace ORK710_NS
