// Environment views and the environment modification.
#include "Environment.hpp"

#include "JobStorage.hpp"
#include "LMDBUtils.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FieldHeader;
using VivedOzuzoveDezezazudNs::ListHeader;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::TType;

namespace environment {
namespace {

// Serves environment settings from the LMDB database "ENV" and lets a write transaction change
// them. A getter locks the object, looks in an optional cache and, on a miss, decodes the stored
// structure or takes the default. A setter encodes its value, writes it into the open transaction,
// marks it and drops the cache, so the next getter decodes the new bytes. Labels are decoded
// against outputs and LEDs, which are therefore read first. Flush requires certain marks, reads
// the result back and commits it with a version record. NoDatabase stands for a handle that is not
// open.
constexpr MDB_dbi NoDatabase = static_cast<MDB_dbi>(-1);

// A stored list's decoding: taken, naming what the defaults do not know
// (the defaults' list is used with a warning), or undecodable (refused).
enum class ListResult { Taken, Unknown, Corrupt };

// A read-only view of a stored value (valid while the transaction lasts).
struct StoredValue {
    // LMDB owns the bytes and they normally lie in a read-only memory map, so the buffer may only
    // be read from. The size is narrowed to a signed 32-bit count.
    explicit StoredValue(const MDB_val& value)
        : buffer(static_cast<uint8_t*>(value.mv_data), static_cast<int32_t>(value.mv_size), 2, true) {}
    BytesBuffer buffer;
};

// Walks the value structure; field 1 is handed to read, other fields skipped.
template <class Read>
bool FieldOne(const BytesBuffer& in, Read read) {
    // Carries the read offset through the whole walk. Every reader and Skip must advance it past
    // what it consumed, because the next field header is expected exactly there.
    uint64_t position = 0;
    for (;;) {
        FieldHeader header;
        if (!in.ReadFieldBegin(position, header)) {
            return false;
        }
        // Type 0 is the stop marker. Reaching it is success even if field 1 never came: read is
        // then not called, and the caller keeps whatever it initialised its result with.
        if (header.type == 0) {
            return true;
        }
        // Other ids are skipped by their type rather than refused, so a structure with extra
        // fields still decodes.
        if (header.id == 1) {
            if (!read(position)) {
                return false;
            }
        } else if (!in.Skip(position, header.type)) {
            return false;
        }
    }
}

void WarnUnknown(const char* key, const std::string& name) {
    LogPrint("Storage: the stored environment list \"%s\" names \"%s\", which the defaults do not know; "
             "the defaults' list is used",
             key, name.c_str());
}

// The device lists: each stored element over the default of the same device.
template <class Record, class ReadElement>
ListResult DecodeDeviceList(const char* key, const BytesBuffer& in, int16_t nameField,
                            const std::vector<Record>& defaults, std::vector<Record>& out, ReadElement read) {
    // Set to Unknown only inside the walk. The walk can merely return false, so this variable is
    // what separates an unknown device from undecodable bytes.
    ListResult result = ListResult::Taken;
    const bool walked = FieldOne(in, [&](uint64_t& position) {
        ListHeader header;
        if (!in.ReadListBegin(position, header) || header.elementType != static_cast<int32_t>(TType::Struct)) {
            return false;
        }
        // Starts afresh for each field 1, so a repeated field replaces the earlier list instead of
        // adding to it. The result holds only the stored elements, in stored order; defaults that
        // are not stored are not added, unlike with the labels.
        out.clear();
        // A negative count would turn into a huge size_t and make reserve throw. With -1 the
        // reservation is 0 and the loop below does not run, which gives an empty list.
        out.reserve(static_cast<size_t>(std::max(header.count, 0)));
        for (int32_t i = 0; i < header.count; ++i) {
            std::string name;
            HalNs::FunctionEnum function = HalNs::NONE;
            // The name is looked up before the element is decoded, because it selects the default
            // record that the decoding needs. An unreadable name, one that is no function, or the
            // function NONE makes the whole list corrupt.
            if (!Records::PeekName(in, position, nameField, name) || !HalNs::ParseFunctionEnum(name.c_str(), function) ||
                function == HalNs::NONE) {
                return false;
            }
            const Record* base = nullptr;
            // Matches on the parsed function, not on the text; the first default with that
            // function is the base.
            for (const Record& candidate : defaults) {
                if (candidate.function == function) {
                    base = &candidate;
                    break;
                }
            }
            if (base == nullptr) {
                WarnUnknown(key, name);
                // Returning false stops the walk at once, so the elements after an unknown one are
                // not examined and cannot turn the result into Corrupt.
                result = ListResult::Unknown;
                return false;
            }
            // The element is decoded in place at the end of the list. If that fails, out is left
            // partly filled, so callers use it only when the result is Taken.
            out.emplace_back();
            if (!read(in, position, out.back(), base)) {
                return false;
            }
        }
        return true;
    });
    // Must be tested before walked, which is false for an unknown name too; the other way round
    // such a list would be refused instead of replaced by the defaults.
    if (result == ListResult::Unknown) {
        return result;
    }
    return walked ? ListResult::Taken : ListResult::Corrupt;
}

// Encodes a range as { 1: list }, the form DecodeDeviceList reads. The element count goes ahead of
// the elements, so both iterators must belong to the same sequence. An empty range writes count 0
// and reads back as an empty list, not as the defaults.
template <class Record>
bool WriteList(BytesBuffer& out, typename std::vector<Record>::const_iterator begin,
               typename std::vector<Record>::const_iterator end) {
    bool ok = out.WriteFieldBegin<TType::List>(FieldHeader{0, 1}) &&
              out.WriteListBegin(static_cast<int32_t>(std::distance(begin, end)));
    // After a failed write ok stays false and short-circuits the remaining elements; the caller
    // then gets false and must not store the partial buffer.
    for (auto it = begin; it != end; ++it) {
        ok = ok && Records::Write(out, *it);
    }
    return ok && out.WriteFieldStop();
}

}  // namespace
}  // namespace environment

