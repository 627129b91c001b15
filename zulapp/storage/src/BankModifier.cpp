// Bank modifications: the write transaction, samples added, removed and
// dropped under stamps with the views at any stamp, the settings written by
// key, and the fill and update that open a modification.
#include "Bank.hpp"

#include <cstring>

#include "BankLayout.hpp"
#include "ChainRecord.hpp"
#include "JobStorage.hpp"
#include "LMDBUtils.hpp"
#include "LogPrint.h"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

namespace bank_modifier {
namespace {

using ModifierReadIterator = LMDBIterator<BankModifierContext, LMDBIteratorSamplePairAccessor>;
using ModifierIterator = LMDBIterator<BankModifierPairContext, LMDBIteratorSamplePairModifier>;

}  // namespace
}  // namespace bank_modifier

MDB_dbi BankModifierContext::Database(BankModifierBase& owner) { return owner.ImagesDatabase(); }

// Removed and dropped samples keep their records in the database, so the iterators must ask here
// which ones to pass over at their stamp.
bool BankModifierContext::IsHidden(BankModifierBase& owner, const MDB_val& key, uint64_t stamp) {
    return !owner.IsVisible(BankLayout::SampleId(key), stamp);
}

// Both contexts hand out the same pair object for an id; they differ only in the type it is
// returned as.
LMDBIteratorSamplePairAccessor& BankModifierContext::Dereference(BankModifierBase& owner, const MDB_val& key,
                                                                 uint64_t) {
    return owner.PairOf(BankLayout::SampleId(key));
}

LMDBIteratorSamplePairModifier& BankModifierPairContext::Dereference(BankModifierBase& owner, const MDB_val& key,
                                                                     uint64_t) {
    return owner.PairOf(BankLayout::SampleId(key));
}

BankModifierBase::BankModifierBase(JobStorage& owner, uint64_t id, const SharedPtr<Bank>& view)
    : BankAccessorBase(owner, id), base(view) {}

// An object destroyed with its transaction still open aborts it, so its writes do not reach the
// database.
BankModifierBase::~BankModifierBase() { Abandon(); }

bool BankModifierBase::BeginWrite() {
    MDB_env* env = storage->JobsEnvironment();
    if (env == nullptr) {
        return false;
    }
    const int begun = storage->Writer().Begin(env, &txn);
    if (begun != MDB_SUCCESS) {
        // Cleared so that Abandon does not abort a transaction that never began.
        txn = nullptr;
        if (begun == EBUSY) {
            LogPrint("Storage: bank %llu not opened for writing: another bank modification is open",
                     static_cast<unsigned long long>(bankId));
        }
        return false;
    }
    return true;
}

// Ends the modification without keeping its writes. The sample pairs are released before the
// transaction is aborted, and clearing txn makes a second call harmless, as when the destructor
// follows a failed StartTransaction.
void BankModifierBase::Abandon() {
    Drain();
    infos.clear();
    if (txn != nullptr) {
        storage->Writer().Abort(txn);
        txn = nullptr;
    }
    // Database handles opened inside an aborted transaction are no longer valid in LMDB, so they
    // must not be used again.
    ResetHandles();
    mainDbi = BankLayout::NoDatabase;
}

// An id without an entry in infos is a stored sample that this modification has not touched:
// creation 0 and no deletion.
bool BankModifierBase::IsVisible(uint64_t id, uint64_t stamp) const {
    uint64_t creation = 0;
    std::optional<uint64_t> deleted;
    const auto it = infos.find(id);
    if (it != infos.end()) {
        creation = it->second.creation;
        deleted = it->second.deleted;
    }
    // A sample's own deletion stamp comes first; without one, the first drop after its creation
    // ends it.
    if (!deleted) {
        deleted = DropAfter(creation);
    }
    // The creation stamp is included and the deletion stamp is not: created at 3 and dropped at 5,
    // a sample shows at 3 and 4 and is hidden from 5 on.
    return creation <= stamp && (!deleted || stamp < *deleted);
}

