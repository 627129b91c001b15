// The stored layout of a bank (used by the bank's own sources only): the keys
// of its "n.ENV" database, and the sample and scene-map records of "n.IMAGES"
// and "n.MAPS" with their image blocks.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Bank.hpp"

namespace ORK710_NS::BankLayout {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::TType;

inline constexpr MDB_dbi NoDatabase = static_cast<MDB_dbi>(-1);
// The id AddSample answers when it adds nothing, and the count of an
// unusable transaction.
inline constexpr uint64_t NoSample = ~uint64_t{0};

inline constexpr const char* NameKeyText = "name";
inline constexpr const char* UnclassifiedKeyText = "Unclassified";
inline constexpr const char* UnknownKeyText = "Unknown";
inline constexpr const char* AssertionDelayKeyText = "assertiondelayinms";
inline constexpr const char* LabelsKeyText = "labels";
inline constexpr const char* InputsKeyText = "inputs";
inline constexpr const char* ChainKeyText = "chain";
inline constexpr const char* SensorAnchorKeyText = "sensoranchor";
inline constexpr const char* ShapeKeyText = "shape";
inline constexpr const char* PhotometryKeyText = "photometry";
inline constexpr const char* ReadingDistanceKeyText = "readingdistance";
inline constexpr const char* SamplesDescriptorKeyText = "samplesdescriptor";

// The sample id of an 8-byte native key (0 for another size).
uint64_t SampleId(const MDB_val& key);
// A view over a stored value, read in place.
BytesBuffer ViewOf(const MDB_val& value);

// ---- raw writers for reserved space (the record encoding, big-endian) ----
uint8_t* PutI32(uint8_t* p, uint32_t value);
uint8_t* PutHeader(uint8_t* p, TType type, int16_t id);
uint8_t* PutI32Field(uint8_t* p, int16_t id, uint32_t value);

// The stored size of an image block of that many pixels.
size_t ImageBlockSize(uint64_t pixels, bool structured);
// Writes the image block's header; the pixels come next. After them the
// structured form needs its end byte (PutImageBlockTail).
uint8_t* PutImageBlockHead(uint8_t* p, uint64_t rows, uint64_t columns, bool structured);
uint8_t* PutImageBlockTail(uint8_t* p, bool structured);

// The image over pixels (borrowed) or a copy of them; empty when it cannot
// be made.
SharedPtr<ImageHandler> ImageOver(uint8_t* pixels, int64_t rows, int64_t columns, bool copy);
// Reads an image block at position; the pixels must lie inside the value.
bool ReadImageBlock(const BytesBuffer& in, uint64_t& position, bool structured, bool copy,
                    SharedPtr<ImageHandler>& image);
// Decodes a sample record: fields 1 to 3, other ids skipped.
bool ReadSampleRecord(const MDB_val& value, bool structured, bool copy, BankSample& sample);

// { 1: row, 2: column }
bool RowColumnRecord(BytesBuffer& out, const RowColumn& value);
bool ReadRowColumn(const BytesBuffer& in, RowColumn& value);
// { 1: text } ("name") and the bare string ("Unclassified", "Unknown").
bool ReadNameRecord(const BytesBuffer& in, std::string& text);
bool ReadBareString(const BytesBuffer& in, std::string& text);

}  // namespace ORK710_NS::BankLayout