// ---------------------------------------------------------------- accessor

void EnvironmentAccessorBase::DropCachesLocked() {
    // The caller holds the lock. Each cache has to be reset here: one left out would go on
    // answering with values from a transaction that has ended. Resetting a list also invalidates
    // the iterators handed out for it.
    startUpBank.reset();
    vorpadLock.reset();
    useTriggersForSetup.reset();
    illuminatorMode.reset();
    spot.reset();
    aiming.reset();
    assertionDelay.reset();
    defaultJobOptions.reset();
    inputs.reset();
    remotes.reset();
    outputs.reset();
    leds.reset();
    labels.reset();
}

bool EnvironmentAccessorBase::ReadKey(const char* key, MDB_val& value) {
    // False covers both an absent key and the lack of a usable transaction. Callers answer either
    // with the default, so an accessor without a transaction still serves defaults.
    return txn != nullptr && envDbi != environment::NoDatabase && LMDBUtils::IsUsable(txn) &&
           LMDBUtils::ReadDataFromDB(txn, envDbi, key, value);
}

// Fills the cache on the first call and answers from it afterwards; the caller holds the lock. T
// is deduced from the cache, the value and the fallback alike, so a default of another type does
// not compile. The fallback applies when the key cannot be read, whereas bytes that do not decode
// make the call fail.
template <class T, class Decode>
bool EnvironmentAccessorBase::Scalar(const char* key, std::optional<T>& cache, T& value, const T& fallback,
                                     Decode decode) {
    if (!cache) {
        MDB_val stored;
        if (!ReadKey(key, stored)) {
            cache = fallback;
        } else {
            environment::StoredValue in(stored);
            // Value-initialised, so a structure that ends without field 1 yields zero or false
            // rather than an indeterminate value.
            T decoded{};
            if (!environment::FieldOne(in.buffer,
                                       [&](uint64_t& position) { return decode(in.buffer, position, decoded); })) {
                LogPrint("Storage: the stored environment value \"%s\" cannot be decoded", key);
                // The cache stays empty and value untouched, so the next call tries the stored
                // bytes again.
                return false;
            }
            cache = decoded;
        }
    }
    value = *cache;
    return true;
}

namespace environment {
namespace {

bool DecodeI32(const BytesBuffer& in, uint64_t& position, int32_t& value) { return in.ReadI32(position, value); }
bool DecodeBool(const BytesBuffer& in, uint64_t& position, bool& value) { return in.ReadBool(position, value); }

}  // namespace
}  // namespace environment

// The stored form is a signed 64-bit integer, converted back to the unsigned id before the range
// check. A stored -1 becomes 18446744073709551615 and so fails the same upper-bound test as any id
// that is too large.
bool EnvironmentAccessorBase::GetStartUpBank(uint64_t& value) {
    SafeObjectLock lock(*this);
    const uint64_t fallback = defaults.defaultEnvironmentOptions.startUpBank;
    return Scalar("startupbank", startUpBank, value, fallback,
                  [fallback](const BytesBuffer& in, uint64_t& position, uint64_t& bank) {
                      int64_t read = 0;
                      if (!in.ReadI64(position, read)) {
                          return false;
                      }
                      bank = static_cast<uint64_t>(read);
                      // A bank id the device does not have would leave nothing
                      // to load: the default start-up bank stands in for it.
                      if (bank >= ReservedArea::NumberOfBanks()) {
                          LogPrint("Storage: the stored start-up bank %lu is out of range; the default bank %lu is "
                                   "used",
                                   static_cast<unsigned long>(bank), static_cast<unsigned long>(fallback));
                          bank = fallback;
                      }
                      return true;
                  });
}