std::optional<uint64_t> BankModifierBase::DropAfter(uint64_t creation) const {
    // Finds the first drop strictly later than the creation. With drops at 5 and 9, creation 3
    // gives 5, creation 6 gives 9 and creation 10 gives none.
    const auto it = dropTimestamps.upper_bound(creation);
    return it != dropTimestamps.end() ? std::optional<uint64_t>(*it) : std::nullopt;
}

LMDBIteratorSamplePairModifier& BankModifierBase::PairOf(uint64_t id) {
    SampleInfo& info = infos[id];  // a stored sample: creation 0
    // Made on first use and then kept, so repeated calls for an id return the same object. It sits
    // behind a pointer, so the reference stays good while infos grows, until Abandon clears it.
    if (!info.pair) {
        info.pair = std::make_unique<SamplePair>(*this, id, true);
    }
    return *info.pair;
}

SampleIterator BankModifierBase::FindSample(uint64_t id, uint64_t stamp) {
    // The key points at the parameter itself, so it is good only during this call.
    const MDB_val key{sizeof(id), &id};
    return bank_modifier::ModifierReadIterator::Create(*this, stamp, &key, false);
}
SampleIterator BankModifierBase::BeginSamples(uint64_t stamp) {
    // Without a key, the last argument picks the position: false for the beginning, true for the
    // end.
    return bank_modifier::ModifierReadIterator::Create(*this, stamp, nullptr, false);
}
SampleIterator BankModifierBase::EndSamples(uint64_t stamp) {
    return bank_modifier::ModifierReadIterator::Create(*this, stamp, nullptr, true);
}
SampleModifierIterator BankModifierBase::FindSampleModifier(uint64_t id, uint64_t stamp) {
    const MDB_val key{sizeof(id), &id};
    return bank_modifier::ModifierIterator::Create(*this, stamp, &key, false);
}
SampleModifierIterator BankModifierBase::BeginSamplesModifier(uint64_t stamp) {
    return bank_modifier::ModifierIterator::Create(*this, stamp, nullptr, false);
}
SampleModifierIterator BankModifierBase::EndSamplesModifier(uint64_t stamp) {
    return bank_modifier::ModifierIterator::Create(*this, stamp, nullptr, true);
}

uint8_t* BankModifierBase::ReserveSample(uint64_t id, int32_t labelId, const RowColumn& anchor, uint64_t rows,
                                         uint64_t columns) {
    // The separate limits on rows and columns are needed beside the product: 2^32 by 2^32 wraps to
    // 0 in 64 bits and would pass the product check alone.
    if (!LMDBUtils::IsUsable(txn) || imagesDbi == BankLayout::NoDatabase || rows == 0 || columns == 0 ||
        rows * columns > INT32_MAX - 64 || rows > INT32_MAX || columns > INT32_MAX) {
        return nullptr;
    }
    const bool structured = StructuredImages();
    const uint64_t pixels = rows * columns;
    // The size must match the writes below exactly. Around the pixels they put 37 bytes in the
    // bare form and 51 in the structured one, which also fits the 64 bytes held back from the
    // pixel limit.
    const size_t size = pixels + (structured ? BankRecordSizes::SampleStructured : BankRecordSizes::SampleBare);
    auto* space = static_cast<uint8_t*>(LMDBUtils::ReserveDataInDB(txn, imagesDbi, id, size));
    if (space == nullptr) {
        return nullptr;
    }
    uint8_t* p = BankLayout::PutI32Field(space, 1, static_cast<uint32_t>(labelId));
    p = BankLayout::PutHeader(p, TType::Struct, 2);
    p = BankLayout::PutI32Field(p, 1, static_cast<uint32_t>(anchor.row));
    p = BankLayout::PutI32Field(p, 2, static_cast<uint32_t>(anchor.column));
    *p++ = 0;
    p = BankLayout::PutHeader(p, TType::Struct, 3);
    // The bytes behind the pixels, the block's tail and the record's end byte, are written right
    // away. The caller has just the pixels left to fill, at the returned address.
    uint8_t* pixelsAt = BankLayout::PutImageBlockHead(p, rows, columns, structured);
    *BankLayout::PutImageBlockTail(pixelsAt + pixels, structured) = 0;
    return pixelsAt;
}

