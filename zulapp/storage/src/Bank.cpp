// Banks: settings by key, samples with their stamps and visibility, the
// stored model, and the flush that writes a modification's net result.
#include "Bank.hpp"

#include <cstring>

#include "ChainRecord.hpp"
#include "Environment.hpp"
#include "JobStorage.hpp"
#include "LMDBUtils.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FieldHeader;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::TType;

namespace {

using BankIterator = LMDBIterator<BankContext, LMDBIteratorSamplePairAccessor>;
using ModifierReadIterator = LMDBIterator<BankModifierContext, LMDBIteratorSamplePairAccessor>;
using ModifierIterator = LMDBIterator<BankModifierPairContext, LMDBIteratorSamplePairModifier>;

constexpr MDB_dbi NoDatabase = static_cast<MDB_dbi>(-1);
constexpr uint64_t NoSample = ~uint64_t{0};

constexpr const char* NameKeyText = "name";
constexpr const char* UnclassifiedKeyText = "Unclassified";
constexpr const char* UnknownKeyText = "Unknown";
constexpr const char* AssertionDelayKeyText = "assertiondelayinms";
constexpr const char* LabelsKeyText = "labels";
constexpr const char* InputsKeyText = "inputs";
constexpr const char* ChainKeyText = "chain";
constexpr const char* SensorAnchorKeyText = "sensoranchor";
constexpr const char* ShapeKeyText = "shape";
constexpr const char* PhotometryKeyText = "photometry";
constexpr const char* ReadingDistanceKeyText = "readingdistance";
constexpr const char* SamplesDescriptorKeyText = "samplesdescriptor";

uint64_t SampleId(const MDB_val& key) {
    uint64_t id = 0;
    if (key.mv_size == sizeof(id)) {
        std::memcpy(&id, key.mv_data, sizeof(id));
    }
    return id;
}

// A view over a stored value, read in place.
BytesBuffer ViewOf(const MDB_val& value) {
    return BytesBuffer(static_cast<uint8_t*>(value.mv_data), static_cast<int32_t>(value.mv_size), 2, true);
}

// ---- raw writers for reserved space (the record encoding, big-endian) ----

uint8_t* PutI32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
    return p + 4;
}

uint8_t* PutHeader(uint8_t* p, TType type, int16_t id) {
    p[0] = static_cast<uint8_t>(type);
    p[1] = static_cast<uint8_t>(static_cast<uint16_t>(id) >> 8);
    p[2] = static_cast<uint8_t>(id);
    return p + 3;
}

uint8_t* PutI32Field(uint8_t* p, int16_t id, uint32_t value) { return PutI32(PutHeader(p, TType::I32, id), value); }

size_t ImageBlockSize(uint64_t pixels, bool structured) {
    return pixels + (structured ? BankRecordSizes::MapStructured : BankRecordSizes::MapBare);
}

// Writes the image block's header; the pixels come next. After them the
// structured form needs its end byte (TailOfImageBlock).
uint8_t* PutImageBlockHead(uint8_t* p, uint64_t rows, uint64_t columns, bool structured) {
    const uint32_t pixels = static_cast<uint32_t>(rows * columns);
    if (!structured) {
        return PutI32(PutI32(p, pixels + 4), static_cast<uint32_t>(rows));
    }
    p = PutI32Field(p, 1, static_cast<uint32_t>(columns));
    p = PutI32Field(p, 2, static_cast<uint32_t>(rows));
    return PutI32(PutHeader(p, TType::String, 3), pixels);
}

uint8_t* PutImageBlockTail(uint8_t* p, bool structured) {
    if (structured) {
        *p++ = 0;
    }
    return p;
}

// The image over pixels (borrowed) or a copy of them.
SharedPtr<ImageHandler> ImageOver(uint8_t* pixels, int64_t rows, int64_t columns, bool copy) {
    ImageGeometry geometry;
    geometry.lineLength = columns;
    geometry.lines = rows;
    if (!copy) {
        SharedPtr<ImageHandler> view = MakeShared<ImageHandler>(geometry, pixels, 2);
        return view && view->IsUsable() ? view : SharedPtr<ImageHandler>();
    }
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
    if (!image || !image->IsUsable()) {
        return SharedPtr<ImageHandler>();
    }
    std::memcpy(image->UnderlyingBuffer(), pixels, static_cast<size_t>(rows * columns));
    return image;
}