bool EnvironmentAccessorBase::GetVorpadLock(bool& value) {
    SafeObjectLock lock(*this);
    return Scalar("vorpadlock", vorpadLock, value, defaults.defaultEnvironmentOptions.vorpadlock,
                  environment::DecodeBool);
}
bool EnvironmentAccessorBase::GetUseTriggersForSetup(bool& value) {
    SafeObjectLock lock(*this);
    return Scalar("usetriggersforsetup", useTriggersForSetup, value,
                  defaults.defaultEnvironmentOptions.useTriggersForSetup, environment::DecodeBool);
}
bool EnvironmentAccessorBase::GetIlluminatorMode(int32_t& value) {
    SafeObjectLock lock(*this);
    return Scalar("illuminatormode", illuminatorMode, value, defaults.defaultEnvironmentOptions.illuminatorMode,
                  environment::DecodeI32);
}
bool EnvironmentAccessorBase::GetSpotConfiguration(int32_t& value) {
    SafeObjectLock lock(*this);
    return Scalar("spot", spot, value, defaults.defaultEnvironmentOptions.spot, environment::DecodeI32);
}
bool EnvironmentAccessorBase::GetAimingConfiguration(int32_t& value) {
    SafeObjectLock lock(*this);
    return Scalar("aiming", aiming, value, defaults.defaultEnvironmentOptions.aiming, environment::DecodeI32);
}
bool EnvironmentAccessorBase::GetAssertionDelayInMs(int32_t& value) {
    SafeObjectLock lock(*this);
    return Scalar("assertiondelayinms", assertionDelay, value, defaults.defaultEnvironmentOptions.assertionDelayInMs,
                  environment::DecodeI32);
}

// Decodes by hand instead of through Scalar because the value has five fields, each with its own
// default when it is absent. One field that does not decode refuses the whole value and leaves the
// cache empty.
bool EnvironmentAccessorBase::GetDefaultJobOptions(DefaultJobOptions& value) {
    SafeObjectLock lock(*this);
    const DefaultJobOptions& fallback = defaults.defaultEnvironmentOptions.defaultJobOptions;
    if (!defaultJobOptions) {
        MDB_val stored;
        if (!ReadKey("defaultJobOptions", stored)) {
            defaultJobOptions = fallback;
        } else {
            environment::StoredValue in(stored);
            const BytesBuffer& b = in.buffer;
            DefaultJobOptions read;
            // Indexed directly by field id 1 to 5, hence six entries; entry 0 is not used.
            bool seen[6] = {};
            uint64_t position = 0;
            bool ok = true;
            for (;;) {
                FieldHeader header;
                if (!b.ReadFieldBegin(position, header)) {
                    ok = false;
                    break;
                }
                if (header.type == 0) {
                    break;
                }
                switch (header.id) {
                    case 1: ok = Records::Read(b, position, read.inputs, &fallback.inputs); break;
                    case 2: ok = Records::Read(b, position, read.labels, &fallback.labels); break;
                    case 3: ok = b.ReadBinary(position, read.unclassifiedName); break;
                    case 4:
                        // The nested structure has its own loop with several exits. As a lambda
                        // called on the spot it can return from any depth, where a break would
                        // only leave the inner loop or the switch.
                        ok = [&] {
                            // { 1: the nullable delay }
                            for (;;) {
                                FieldHeader inner;
                                if (!b.ReadFieldBegin(position, inner)) {
                                    return false;
                                }
                                if (inner.type == 0) {
                                    return true;
                                }
                                // Only inner field 1 carries the delay; any other inner field is
                                // skipped by its type.
                                if (inner.id == 1 ? !Records::Read(b, position, read.assertionDelay)
                                                  : !b.Skip(position, inner.type)) {
                                    return false;
                                }
                            }
                        }();
                        break;
                    case 5: ok = b.ReadBinary(position, read.unknownName); break;
                    default: ok = b.Skip(position, header.type); break;
                }
                // The breaks above leave only the switch, so a failed field has to end the loop
                // here, before it could be marked as seen.
                if (!ok) {
                    break;
                }
                // Ids outside 1 to 5 were skipped and must not reach the array, where they would
                // index past its end.
                if (header.id >= 1 && header.id <= 5) {
                    seen[header.id] = true;
                }
            }
            if (!ok) {
                LogPrint("Storage: the stored environment value \"defaultJobOptions\" cannot be decoded");
                return false;
            }
            // Defaults are filled in per field after the walk. If only fields 1 and 3 are stored,
            // labels, assertionDelay and unknownName come from the default. A field 4 without an
            // inner field 1 still counts as seen, so the default delay is not used for it.
            if (!seen[1]) {
                read.inputs = fallback.inputs;
            }
            if (!seen[2]) {
                read.labels = fallback.labels;
            }
            if (!seen[3]) {
                read.unclassifiedName = fallback.unclassifiedName;
            }
            if (!seen[4]) {
                read.assertionDelay = fallback.assertionDelay;
            }
            if (!seen[5]) {
                read.unknownName = fallback.unknownName;
            }
            defaultJobOptions = std::move(read);
        }
    }
    value = *defaultJobOptions;
    return true;
}