uint64_t BankModifierBase::Added(uint64_t id, int32_t, const RowColumn&, SharedPtr<ImageHandler>) {
    SampleInfo info;
    // The stamp is taken after the record was reserved, so a failed reservation uses up an id but
    // no stamp.
    info.creation = timestamp++;
    if (!infos.emplace(id, std::move(info)).second) {
        RaiseConditionViolation("emplaceIterator.second", JobStorageModule, __LINE__);
    }
    return id;
}

uint64_t BankModifierBase::AddSample(int32_t labelId, const RowColumn& trainAnchor, const ImageHandler& image) {
    if (!image.IsUsable()) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    if (!IsOpen()) {
        return BankLayout::NoSample;
    }
    // The id is spent even if the reservation fails; gaps are harmless here, while a repeated id
    // would trip the check in Added.
    const uint64_t id = nextSampleId++;
    const auto rows = static_cast<uint64_t>(image.GetLines());
    const auto columns = static_cast<uint64_t>(image.GetLineLength());
    uint8_t* pixels = ReserveSample(id, labelId, trainAnchor, rows, columns);
    if (pixels == nullptr) {
        return BankLayout::NoSample;
    }
    // Filled at once: LMDB may move reserved space at the next write.
    if (!image.CopyPixelsTo(pixels, static_cast<int64_t>(columns), false)) {
        // A failed copy does not fail the call: the sample is still added, with all its pixels
        // zero.
        std::memset(pixels, 0, rows * columns);
    }
    return Added(id, labelId, trainAnchor, SharedPtr<ImageHandler>());
}

uint64_t BankModifierBase::AddSample(int32_t labelId, const RowColumn& trainAnchor, uint64_t rows, uint64_t columns,
                                     const PixelFill& fill) {
    if (!IsOpen()) {
        return BankLayout::NoSample;
    }
    const uint64_t id = nextSampleId++;
    uint8_t* pixels = ReserveSample(id, labelId, trainAnchor, rows, columns);
    if (pixels == nullptr) {
        return BankLayout::NoSample;
    }
    // Borrows the reserved space, so fill writes straight into the stored record. It must not
    // write to the database through this transaction or keep the view, because LMDB may move that
    // space.
    SharedPtr<ImageHandler> view =
        BankLayout::ImageOver(pixels, static_cast<int64_t>(rows), static_cast<int64_t>(columns), false);
    if (!view) {
        std::memset(pixels, 0, rows * columns);
    } else if (fill) {
        fill(*view);
    }
    return Added(id, labelId, trainAnchor, SharedPtr<ImageHandler>());
}

bool BankModifierBase::RemoveSample(uint64_t id, BankSample& removed) {
    // The visibility check refuses a sample already removed or dropped, whose record mdb_get could
    // still find.
    if (!IsOpen() || imagesDbi == BankLayout::NoDatabase || !LMDBUtils::IsUsable(txn) || !IsVisible(id, LatestStamp)) {
        return false;
    }
    MDB_val key{sizeof(id), &id};
    MDB_val value;
    const int result = mdb_get(txn, imagesDbi, &key, &value);
    if (result == MDB_NOTFOUND) {
        return false;
    }
    if (result != MDB_SUCCESS) {
        RaiseConditionViolation("operatioResult == MDB_SUCCESS || operatioResult == MDB_NOTFOUND", JobStorageModule,
                                __LINE__);
    }
    BankSample copy;
    // Decoded with copied pixels, so the image handed back does not depend on the record or the
    // transaction. The caller's sample is set only after the whole record was read.
    if (!BankLayout::ReadSampleRecord(value, StructuredImages(), true, copy)) {
        return false;
    }
    removed = copy;
    // Only marked, not erased, so views at earlier stamps still show it: removed at 6, a sample
    // created at 2 is visible at 5. For a stored sample this makes the entry, with creation 0.
    infos[id].deleted = timestamp++;
    return true;
}