// Reads an image block at position; the pixels must lie inside the value.
bool ReadImageBlock(const BytesBuffer& in, uint64_t& position, bool structured, bool copy,
                    SharedPtr<ImageHandler>& image) {
    int32_t rows = 0;
    int32_t columns = 0;
    if (!structured) {
        int32_t length = 0;
        if (!in.ReadI32(position, length) || !in.ReadI32(position, rows) || rows <= 0 || length <= 4) {
            return false;
        }
        columns = (length - 4) / rows;
        if (static_cast<int64_t>(columns) * rows != length - 4) {
            return false;
        }
    } else {
        bool pixelsRead = false;
        for (;;) {
            FieldHeader header;
            if (!in.ReadFieldBegin(position, header)) {
                return false;
            }
            if (header.type == 0) {
                return pixelsRead;
            }
            if (header.id == 1 && !pixelsRead) {
                if (!in.ReadI32(position, columns)) {
                    return false;
                }
            } else if (header.id == 2 && !pixelsRead) {
                if (!in.ReadI32(position, rows)) {
                    return false;
                }
            } else if (header.id == 3 && !pixelsRead) {
                int32_t count = 0;
                if (rows <= 0 || columns <= 0 || !in.ReadI32(position, count) ||
                    static_cast<int64_t>(count) != static_cast<int64_t>(rows) * columns) {
                    return false;
                }
                if (position + static_cast<uint64_t>(count) > static_cast<uint64_t>(in.Count())) {
                    return false;
                }
                image = ImageOver(in.UnderlyingBuffer() + position, rows, columns, copy);
                position += static_cast<uint64_t>(count);
                pixelsRead = static_cast<bool>(image);
                if (!pixelsRead) {
                    return false;
                }
            } else if (!in.Skip(position, header.type)) {
                return false;
            }
        }
    }
    const uint64_t pixels = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns);
    if (position + pixels > static_cast<uint64_t>(in.Count())) {
        return false;
    }
    image = ImageOver(in.UnderlyingBuffer() + position, rows, columns, copy);
    position += pixels;
    return static_cast<bool>(image);
}

// Decodes a sample record: fields 1 to 3, other ids skipped.
bool ReadSampleRecord(const MDB_val& value, bool structured, bool copy, BankSample& sample) {
    const BytesBuffer in = ViewOf(value);
    uint64_t position = 0;
    bool label = false;
    bool anchor = false;
    bool image = false;
    const bool walked = Records::Fields(in, position, [&](const FieldHeader& h) {
        switch (h.id) {
            case 1:
                label = in.ReadI32(position, sample.labelId);
                return label ? 1 : -1;
            case 2: {
                int32_t first = 0;
                int32_t second = 0;
                anchor = Records::Fields(in, position, [&](const FieldHeader& f) {
                    if (f.id == 1) {
                        return in.ReadI32(position, first) ? 1 : -1;
                    }
                    if (f.id == 2) {
                        return in.ReadI32(position, second) ? 1 : -1;
                    }
                    return 0;
                });
                sample.trainAnchor = RowColumn{static_cast<uint32_t>(first), static_cast<uint32_t>(second)};
                return anchor ? 1 : -1;
            }
            case 3:
                image = ReadImageBlock(in, position, structured, copy, sample.image);
                return image ? 1 : -1;
            default:
                return 0;
        }
    });
    return walked && label && anchor && image;
}

bool RowColumnRecord(BytesBuffer& out, const RowColumn& value) {
    return Records::I32Field(out, 1, static_cast<int32_t>(value.row)) &&
           Records::I32Field(out, 2, static_cast<int32_t>(value.column)) && out.WriteFieldStop();
}

bool ReadRowColumn(const BytesBuffer& in, RowColumn& value) {
    uint64_t position = 0;
    int32_t first = 0;
    int32_t second = 0;
    const bool read = Records::Fields(in, position, [&](const FieldHeader& h) {
        if (h.id == 1) {
            return in.ReadI32(position, first) ? 1 : -1;
        }
        if (h.id == 2) {
            return in.ReadI32(position, second) ? 1 : -1;
        }
        return 0;
    });
    value = RowColumn{static_cast<uint32_t>(first), static_cast<uint32_t>(second)};
    return read;
}

}  // namespace

// ---------------------------------------------------------------- pairs

LMDBIteratorSamplePairAccessor::LMDBIteratorSamplePairAccessor(BankAccessorBase& owner, uint64_t sampleId,
                                                               bool copyImages)
    : parent(&owner), id(sampleId), copies(copyImages) {}

bool LMDBIteratorSamplePairAccessor::GetSample(BankSample& out) {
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
    uint8_t* first = PutImageBlockHead(space, shape.row, shape.column, structured);
    SharedPtr<ImageHandler> view = ImageOver(first, static_cast<int64_t>(shape.row),
                                             static_cast<int64_t>(shape.column), false);
    if (!view) {
        std::memset(first, 0, pixels);
    } else if (fill) {
        fill(*view);
    }
    PutImageBlockTail(first + pixels, structured);
    // Read back from the store when asked: later writes may move these bytes.
    sceneMap.reset();
    return static_cast<bool>(view);
}