// The caller holds the lock, and list then points into the cache, so it is good only until that
// cache is reset. On corrupt bytes the call returns false, leaves list as it was and keeps the
// cache empty.
bool EnvironmentAccessorBase::InputsLocked(const std::vector<InputInstance>*& list) {
    if (!inputs) {
        const std::vector<InputInstance>& fallback = defaults.defaultEnvironmentOptions.inputs;
        MDB_val stored;
        if (!ReadKey("inputs", stored)) {
            inputs = fallback;
        } else {
            environment::StoredValue in(stored);
            std::vector<InputInstance> read;
            // The inputs carry their name in field 2 of the element, while remotes, outputs and
            // LEDs have it in field 1. A wrong number here would make the lookup of the defaults
            // fail.
            const environment::ListResult result = environment::DecodeDeviceList(
                "inputs", in.buffer, 2, fallback, read,
                [this](const BytesBuffer& b, uint64_t& p, InputInstance& r, const InputInstance* d) {
                    return Records::Read(b, p, r, d, supervisor);
                });
            if (result == environment::ListResult::Corrupt) {
                return false;
            }
            inputs = result == environment::ListResult::Taken ? std::move(read) : fallback;
        }
    }
    list = &*inputs;
    return true;
}

// Works like InputsLocked: absent or unknown gives the defaults' list, corrupt gives false, and
// the pointer leads into the cache.
bool EnvironmentAccessorBase::RemotesLocked(const std::vector<RemoteInstance>*& list) {
    if (!remotes) {
        const std::vector<RemoteInstance>& fallback = defaults.defaultEnvironmentOptions.remotes;
        MDB_val stored;
        if (!ReadKey("remotes", stored)) {
            remotes = fallback;
        } else {
            environment::StoredValue in(stored);
            std::vector<RemoteInstance> read;
            const environment::ListResult result = environment::DecodeDeviceList(
                "remotes", in.buffer, 1, fallback, read,
                [this](const BytesBuffer& b, uint64_t& p, RemoteInstance& r, const RemoteInstance* d) {
                    return Records::Read(b, p, r, d, supervisor);
                });
            if (result == environment::ListResult::Corrupt) {
                return false;
            }
            remotes = result == environment::ListResult::Taken ? std::move(read) : fallback;
        }
    }
    list = &*remotes;
    return true;
}

// Same scheme as the other device lists, with one more check per element. LabelsLocked calls this
// while already holding the lock, so it takes none itself.
bool EnvironmentAccessorBase::OutputsLocked(const std::vector<OutputInstance>*& list) {
    if (!outputs) {
        const std::vector<OutputInstance>& fallback = defaults.defaultEnvironmentOptions.outputs;
        MDB_val stored;
        if (!ReadKey("outputs", stored)) {
            outputs = fallback;
        } else {
            environment::StoredValue in(stored);
            std::vector<OutputInstance> read;
            const environment::ListResult result = environment::DecodeDeviceList(
                "outputs", in.buffer, 1, fallback, read,
                [this](const BytesBuffer& b, uint64_t& p, OutputInstance& r, const OutputInstance* d) {
                    if (!Records::Read(b, p, r, d, supervisor)) {
                        return false;
                    }
                    // Only the four line types can be configured and written
                    // out again; another pair takes the default's.
                    if (LineTypeOf(r.polarity, r.electricalSetup) < 0) {
                        LogPrint("Storage: the stored output %s has the unknown polarity %d and electrical setup %d; "
                                 "the default's are used",
                                 FunctionName(r.function), r.polarity, r.electricalSetup);
                        r.polarity = d->polarity;
                        r.electricalSetup = d->electricalSetup;
                    }
                    return true;
                });
            if (result == environment::ListResult::Corrupt) {
                return false;
            }
            outputs = result == environment::ListResult::Taken ? std::move(read) : fallback;
        }
    }
    list = &*outputs;
    return true;
}

// The default record is passed to the lambda but not used: an LED is decoded from its stored
// element alone. The defaults still decide which LEDs are known.
bool EnvironmentAccessorBase::LedsLocked(const std::vector<LedInstance>*& list) {
    if (!leds) {
        const std::vector<LedInstance>& fallback = defaults.defaultEnvironmentOptions.leds;
        MDB_val stored;
        if (!ReadKey("leds", stored)) {
            leds = fallback;
        } else {
            environment::StoredValue in(stored);
            std::vector<LedInstance> read;
            const environment::ListResult result = environment::DecodeDeviceList(
                "leds", in.buffer, 1, fallback, read,
                [this](const BytesBuffer& b, uint64_t& p, LedInstance& r, const LedInstance*) {
                    return Records::Read(b, p, r, supervisor);
                });
            if (result == environment::ListResult::Corrupt) {
                return false;
            }
            leds = result == environment::ListResult::Taken ? std::move(read) : fallback;
        }
    }
    list = &*leds;
    return true;
}