uint64_t BankModifierBase::Drop() {
    // One stamp hides all the samples created before it, without touching their records. Samples
    // added afterwards get later stamps and stay visible.
    if (!dropTimestamps.insert(timestamp++).second) {
        RaiseConditionViolation("dropTimestamps.insert(timestamp++).second", JobStorageModule, __LINE__);
    }
    // The number of drops so far, this one included: the first call answers 1.
    return dropTimestamps.size();
}

bool BankModifierBase::WriteKey(const char* key, const BytesBuffer& record, WrittenKey mark) {
    if (!LMDBUtils::IsUsable(txn) || envDbi == BankLayout::NoDatabase || record.Count() < 0) {
        return false;
    }
    const MDB_val value{static_cast<size_t>(record.Count()), record.UnderlyingBuffer()};
    if (!LMDBUtils::WriteDataToDB(txn, envDbi, key, value)) {
        return false;
    }
    // Set only after the write succeeded. NoMark is for records not tracked in written, such as
    // the fixed ones of BankFill::StartTransaction.
    if (mark != NoMark) {
        written[static_cast<size_t>(mark)] = true;
    }
    return true;
}

bool BankModifierBase::SetName(const std::string& value) {
    BytesBuffer out;
    // Clients list the name as text: bytes that are no UTF-8 are not stored.
    if (!VivedOzuzoveDezezazudNs::IsWellFormedUtf8(reinterpret_cast<const uint8_t*>(value.data()), value.size()) ||
        !Records::StringField(out, 1, value) || !out.WriteFieldStop() ||
        !WriteKey(BankLayout::NameKeyText, out, NameKey)) {
        return false;
    }
    // The lock covers just the reset of the held value, not the database write. A refused write
    // returns earlier and leaves that value standing; the other setters keep the same order.
    SafeObjectLock lock(*this);
    name.reset();
    return true;
}