SamplePair::SamplePair(BankAccessorBase& owner, uint64_t sampleId, bool copyImages)
    : LMDBIteratorSamplePairModifier(owner, sampleId, copyImages) {
    owner.Register(*this);
}

SamplePair::~SamplePair() { Detach(); }

void SamplePair::Detach() {
    if (parent != nullptr) {
        parent->Unregister(*this);
    }
    OnTransactionEnd();
}

void SamplePair::OnTransactionEnd() {
    parent = nullptr;
    // Views into the map are not handed out past their transaction.
    if (!copies) {
        sample.reset();
        sceneMap.reset();
    }
}

// ---------------------------------------------------------------- common

BankAccessorBase::BankAccessorBase(JobStorage& owner, uint64_t id)
    : storage(&owner),
      envName(DatabaseName(id, ".ENV")),
      imagesName(DatabaseName(id, ".IMAGES")),
      mapsName(DatabaseName(id, ".MAPS")),
      bankId(id) {}

std::string BankAccessorBase::DatabaseName(uint64_t id, const char* suffix) { return std::to_string(id) + suffix; }

bool BankAccessorBase::StructuredImages() const { return storage->StoredJobsVersion().flags.flag3; }

uint64_t BankAccessorBase::SamplesCount() {
    if (imagesDbi == NoDatabase || !LMDBUtils::IsUsable(txn)) {
        return NoSample;
    }
    MDB_stat stat;
    if (mdb_stat(txn, imagesDbi, &stat) != MDB_SUCCESS) {
        RaiseConditionViolation("mdb_stat(txn, imagesDbi, &stat) == MDB_SUCCESS", JobStorageModule, __LINE__);
    }
    return stat.ms_entries;
}

void BankAccessorBase::ResetHandles() {
    envDbi = NoDatabase;
    imagesDbi = NoDatabase;
    mapsDbi = NoDatabase;
}

int BankAccessorBase::OpenDatabases(unsigned int flags) {
    int result = MDB_SUCCESS;
    if (!LMDBUtils::OpenDatabase(txn, envName.c_str(), flags & MDB_CREATE, envDbi, &result)) {
        ResetHandles();
        return result == MDB_NOTFOUND ? 2 : 0;
    }
    for (auto [dbName, dbi] : {std::pair{&imagesName, &imagesDbi}, std::pair{&mapsName, &mapsDbi}}) {
        if (!LMDBUtils::OpenDatabase(txn, dbName->c_str(), flags | MDB_INTEGERKEY, *dbi, &result) &&
            result != MDB_NOTFOUND) {
            ResetHandles();
            return 0;
        }
    }
    return 1;
}

bool BankAccessorBase::ReadSamplesDescriptor(uint64_t& next) {
    MDB_val value;
    if (!LMDBUtils::ReadDataFromDB(txn, envDbi, SamplesDescriptorKeyText, value)) {
        return false;
    }
    const BytesBuffer in = ViewOf(value);
    uint64_t position = 0;
    int32_t counter = 0;
    const bool read = Records::Fields(in, position, [&](const FieldHeader& h) {
        return h.id == 1 ? (in.ReadI32(position, counter) ? 1 : -1) : 0;
    });
    next = static_cast<uint64_t>(static_cast<int64_t>(counter));
    return read;
}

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

namespace {

// The common shape of the getters: under the object lock, the cache, else
// the stored record decoded into it, else the key's default (absentValue
// answers false for keys without one).
template <class T, class Decode, class Absent>
bool CachedKey(SafeObject& object, MDB_txn* txn, MDB_dbi dbi, const char* key, std::optional<T>& cache, T& out,
               Decode decode, Absent absent) {
    SafeObjectLock lock(object);
    if (!cache) {
        MDB_val value;
        if (LMDBUtils::IsUsable(txn) && LMDBUtils::ReadDataFromDB(txn, dbi, key, value)) {
            const BytesBuffer in = ViewOf(value);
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
            cache = std::move(fallback);
        }
    }
    out = *cache;
    return true;
}

bool ReadNameRecord(const BytesBuffer& in, std::string& text) {
    uint64_t position = 0;
    return Records::Fields(in, position, [&](const FieldHeader& h) {
        return h.id == 1 ? (in.ReadBinary(position, text) ? 1 : -1) : 0;
    });
}

bool ReadBareString(const BytesBuffer& in, std::string& text) {
    uint64_t position = 0;
    return in.ReadBinary(position, text);
}

}  // namespace

bool BankAccessorBase::GetName(std::string& out) {
    return CachedKey(*this, txn, envDbi, NameKeyText, name, out, ReadNameRecord,
                     [](std::string&) { return false; });
}