// Unlike a device list, the result merges stored labels into the full list of defaults. The caller
// holds the lock, and list points into the cache.
bool EnvironmentAccessorBase::LabelsLocked(const std::vector<SharedPtr<Label>>*& list) {
    if (!labels) {
        const std::vector<SharedPtr<Label>>& fallback = defaults.defaultEnvironmentOptions.labels;
        MDB_val stored;
        if (!ReadKey("labels", stored)) {
            labels = fallback;
        } else {
            const std::vector<OutputInstance>* knownOutputs = nullptr;
            const std::vector<LedInstance>* knownLeds = nullptr;
            // Decoding a label needs both lists, so they are loaded first, and a corrupt one makes
            // the labels fail too. This happens only when labels are stored; the defaults' labels
            // need neither.
            if (!OutputsLocked(knownOutputs) || !LedsLocked(knownLeds)) {
                return false;
            }
            environment::StoredValue in(stored);
            const BytesBuffer& b = in.buffer;
            std::vector<SharedPtr<Label>> read;
            // Separates a name the defaults lack from undecodable bytes, because the walk returns
            // false for both.
            bool unknown = false;
            // The defaults' order, each stored label replacing its namesake.
            const bool walked = environment::FieldOne(b, [&](uint64_t& position) {
                ListHeader header;
                if (!b.ReadListBegin(position, header) || header.elementType != static_cast<int32_t>(TType::Struct)) {
                    return false;
                }
                // Index of the first default not yet placed in the result. It only moves forward,
                // so the stored labels have to come in the defaults' order.
                size_t cursor = 0;
                for (int32_t i = 0; i < header.count; ++i) {
                    std::string name;
                    if (!Records::PeekName(b, position, 1, name)) {
                        return false;
                    }
                    size_t found = cursor;
                    // The search starts at the cursor, not at 0. With defaults A, B, C, D and
                    // stored D, B, the cursor is 4 after D, so B is not found and the list counts
                    // as unknown. A name stored twice ends the same way.
                    while (found < fallback.size() && fallback[found]->name != name) {
                        ++found;
                    }
                    if (found == fallback.size()) {
                        environment::WarnUnknown("labels", name);
                        unknown = true;
                        return false;
                    }
                    // Copies the defaults passed over. With defaults A, B, C, D and stored B, D,
                    // this adds A before B and C before D, giving A, stored B, C, stored D.
                    read.insert(read.end(), fallback.begin() + static_cast<std::ptrdiff_t>(cursor),
                                fallback.begin() + static_cast<std::ptrdiff_t>(found));
                    SharedPtr<Label> label = MakeShared<Label>();
                    if (!label || !Records::Read(b, position, *label, fallback[found].Get(), *knownOutputs, *knownLeds)) {
                        return false;
                    }
                    read.push_back(label);
                    cursor = found + 1;
                }
                // Adds the defaults after the last stored label; an empty stored list therefore
                // gives the defaults' labels.
                read.insert(read.end(), fallback.begin() + static_cast<std::ptrdiff_t>(cursor), fallback.end());
                return true;
            });
            if (!walked && !unknown) {
                LogPrint("Storage: the stored environment value \"labels\" cannot be decoded");
                return false;
            }
            // One unknown name discards the labels merged so far and takes the defaults' list as a
            // whole, as with the device lists.
            labels = unknown ? fallback : std::move(read);
        }
    }
    list = &*labels;
    return true;
}

namespace environment {
namespace {

// Turns a list from one of the Locked methods into an iterator pair. When ok is false, list may
// still be null and is not touched, and begin and end keep their old values.
template <class T>
bool Hand(bool ok, const std::vector<T>* list, typename std::vector<T>::const_iterator& begin,
          typename std::vector<T>::const_iterator& end) {
    if (!ok) {
        return false;
    }
    begin = list->cbegin();
    end = list->cend();
    return true;
}

}  // namespace
}  // namespace environment