bool BankModifierBase::SetUnclassifiedName(const std::string& value) {
    BytesBuffer out;
    if (!out.WriteBinary(value) || !WriteKey(BankLayout::UnclassifiedKeyText, out, UnclassifiedKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    unclassifiedName.reset();
    return true;
}

bool BankModifierBase::SetUnknownName(const std::string& value) {
    BytesBuffer out;
    if (!out.WriteBinary(value) || !WriteKey(BankLayout::UnknownKeyText, out, UnknownKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    unknownName.reset();
    return true;
}

bool BankModifierBase::SetAssertionDelayInMs(const NullableInt& value) {
    BytesBuffer out;
    // The nullable value goes into a struct of its own in field 1; the field stop then closes the
    // outer record.
    if (!Records::Begin<TType::Struct>(out, 1) || !Records::Write(out, value) || !out.WriteFieldStop() ||
        !WriteKey(BankLayout::AssertionDelayKeyText, out, AssertionDelayKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    assertionDelay.reset();
    return true;
}

bool BankModifierBase::SetInputs(const JobInput* begin, const JobInput* end) {
    BytesBuffer out;
    // The list is stored as one record that replaces the former one whole; begin equal to end
    // stores an empty list.
    if (!Records::Write(out, std::vector<JobInput>(begin, end)) ||
        !WriteKey(BankLayout::InputsKeyText, out, InputsKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    inputs.reset();
    return true;
}

bool BankModifierBase::SetLabels(const JobLabel* begin, const JobLabel* end) {
    BytesBuffer out;
    // The names are not checked against the environment here; an undefined one comes to light in
    // ResolveLabelReference.
    if (!Records::Write(out, std::vector<JobLabel>(begin, end)) ||
        !WriteKey(BankLayout::LabelsKeyText, out, LabelsKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    labels.reset();
    return true;
}

bool BankModifierBase::SetChain(const ModelParameters& model) {
    BytesBuffer out;
    if (!ChainRecord::Write(model, out) || !WriteKey(BankLayout::ChainKeyText, out, ChainKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    chain.Reset();
    return true;
}

BankFill::BankFill(JobStorage& owner, uint64_t id, const SharedPtr<Bank>& view) : BankModifierBase(owner, id, view) {}

BankFill::~BankFill() = default;

int BankFill::StartTransaction(const RowColumn& sensorAnchor, const RowColumn& shape,
                               const BankPhotometry& photometry, int32_t readingDistance) {
    if (!BeginWrite()) {
        return 0;
    }
    BytesBuffer anchorRecord;
    BytesBuffer shapeRecord;
    BytesBuffer photometryRecord;
    BytesBuffer distanceRecord;
    // The order matters, and the first failure stops the rest. The databases are created if
    // missing, then emptied (mdb_drop with 0 keeps the handles), and the fixed records come last
    // because emptying would wipe them.
    const bool done =
        OpenDatabases(MDB_CREATE) == 1 && mdb_drop(txn, envDbi, 0) == MDB_SUCCESS &&
        mdb_drop(txn, imagesDbi, 0) == MDB_SUCCESS && mdb_drop(txn, mapsDbi, 0) == MDB_SUCCESS &&
        LMDBUtils::OpenDatabase(txn, nullptr, 0, mainDbi) && BankLayout::RowColumnRecord(anchorRecord, sensorAnchor) &&
        WriteKey(BankLayout::SensorAnchorKeyText, anchorRecord, NoMark) &&
        BankLayout::RowColumnRecord(shapeRecord, shape) && WriteKey(BankLayout::ShapeKeyText, shapeRecord, NoMark) &&
        Records::I32Field(photometryRecord, 1, photometry.exposureTime) &&
        Records::I32Field(photometryRecord, 2, photometry.gain) &&
        Records::I32Field(photometryRecord, 3, photometry.gainIncreasing) && photometryRecord.WriteFieldStop() &&
        WriteKey(BankLayout::PhotometryKeyText, photometryRecord, NoMark) &&
        Records::I32Field(distanceRecord, 1, readingDistance) && distanceRecord.WriteFieldStop() &&
        WriteKey(BankLayout::ReadingDistanceKeyText, distanceRecord, NoMark);
    if (!done) {
        // The abort also takes back the emptying, so a bank that was stored before keeps its
        // content.
        Abandon();
        return 0;
    }
    return 1;
}

BankUpdate::BankUpdate(JobStorage& owner, uint64_t id, const SharedPtr<Bank>& view)
    : BankModifierBase(owner, id, view) {
    // An update starts from a stored bank, so its keys count as written from the start; in a fill
    // the setters mark them one by one.
    written.fill(true);
}

BankUpdate::~BankUpdate() = default;

int BankUpdate::StartTransaction() {
    if (!BeginWrite()) {
        return 0;
    }
    // Without MDB_CREATE, so an update does not create missing databases.
    const int opened = OpenDatabases(0);
    // The descriptor supplies nextSampleId, from which AddSample numbers the new samples, so an
    // update cannot go on without it.
    if (opened == 1 && LMDBUtils::OpenDatabase(txn, nullptr, 0, mainDbi) && ReadSamplesDescriptor(nextSampleId)) {
        return 1;
    }
    Abandon();
    // Passes on the 2 of OpenDatabases; any other failure, an unreadable descriptor included,
    // answers 0.
    return opened == 2 ? 2 : 0;
}

}  // namespace ORK710_NS