bool BankAccessorBase::GetUnclassifiedName(std::string& out) {
    const std::string& fallback = storage->DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions.unclassifiedName;
    return CachedKey(*this, txn, envDbi, UnclassifiedKeyText, unclassifiedName, out, ReadBareString,
                     [&](std::string& text) {
                         text = fallback;
                         return true;
                     });
}

bool BankAccessorBase::GetUnknownName(std::string& out) {
    const std::string& fallback = storage->DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions.unknownName;
    return CachedKey(*this, txn, envDbi, UnknownKeyText, unknownName, out, ReadBareString, [&](std::string& text) {
        text = fallback;
        return true;
    });
}

bool BankAccessorBase::GetAssertionDelayInMs(NullableInt& out) {
    const NullableInt& fallback = storage->DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions.assertionDelay;
    return CachedKey(
        *this, txn, envDbi, AssertionDelayKeyText, assertionDelay, out,
        [](const BytesBuffer& in, NullableInt& value) {
            uint64_t position = 0;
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

bool BankAccessorBase::GetLabels(const JobLabel*& begin, const JobLabel*& end) {
    const auto& fallback = storage->DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions.labels;
    SafeObjectLock lock(*this);
    std::vector<JobLabel> unused;
    if (!labels) {
        lock.Unlock();
        if (!CachedKey(
                *this, txn, envDbi, LabelsKeyText, labels, unused,
                [&](const BytesBuffer& in, std::vector<JobLabel>& list) {
                    uint64_t position = 0;
                    return Records::Read(in, position, list, &fallback);
                },
                [&](std::vector<JobLabel>& list) {
                    list = fallback;
                    return true;
                })) {
            return false;
        }
        lock.Relock();
    }
    begin = labels->data();
    end = labels->data() + labels->size();
    return true;
}

bool BankAccessorBase::GetInputs(const JobInput*& begin, const JobInput*& end) {
    const auto& fallback = storage->DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions.inputs;
    SafeObjectLock lock(*this);
    std::vector<JobInput> unused;
    if (!inputs) {
        lock.Unlock();
        if (!CachedKey(
                *this, txn, envDbi, InputsKeyText, inputs, unused,
                [&](const BytesBuffer& in, std::vector<JobInput>& list) {
                    uint64_t position = 0;
                    return Records::Read(in, position, list, &fallback);
                },
                [&](std::vector<JobInput>& list) {
                    list = fallback;
                    return true;
                })) {
            return false;
        }
        lock.Relock();
    }
    begin = inputs->data();
    end = inputs->data() + inputs->size();
    return true;
}

bool BankAccessorBase::GetChain(SharedPtr<ModelParameters>& model) {
    SafeObjectLock lock(*this);
    if (!chain) {
        MDB_val value;
        if (!LMDBUtils::IsUsable(txn) || !LMDBUtils::ReadDataFromDB(txn, envDbi, ChainKeyText, value)) {
            return false;
        }
        std::string error;
        chain = ChainRecord::Read(ViewOf(value), ReservedArea::TrainParams(), error);
        if (!chain) {
            LogPrint("Storage: bank %llu has a trained model that cannot be read: %s",
                     static_cast<unsigned long long>(bankId), error.c_str());
            return false;
        }
    }
    model = chain;
    return true;
}

bool BankAccessorBase::GetSensorAnchor(RowColumn& out) {
    return CachedKey(*this, txn, envDbi, SensorAnchorKeyText, sensorAnchor, out, ReadRowColumn,
                     [](RowColumn&) { return false; });
}

bool BankAccessorBase::GetShape(RowColumn& out) {
    return CachedKey(*this, txn, envDbi, ShapeKeyText, shape, out, ReadRowColumn, [](RowColumn& value) {
        value = RowColumn{ReservedArea::FovRow(), ReservedArea::FovCol()};
        return true;
    });
}

bool BankAccessorBase::GetPhotometry(BankPhotometry& out) {
    return CachedKey(
        *this, txn, envDbi, PhotometryKeyText, photometry, out,
        [](const BytesBuffer& in, BankPhotometry& value) {
            uint64_t position = 0;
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
    return CachedKey(
        *this, txn, envDbi, ReadingDistanceKeyText, readingDistance, out,
        [](const BytesBuffer& in, int32_t& value) {
            uint64_t position = 0;
            return Records::Fields(in, position, [&](const FieldHeader& h) {
                return h.id == 1 ? (in.ReadI32(position, value) ? 1 : -1) : 0;
            });
        },
        [](int32_t&) { return false; });
}

// ---------------------------------------------------------------- Bank

MDB_dbi BankContext::Database(Bank& owner) { return owner.ImagesDatabase(); }

LMDBIteratorSamplePairAccessor& BankContext::Dereference(Bank& owner, const MDB_val& key, uint64_t) {
    return owner.PairOf(SampleId(key));
}

Bank::Bank(JobStorage& owner, uint64_t id) : BankAccessorBase(owner, id), cacheMutex("Mutex") {}

Bank::~Bank() { Close(); }

int Bank::StartTransaction() {
    MDB_env* env = storage->JobsEnvironment();
    if (env == nullptr || mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != MDB_SUCCESS) {
        txn = nullptr;
        ResetHandles();
        return 0;
    }
    const int opened = OpenDatabases(0);
    uint64_t next = 0;
    if (opened == 1 && ReadSamplesDescriptor(next)) {
        return 1;
    }
    AbortTransaction();
    return opened == 2 ? 2 : 0;
}

void Bank::EndTransaction() {
    // Drain takes the object lock itself; callers hold it only after.
    Drain();
    AbortTransaction();
}

void Bank::AbortTransaction() {
    (void)cacheMutex.WaitOne();
    pairs.clear();
    (void)cacheMutex.ReleaseMutex();
    if (txn != nullptr) {
        mdb_txn_abort(txn);
        txn = nullptr;
    }
    ResetHandles();
}

void Bank::Close() {
    Drain();
    SafeObjectLock lock(*this);
    AbortTransaction();
    DropCaches(false);
}

bool Bank::Refresh() {
    Drain();
    SafeObjectLock lock(*this);
    if (txn == nullptr) {
        return false;
    }
    DropCaches(true);
    AbortTransaction();
    return StartTransaction() == 1;
}

LMDBIteratorSamplePairModifier& Bank::PairOf(uint64_t id) {
    (void)cacheMutex.WaitOne();
    auto& slot = pairs[id];
    if (!slot) {
        slot = std::make_unique<SamplePair>(*this, id, false);
    }
    SamplePair& pair = *slot;
    (void)cacheMutex.ReleaseMutex();
    return pair;
}

SampleIterator Bank::FindSample(uint64_t id) {
    const MDB_val key{sizeof(id), &id};
    return BankIterator::Create(*this, LatestStamp, &key, false);
}
SampleIterator Bank::BeginSamples() { return BankIterator::Create(*this, LatestStamp, nullptr, false); }
SampleIterator Bank::EndSamples() { return BankIterator::Create(*this, LatestStamp, nullptr, true); }

// ---------------------------------------------------------------- modifications

MDB_dbi BankModifierContext::Database(BankModifierBase& owner) { return owner.ImagesDatabase(); }

bool BankModifierContext::IsHidden(BankModifierBase& owner, const MDB_val& key, uint64_t stamp) {
    return !owner.IsVisible(SampleId(key), stamp);
}

LMDBIteratorSamplePairAccessor& BankModifierContext::Dereference(BankModifierBase& owner, const MDB_val& key,
                                                                 uint64_t) {
    return owner.PairOf(SampleId(key));
}

LMDBIteratorSamplePairModifier& BankModifierPairContext::Dereference(BankModifierBase& owner, const MDB_val& key,
                                                                     uint64_t) {
    return owner.PairOf(SampleId(key));
}

BankModifierBase::BankModifierBase(JobStorage& owner, uint64_t id, const SharedPtr<Bank>& view)
    : BankAccessorBase(owner, id), base(view) {}

BankModifierBase::~BankModifierBase() { Abandon(); }

bool BankModifierBase::BeginWrite() {
    MDB_env* env = storage->JobsEnvironment();
    if (env == nullptr) {
        return false;
    }
    const int begun = storage->Writer().Begin(env, &txn);
    if (begun != MDB_SUCCESS) {
        txn = nullptr;
        if (begun == EBUSY) {
            LogPrint("Storage: bank %llu not opened for writing: another bank modification is open",
                     static_cast<unsigned long long>(bankId));
        }
        return false;
    }
    return true;
}

void BankModifierBase::Abandon() {
    Drain();
    infos.clear();
    if (txn != nullptr) {
        storage->Writer().Abort(txn);
        txn = nullptr;
    }
    ResetHandles();
    mainDbi = NoDatabase;
}

bool BankModifierBase::IsVisible(uint64_t id, uint64_t stamp) const {
    uint64_t creation = 0;
    std::optional<uint64_t> deleted;
    const auto it = infos.find(id);
    if (it != infos.end()) {
        creation = it->second.creation;
        deleted = it->second.deleted;
    }
    if (!deleted) {
        deleted = DropAfter(creation);
    }
    return creation <= stamp && (!deleted || stamp < *deleted);
}

std::optional<uint64_t> BankModifierBase::DropAfter(uint64_t creation) const {
    const auto it = dropTimestamps.upper_bound(creation);
    return it != dropTimestamps.end() ? std::optional<uint64_t>(*it) : std::nullopt;
}

LMDBIteratorSamplePairModifier& BankModifierBase::PairOf(uint64_t id) {
    SampleInfo& info = infos[id];  // a stored sample: creation 0
    if (!info.pair) {
        info.pair = std::make_unique<SamplePair>(*this, id, true);
    }
    return *info.pair;
}

SampleIterator BankModifierBase::FindSample(uint64_t id, uint64_t stamp) {
    const MDB_val key{sizeof(id), &id};
    return ModifierReadIterator::Create(*this, stamp, &key, false);
}
SampleIterator BankModifierBase::BeginSamples(uint64_t stamp) {
    return ModifierReadIterator::Create(*this, stamp, nullptr, false);
}
SampleIterator BankModifierBase::EndSamples(uint64_t stamp) {
    return ModifierReadIterator::Create(*this, stamp, nullptr, true);
}
SampleModifierIterator BankModifierBase::FindSampleModifier(uint64_t id, uint64_t stamp) {
    const MDB_val key{sizeof(id), &id};
    return ModifierIterator::Create(*this, stamp, &key, false);
}
SampleModifierIterator BankModifierBase::BeginSamplesModifier(uint64_t stamp) {
    return ModifierIterator::Create(*this, stamp, nullptr, false);
}
SampleModifierIterator BankModifierBase::EndSamplesModifier(uint64_t stamp) {
    return ModifierIterator::Create(*this, stamp, nullptr, true);
}

uint8_t* BankModifierBase::ReserveSample(uint64_t id, int32_t labelId, const RowColumn& anchor, uint64_t rows,
                                         uint64_t columns) {
    if (!LMDBUtils::IsUsable(txn) || imagesDbi == NoDatabase || rows == 0 || columns == 0 ||
        rows * columns > INT32_MAX - 64 || rows > INT32_MAX || columns > INT32_MAX) {
        return nullptr;
    }
    const bool structured = StructuredImages();
    const uint64_t pixels = rows * columns;
    const size_t size = pixels + (structured ? BankRecordSizes::SampleStructured : BankRecordSizes::SampleBare);
    auto* space = static_cast<uint8_t*>(LMDBUtils::ReserveDataInDB(txn, imagesDbi, id, size));
    if (space == nullptr) {
        return nullptr;
    }
    uint8_t* p = PutI32Field(space, 1, static_cast<uint32_t>(labelId));
    p = PutHeader(p, TType::Struct, 2);
    p = PutI32Field(p, 1, static_cast<uint32_t>(anchor.row));
    p = PutI32Field(p, 2, static_cast<uint32_t>(anchor.column));
    *p++ = 0;
    p = PutHeader(p, TType::Struct, 3);
    uint8_t* pixelsAt = PutImageBlockHead(p, rows, columns, structured);
    *PutImageBlockTail(pixelsAt + pixels, structured) = 0;
    return pixelsAt;
}

uint64_t BankModifierBase::Added(uint64_t id, int32_t, const RowColumn&, SharedPtr<ImageHandler>) {
    SampleInfo info;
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
        return NoSample;
    }
    const uint64_t id = nextSampleId++;
    const auto rows = static_cast<uint64_t>(image.GetLines());
    const auto columns = static_cast<uint64_t>(image.GetLineLength());
    uint8_t* pixels = ReserveSample(id, labelId, trainAnchor, rows, columns);
    if (pixels == nullptr) {
        return NoSample;
    }
    // Filled at once: LMDB may move reserved space at the next write.
    if (!image.CopyPixelsTo(pixels, static_cast<int64_t>(columns), false)) {
        std::memset(pixels, 0, rows * columns);
    }
    return Added(id, labelId, trainAnchor, SharedPtr<ImageHandler>());
}

uint64_t BankModifierBase::AddSample(int32_t labelId, const RowColumn& trainAnchor, uint64_t rows, uint64_t columns,
                                     const PixelFill& fill) {
    if (!IsOpen()) {
        return NoSample;
    }
    const uint64_t id = nextSampleId++;
    uint8_t* pixels = ReserveSample(id, labelId, trainAnchor, rows, columns);
    if (pixels == nullptr) {
        return NoSample;
    }
    SharedPtr<ImageHandler> view = ImageOver(pixels, static_cast<int64_t>(rows), static_cast<int64_t>(columns), false);
    if (!view) {
        std::memset(pixels, 0, rows * columns);
    } else if (fill) {
        fill(*view);
    }
    return Added(id, labelId, trainAnchor, SharedPtr<ImageHandler>());
}

bool BankModifierBase::RemoveSample(uint64_t id, BankSample& removed) {
    if (!IsOpen() || imagesDbi == NoDatabase || !LMDBUtils::IsUsable(txn) || !IsVisible(id, LatestStamp)) {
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
    if (!ReadSampleRecord(value, StructuredImages(), true, copy)) {
        return false;
    }
    removed = copy;
    infos[id].deleted = timestamp++;
    return true;
}

uint64_t BankModifierBase::Drop() {
    if (!dropTimestamps.insert(timestamp++).second) {
        RaiseConditionViolation("dropTimestamps.insert(timestamp++).second", JobStorageModule, __LINE__);
    }
    return dropTimestamps.size();
}

bool BankModifierBase::WriteKey(const char* key, const BytesBuffer& record, WrittenKey mark) {
    if (!LMDBUtils::IsUsable(txn) || envDbi == NoDatabase || record.Count() < 0) {
        return false;
    }
    const MDB_val value{static_cast<size_t>(record.Count()), record.UnderlyingBuffer()};
    if (!LMDBUtils::WriteDataToDB(txn, envDbi, key, value)) {
        return false;
    }
    if (mark != NoMark) {
        written[static_cast<size_t>(mark)] = true;
    }
    return true;
}

bool BankModifierBase::SetName(const std::string& value) {
    BytesBuffer out;
    if (!Records::StringField(out, 1, value) || !out.WriteFieldStop() || !WriteKey(NameKeyText, out, NameKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    name.reset();
    return true;
}

bool BankModifierBase::SetUnclassifiedName(const std::string& value) {
    BytesBuffer out;
    if (!out.WriteBinary(value) || !WriteKey(UnclassifiedKeyText, out, UnclassifiedKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    unclassifiedName.reset();
    return true;
}

bool BankModifierBase::SetUnknownName(const std::string& value) {
    BytesBuffer out;
    if (!out.WriteBinary(value) || !WriteKey(UnknownKeyText, out, UnknownKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    unknownName.reset();
    return true;
}

bool BankModifierBase::SetAssertionDelayInMs(const NullableInt& value) {
    BytesBuffer out;
    if (!Records::Begin<TType::Struct>(out, 1) || !Records::Write(out, value) || !out.WriteFieldStop() ||
        !WriteKey(AssertionDelayKeyText, out, AssertionDelayKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    assertionDelay.reset();
    return true;
}

bool BankModifierBase::SetInputs(const JobInput* begin, const JobInput* end) {
    BytesBuffer out;
    if (!Records::Write(out, std::vector<JobInput>(begin, end)) || !WriteKey(InputsKeyText, out, InputsKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    inputs.reset();
    return true;
}

bool BankModifierBase::SetLabels(const JobLabel* begin, const JobLabel* end) {
    BytesBuffer out;
    if (!Records::Write(out, std::vector<JobLabel>(begin, end)) || !WriteKey(LabelsKeyText, out, LabelsKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    labels.reset();
    return true;
}

bool BankModifierBase::SetChain(const ModelParameters& model) {
    BytesBuffer out;
    if (!ChainRecord::Write(model, out) || !WriteKey(ChainKeyText, out, ChainKey)) {
        return false;
    }
    SafeObjectLock lock(*this);
    chain.Reset();
    return true;
}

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
    if (mapsDbi == NoDatabase) {
        return true;
    }
    result = mdb_del(txn, mapsDbi, &key, nullptr);
    return result == MDB_SUCCESS || result == MDB_NOTFOUND;
}

bool BankModifierBase::ApplySampleChanges() {
    if (imagesDbi == NoDatabase) {
        return infos.empty() && dropTimestamps.empty();
    }
    if (dropTimestamps.empty()) {
        for (const auto& [id, info] : infos) {
            if (info.deleted && !DeleteSample(id)) {
                return false;
            }
        }
        return true;
    }
    const uint64_t lastDrop = *dropTimestamps.rbegin();
    bool createdAfterDrop = false;
    for (const auto& [id, info] : infos) {
        createdAfterDrop = createdAfterDrop || info.creation > lastDrop;
    }
    if (!createdAfterDrop) {
        return mdb_drop(txn, imagesDbi, 0) == MDB_SUCCESS &&
               (mapsDbi == NoDatabase || mdb_drop(txn, mapsDbi, 0) == MDB_SUCCESS);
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
        const uint64_t id = SampleId(key);
        if (!IsVisible(id, LatestStamp)) {
            gone.push_back(id);
        }
        result = mdb_cursor_get(cursor, &key, nullptr, MDB_NEXT);
    }
    mdb_cursor_close(cursor);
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

bool BankModifierBase::Flush() {
    if (txn == nullptr || envDbi == NoDatabase) {
        return false;
    }
    for (const bool mark : written) {
        if (!mark) {
            return false;
        }
    }
    // From here on the transaction ends whatever happens; pairs and
    // iterators holding its cursors are cut loose first.
    Drain();
    bool done = ApplySampleChanges();
    infos.clear();
    dropTimestamps.clear();
    if (done) {
        BytesBuffer descriptor;
        done = Records::I32Field(descriptor, 1, static_cast<int32_t>(static_cast<uint32_t>(nextSampleId))) &&
               descriptor.WriteFieldStop() && WriteKey(SamplesDescriptorKeyText, descriptor, NoMark);
    }
    if (done) {
        SoftwareVersionRecord& record = storage->StoredJobsVersionRecord();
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
        txn = nullptr;
    }
    Abandon();
    return done;
}

bool BankModifierBase::Delete() {
    if (!LMDBUtils::IsUsable(txn) || envDbi == NoDatabase || imagesDbi == NoDatabase || mapsDbi == NoDatabase) {
        Abandon();
        return false;
    }
    Drain();
    infos.clear();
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
    const bool done =
        OpenDatabases(MDB_CREATE) == 1 && mdb_drop(txn, envDbi, 0) == MDB_SUCCESS &&
        mdb_drop(txn, imagesDbi, 0) == MDB_SUCCESS && mdb_drop(txn, mapsDbi, 0) == MDB_SUCCESS &&
        LMDBUtils::OpenDatabase(txn, nullptr, 0, mainDbi) && RowColumnRecord(anchorRecord, sensorAnchor) &&
        WriteKey(SensorAnchorKeyText, anchorRecord, NoMark) &&
        RowColumnRecord(shapeRecord, shape) && WriteKey(ShapeKeyText, shapeRecord, NoMark) &&
        Records::I32Field(photometryRecord, 1, photometry.exposureTime) &&
        Records::I32Field(photometryRecord, 2, photometry.gain) &&
        Records::I32Field(photometryRecord, 3, photometry.gainIncreasing) && photometryRecord.WriteFieldStop() &&
        WriteKey(PhotometryKeyText, photometryRecord, NoMark) &&
        Records::I32Field(distanceRecord, 1, readingDistance) && distanceRecord.WriteFieldStop() &&
        WriteKey(ReadingDistanceKeyText, distanceRecord, NoMark);
    if (!done) {
        Abandon();
        return 0;
    }
    return 1;
}

BankUpdate::BankUpdate(JobStorage& owner, uint64_t id, const SharedPtr<Bank>& view)
    : BankModifierBase(owner, id, view) {
    written.fill(true);
}

BankUpdate::~BankUpdate() = default;

int BankUpdate::StartTransaction() {
    if (!BeginWrite()) {
        return 0;
    }
    const int opened = OpenDatabases(0);
    if (opened == 1 && LMDBUtils::OpenDatabase(txn, nullptr, 0, mainDbi) && ReadSamplesDescriptor(nextSampleId)) {
        return 1;
    }
    Abandon();
    return opened == 2 ? 2 : 0;
}

// ---------------------------------------------------------------- references

bool FindLabelByName(const std::string& name, EnvironmentAccessorBase& environment, SharedPtr<Label>& label) {
    EnvironmentAccessorBase::Range<SharedPtr<Label>> begin;
    EnvironmentAccessorBase::Range<SharedPtr<Label>> end;
    if (!environment.GetLabels(begin, end)) {
        return false;
    }
    for (auto it = begin; it != end; ++it) {
        if (*it && (*it)->name == name) {
            label = *it;
            return true;
        }
    }
    return false;
}

bool ResolveLabelReference(BankAccessorBase& bank, EnvironmentAccessorBase& environment,
                           std::vector<ResolvedLabel>& resolved) {
    const JobLabel* begin = nullptr;
    const JobLabel* end = nullptr;
    if (!bank.GetLabels(begin, end)) {
        return false;
    }
    std::vector<ResolvedLabel> result;
    for (const JobLabel* it = begin; it != end; ++it) {
        ResolvedLabel pair;
        if (!FindLabelByName(it->name, environment, pair.label)) {
            LogPrint("Storage: bank %llu names label \"%s\", which the environment does not define",
                     static_cast<unsigned long long>(bank.BankId()), it->name.c_str());
            return false;
        }
        pair.openness = it->openness;
        result.push_back(pair);
    }
    resolved = std::move(result);
    return true;
}

bool ResolveInputReference(const JobInput& jobInput, EnvironmentAccessorBase& environment, InputInstance& resolved) {
    EnvironmentAccessorBase::Range<InputInstance> begin;
    EnvironmentAccessorBase::Range<InputInstance> end;
    if (!environment.GetInputs(begin, end)) {
        return false;
    }
    for (auto it = begin; it != end; ++it) {
        if (jobInput.name == FunctionName(it->function)) {
            resolved = *it;
            resolved.delay = jobInput.delay.value_or(it->delay);
            resolved.activeState = jobInput.activeState.value_or(it->activeState);
            resolved.electricalSetup = jobInput.electricalSetup.value_or(it->electricalSetup);
            resolved.debouncingTime = jobInput.debouncingTime.value_or(it->debouncingTime);
            return true;
        }
    }
    return false;
}

}  // namespace ORK710_NS