// The iterators point into the cached vector and outlive the lock taken here. A setter for this
// list, a dropped cache or the end of the object invalidates them, so a caller must finish its
// walk first.
bool EnvironmentAccessorBase::GetInputs(Range<InputInstance>& begin, Range<InputInstance>& end) {
    SafeObjectLock lock(*this);
    const std::vector<InputInstance>* list = nullptr;
    const bool ok = InputsLocked(list);
    return environment::Hand(ok, list, begin, end);
}
bool EnvironmentAccessorBase::GetRemotes(Range<RemoteInstance>& begin, Range<RemoteInstance>& end) {
    SafeObjectLock lock(*this);
    const std::vector<RemoteInstance>* list = nullptr;
    const bool ok = RemotesLocked(list);
    return environment::Hand(ok, list, begin, end);
}
bool EnvironmentAccessorBase::GetOutputs(Range<OutputInstance>& begin, Range<OutputInstance>& end) {
    SafeObjectLock lock(*this);
    const std::vector<OutputInstance>* list = nullptr;
    const bool ok = OutputsLocked(list);
    return environment::Hand(ok, list, begin, end);
}
bool EnvironmentAccessorBase::GetLeds(Range<LedInstance>& begin, Range<LedInstance>& end) {
    SafeObjectLock lock(*this);
    const std::vector<LedInstance>* list = nullptr;
    const bool ok = LedsLocked(list);
    return environment::Hand(ok, list, begin, end);
}
// Can fail even if the label bytes are fine, because stored outputs or LEDs that do not decode
// make the labels fail as well.
bool EnvironmentAccessorBase::GetLabels(Range<SharedPtr<Label>>& begin, Range<SharedPtr<Label>>& end) {
    SafeObjectLock lock(*this);
    const std::vector<SharedPtr<Label>>* list = nullptr;
    const bool ok = LabelsLocked(list);
    return environment::Hand(ok, list, begin, end);
}

// ---------------------------------------------------------------- read view

Environment::Environment(const DefaultOptions& defaultOptions, const Supervisor& root)
    : EnvironmentAccessorBase(defaultOptions, root) {}

Environment::~Environment() { EndTransaction(); }

// Opens a read-only snapshot: LMDB shows it the state at its beginning, and later commits stay
// invisible until Renew. No transaction may be open on entry, as txn is overwritten. On failure
// both members return to their closed state, and the getters fall back to defaults for whatever is
// not cached.
bool Environment::StartTransaction(MDB_env* env) {
    SafeObjectLock lock(*this);
    if (env == nullptr || mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != MDB_SUCCESS) {
        txn = nullptr;
        envDbi = environment::NoDatabase;
        return false;
    }
    if (!LMDBUtils::OpenDatabase(txn, "ENV", 0, envDbi)) {
        mdb_txn_abort(txn);
        txn = nullptr;
        envDbi = environment::NoDatabase;
        return false;
    }
    return true;
}

// May be called repeatedly, also without an open transaction; the destructor and Renew both rely
// on that. A read transaction has nothing to save, so abort is its normal end.
void Environment::EndTransaction() {
    Drain();
    SafeObjectLock lock(*this);
    DropCachesLocked();
    if (txn != nullptr) {
        mdb_txn_abort(txn);
        txn = nullptr;
    }
    envDbi = environment::NoDatabase;
}

// Ending first drops the caches as well; otherwise values from the old snapshot would hide those
// of the new one. If the new transaction cannot start, the old one is already gone.
bool Environment::Renew(MDB_env* env) {
    EndTransaction();
    return StartTransaction(env);
}

// ---------------------------------------------------------------- modification

template <class Cache>
void EnvironmentModifierBase::Store(const char* key, const BytesBuffer& value, Mark mark,
                                    Cache EnvironmentAccessorBase::*cache) {
    // Checked before the cast below, where a negative count would become an enormous length.
    if (value.Count() < 0) {
        return;
    }
    const MDB_val data{static_cast<size_t>(value.Count()), value.UnderlyingBuffer()};
    // Leaves silently when the write fails. The mark then stays unset, which Flush notices for the
    // values it requires.
    if (!LMDBUtils::IsUsable(txn) || !LMDBUtils::WriteDataToDB(txn, envDbi, key, data)) {
        return;
    }
    SafeObjectLock lock(*this);
    // The mark and the cache change only after a successful write. LMDB lets a write transaction
    // read its own changes, so the next getter decodes the value just stored, before any commit.
    marks[mark] = true;
    (this->*cache).reset();
}

namespace environment {
namespace {

// { 1: value } with the given writer.
template <TType Kind, class Write>
BytesBuffer OneField(Write write) {
    BytesBuffer out;
    // Short-circuits at the first failed step. The buffer is then disposed, so a half-written
    // structure is not passed on to Store.
    if (!(out.WriteFieldBegin<Kind>(FieldHeader{0, 1}) && write(out) && out.WriteFieldStop())) {
        out.Dispose();
    }
    return out;
}

}  // namespace
}  // namespace environment

// Stores the id by its 64 bits as a signed integer, which GetStartUpBank converts back. The range
// is not checked here: an id beyond the last bank is written and marked, and the getter then
// answers with the default.
void EnvironmentModifierBase::SetStartUpBank(uint64_t value) {
    Store("startupbank", environment::OneField<TType::I64>([&](BytesBuffer& out) {
              return out.WriteI64(static_cast<int64_t>(value));
          }),
          StartUpBankMark, &EnvironmentModifierBase::startUpBank);
}
void EnvironmentModifierBase::SetVorpadLock(bool value) {
    Store("vorpadlock", environment::OneField<TType::Bool>([&](BytesBuffer& out) { return out.WriteBool(value); }),
          VorpadLockMark, &EnvironmentModifierBase::vorpadLock);
}
void EnvironmentModifierBase::SetUseTriggersForSetup(bool value) {
    Store("usetriggersforsetup",
          environment::OneField<TType::Bool>([&](BytesBuffer& out) { return out.WriteBool(value); }),
          UseTriggersForSetupMark, &EnvironmentModifierBase::useTriggersForSetup);
}
void EnvironmentModifierBase::SetIlluminatorMode(int32_t value) {
    Store("illuminatormode", environment::OneField<TType::I32>([&](BytesBuffer& out) { return out.WriteI32(value); }),
          IlluminatorModeMark, &EnvironmentModifierBase::illuminatorMode);
}
void EnvironmentModifierBase::SetSpotConfiguration(int32_t value) {
    Store("spot", environment::OneField<TType::I32>([&](BytesBuffer& out) { return out.WriteI32(value); }), SpotMark,
          &EnvironmentModifierBase::spot);
}
void EnvironmentModifierBase::SetAimingConfiguration(int32_t value) {
    Store("aiming", environment::OneField<TType::I32>([&](BytesBuffer& out) { return out.WriteI32(value); }),
          AimingMark, &EnvironmentModifierBase::aiming);
}

void EnvironmentModifierBase::SetDefaultJobOptions(const DefaultJobOptions& value) {
    BytesBuffer out;
    // The field ids must match the cases in GetDefaultJobOptions. Field 4 wraps the delay in a
    // structure of its own, so the first stop closes that structure and the last one closes the
    // whole value.
    const bool ok = out.WriteFieldBegin<TType::Struct>(FieldHeader{0, 1}) && Records::Write(out, value.inputs) &&
                    out.WriteFieldBegin<TType::Struct>(FieldHeader{0, 2}) && Records::Write(out, value.labels) &&
                    out.WriteFieldBegin<TType::String>(FieldHeader{0, 3}) && out.WriteBinary(value.unclassifiedName) &&
                    out.WriteFieldBegin<TType::Struct>(FieldHeader{0, 4}) &&
                    out.WriteFieldBegin<TType::Struct>(FieldHeader{0, 1}) &&
                    Records::Write(out, value.assertionDelay) && out.WriteFieldStop() &&
                    out.WriteFieldBegin<TType::String>(FieldHeader{0, 5}) && out.WriteBinary(value.unknownName) &&
                    out.WriteFieldStop();
    if (ok) {
        Store("defaultJobOptions", out, DefaultJobOptionsMark, &EnvironmentModifierBase::defaultJobOptions);
    }
}

// Replaces the whole stored list. An input left out of the range is also missing when the list is
// read back, because defaults are not merged in.
void EnvironmentModifierBase::SetInputs(Range<InputInstance> begin, Range<InputInstance> end) {
    BytesBuffer out;
    if (environment::WriteList<InputInstance>(out, begin, end)) {
        Store("inputs", out, InputsMark, &EnvironmentModifierBase::inputs);
    }
}
void EnvironmentModifierBase::SetRemotes(Range<RemoteInstance> begin, Range<RemoteInstance> end) {
    BytesBuffer out;
    if (environment::WriteList<RemoteInstance>(out, begin, end)) {
        Store("remotes", out, RemotesMark, &EnvironmentModifierBase::remotes);
    }
}
void EnvironmentModifierBase::SetOutputs(Range<OutputInstance> begin, Range<OutputInstance> end) {
    BytesBuffer out;
    if (environment::WriteList<OutputInstance>(out, begin, end)) {
        // The labels' actions resolve against the outputs: read them again.
        Store("outputs", out, OutputsMark, &EnvironmentModifierBase::outputs);
        // Store has released its own lock by now, so it is taken again for the second cache. The
        // reset also happens if the write failed, which merely costs another decoding.
        SafeObjectLock lock(*this);
        labels.reset();
    }
}
void EnvironmentModifierBase::SetLeds(Range<LedInstance> begin, Range<LedInstance> end) {
    BytesBuffer out;
    if (environment::WriteList<LedInstance>(out, begin, end)) {
        Store("leds", out, LedsMark, &EnvironmentModifierBase::leds);
        SafeObjectLock lock(*this);
        // Labels are decoded against the LED list too, so the cached ones may no longer match it.
        labels.reset();
    }
}
// Labels have to be given in the defaults' order, or LabelsLocked takes the list as unknown and
// uses the defaults. A label left out is not removed: it comes back as its default.
void EnvironmentModifierBase::SetLabels(Range<SharedPtr<Label>> begin, Range<SharedPtr<Label>> end) {
    BytesBuffer out;
    bool ok = out.WriteFieldBegin<TType::List>(FieldHeader{0, 1}) &&
              out.WriteListBegin(static_cast<int32_t>(std::distance(begin, end)));
    for (auto it = begin; it != end; ++it) {
        // A null label makes ok false, and then nothing is stored or marked.
        ok = ok && *it && Records::Write(out, **it);
    }
    if (ok && out.WriteFieldStop()) {
        Store("labels", out, LabelsMark, &EnvironmentModifierBase::labels);
    }
}

EnvironmentUpdate::EnvironmentUpdate(JobStorage& owner, MDB_env* env, const SharedPtr<Environment>& current)
    : EnvironmentModifierBase(owner.DefaultsUnsafe(), owner.SupervisorUnsafe(), current), storage(owner) {
    // LMDB permits one write transaction at a time, so this object holds the writer's place until
    // it commits or is destroyed. If it cannot begin, the object still exists, but Flush will
    // return false.
    if (env == nullptr || storage.Writer().Begin(env, &txn) != MDB_SUCCESS) {
        txn = nullptr;
        return;
    }
    // The values live in "ENV"; the null name opens LMDB's main database, where Flush writes the
    // version record. Without both handles the transaction is given up at once.
    if (!LMDBUtils::OpenDatabase(txn, "ENV", 0, envDbi) || !LMDBUtils::OpenDatabase(txn, nullptr, 0, mainDbi)) {
        storage.Writer().Abort(txn);
        txn = nullptr;
        envDbi = environment::NoDatabase;
    }
}

// Edits that were not committed are discarded here. After a Flush that got past its content checks
// txn is already null, so nothing is aborted twice.
EnvironmentUpdate::~EnvironmentUpdate() {
    Drain();
    if (txn != nullptr) {
        storage.Writer().Abort(txn);
        txn = nullptr;
    }
}

// Decodes the job options and lists from the bytes in the open transaction, as a later reader
// would. A list with a name unknown to the defaults passes, since the defaults replace it; only
// undecodable content fails. The caches are dropped first, so iterators obtained earlier become
// invalid.
bool EnvironmentUpdate::ReadsBack() {
    DefaultJobOptions jobOptions;
    if (!GetDefaultJobOptions(jobOptions)) {
        return false;
    }
    SafeObjectLock lock(*this);
    DropCachesLocked();
    const std::vector<InputInstance>* inputList = nullptr;
    const std::vector<RemoteInstance>* remoteList = nullptr;
    const std::vector<SharedPtr<Label>>* labelList = nullptr;
    // The labels read the outputs and LEDs on their way.
    return InputsLocked(inputList) && RemotesLocked(remoteList) && LabelsLocked(labelList);
}

bool EnvironmentUpdate::Flush() {
    if (txn == nullptr || envDbi == environment::NoDatabase) {
        return false;
    }
    // A refusal on content leaves the transaction open with every edit, so
    // its owner may mend them and commit again or drop them. What is
    // committed must read back, or every later reader (the running job,
    // downloads, back-ups) would fail on it: a label switching an output the
    // stored outputs no longer list, for one.
    if (!marks[RemotesMark] || !marks[SpotMark] || !marks[AimingMark] || !marks[StartUpBankMark]) {
        return false;
    }
    if (!ReadsBack()) {
        LogPrint("Storage: the modified environment does not read back; the commit is refused");
        return false;
    }
    // From here on the transaction ends whatever happens.
    SoftwareVersionRecord& record = storage.StoredEnvironmentVersionRecord();
    record.version = CurrentSoftwareVersion().version;
    // Written in the same transaction as the values, so the settings and the version that wrote
    // them take effect together or not at all.
    bool done = LMDBUtils::IsUsable(txn) && LMDBUtils::WriteVersionRecord(txn, mainDbi, record);
    if (done) {
        const int committed = storage.Writer().Commit(txn);
        if (committed != MDB_SUCCESS) {
            LogPrint("Storage: environment commit failed: %s", mdb_strerror(committed));
        }
        done = committed == MDB_SUCCESS;
        // LMDB frees the transaction on commit whether it succeeds or not. Clearing the pointer in
        // both cases keeps the abort below, and the one in the destructor, away from a freed
        // handle.
        txn = nullptr;
    }
    // Reached with an open transaction only if it was not usable or the version record could not
    // be written; a failed commit has already cleared txn.
    if (txn != nullptr) {
        storage.Writer().Abort(txn);
        txn = nullptr;
    }
    Drain();
    SafeObjectLock lock(*this);
    // The update is finished after this, successful or not: a further Flush returns false at its
    // first test, and with the caches dropped the getters answer with defaults.
    envDbi = environment::NoDatabase;
    mainDbi = environment::NoDatabase;
    DropCachesLocked();
    return done;
}

// Passes the update and the token on to the owning storage, which supplies the resulting
// environment; nothing is written here directly.
SharedPtr<Environment> EnvironmentUpdate::Commit(const SharedPtr<OwnerToken>& token) {
    return storage.CommitEnvironment(*this, token);
}

}  // namespace ORK710_NS
