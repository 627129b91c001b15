/*
 * Turns a trained model into a tagged field record and back. Write first checks that the model's
 * arrays are as large as its counts demand, then emits fields 1 to 10, and 11 and 12 for the SVM
 * type with two sets. Read hands the buffer to a Reader, whose Run takes one top-level field at a
 * time and passes it to ReadField. A single read position and the values gathered so far are
 * shared by all the reading methods. Counts, shape and labels must arrive before the arrays
 * measured against them, so the field order is part of the format.
 */
#include "ChainRecord.hpp"

#include <cstring>
#include <utility>

namespace ORK710_NS {

namespace {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FieldHeader;
using VivedOzuzoveDezezazudNs::ListHeader;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::TType;

// The header structs carry type codes as plain integers, so the enumerators are converted once
// here for comparing and for list headers.
constexpr int32_t FloatType = static_cast<int32_t>(TType::Float);
constexpr int32_t IntegerType = static_cast<int32_t>(TType::I32);
constexpr int32_t StructType = static_cast<int32_t>(TType::Struct);
constexpr int32_t ListType = static_cast<int32_t>(TType::List);

// Keeps the low 32 bits only. Shape and parameters are widened back through uint32_t, so
// 3000000000 survives there, while ReadCount refuses a value whose top bit is set.
bool WriteInteger(BytesBuffer& buffer, int16_t id, uint64_t value) {
    return buffer.WriteFieldBegin<TType::I32>(FieldHeader{0, id}) &&
           buffer.WriteI32(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

// The stride counts floats, not bytes. Only the first columns floats of each row are written, so
// alignment padding stays out of the record: 2 rows of 5 with stride 8 give a list of 10.
bool WriteFloats(BytesBuffer& buffer, int16_t id, const float* values, uint64_t rows, uint64_t columns,
                 uint64_t stride) {
    const uint64_t count = rows * columns;
    // The list header holds a signed 32-bit count, so a larger product is refused before any byte
    // of this field goes out.
    if (count > INT32_MAX || !buffer.WriteFieldBegin<TType::List>(FieldHeader{0, id}) ||
        !buffer.WriteListBegin(ListHeader{FloatType, static_cast<int32_t>(count)})) {
        return false;
    }
    for (uint64_t row = 0; row < rows; ++row) {
        for (uint64_t column = 0; column < columns; ++column) {
            if (!buffer.WriteFloat(values[row * stride + column])) {
                return false;
            }
        }
    }
    return true;
}

bool IsTwoSet(int32_t svmType) { return svmType == ModelParameters::TwoSetSvmType; }

// One offset per unordered pair of labels: 3 labels give 3, 2 give 1, and a single label gives 0.
uint64_t PairCount(uint64_t k) { return k * (k - 1) / 2; }

// The reader's state: what has been read so far, in record order.
class Reader {
public:
    // The buffer is held by reference and must outlive the reader. The base parameters are copied,
    // and the record's own parameters then overwrite that copy, so whatever the record omits keeps
    // the base value.
    Reader(const BytesBuffer& buffer, const TrainParameters& base) : buffer_(buffer), parameters_(base) {}

    SharedPtr<ModelParameters> Run(std::string& error);

private:
    // Returns false so that callers can refuse and leave in one statement. The first reason wins,
    // which keeps the innermost cause when several levels fail.
    bool Fail(const char* why) {
        if (error_.empty()) {
            error_ = why;
        }
        return false;
    }
    bool ReadInteger(const FieldHeader& field, int32_t& value) {
        return field.type == IntegerType ? buffer_.ReadI32(position_, value) || Fail("truncated integer")
                                         : Fail("field of the wrong type");
    }
    bool ReadCount(const FieldHeader& field, uint64_t& value) {
        int32_t raw = 0;
        if (!ReadInteger(field, raw)) {
            return false;
        }
        // Tested while still signed, since the conversion below would turn -1 into 2^64 - 1.
        if (raw < 0) {
            return Fail("negative count");
        }
        value = static_cast<uint64_t>(raw);
        return true;
    }
    // A list of element type elementType with exactly count elements.
    bool ReadListHeader(const FieldHeader& field, int32_t elementType, uint64_t count) {
        ListHeader list;
        if (field.type != ListType) {
            return Fail("field of the wrong type");
        }
        if (!buffer_.ReadListBegin(position_, list)) {
            return Fail("list longer than the record");
        }
        if (list.elementType != elementType) {
            return Fail("list of the wrong element type");
        }
        // The expected count comes from fields already read. Agreement here is what lets the
        // callers size their arrays by that count and read exactly that many elements.
        if (list.count < 0 || static_cast<uint64_t>(list.count) != count) {
            return Fail("list count does not match the model");
        }
        return true;
    }
    // rows of columns floats into rows of stride floats.
    bool ReadFloatRows(AlignedFloats& target, uint64_t rows, uint64_t columns, uint64_t stride) {
        // A model with one label has no coefficient rows, and one without support vectors has no
        // vector rows. An array of zero floats is also what a failed allocation looks like, so
        // without this exit such models would be refused as out of memory.
        if (rows * stride == 0) {
            return true;
        }
        // The block starts zeroed and the loops fill only the first columns floats of each row, so
        // the padding up to the stride reads as 0.
        AlignedFloats values(rows * stride);
        if (values.Empty()) {
            return Fail("out of memory");
        }
        for (uint64_t row = 0; row < rows; ++row) {
            for (uint64_t column = 0; column < columns; ++column) {
                if (!buffer_.ReadFloat(position_, values.Data()[row * stride + column])) {
                    return Fail("truncated list");
                }
            }
        }
        // The target is replaced only after every element was read.
        target = std::move(values);
        return true;
    }
    bool ReadFloatList(const FieldHeader& field, std::vector<float>& target, uint64_t count) {
        if (!ReadListHeader(field, FloatType, count)) {
            return false;
        }
        target.resize(count);
        for (float& value : target) {
            if (!buffer_.ReadFloat(position_, value)) {
                return Fail("truncated list");
            }
        }
        return true;
    }
    bool ReadParameters();
    bool ReadShape();
    bool ReadLabels(const FieldHeader& field);
    bool ReadField(const FieldHeader& field);
    bool Seen(int id) const { return (seen_ & (1u << id)) != 0; }

    const BytesBuffer& buffer_;
    // Every read moves this one position on, so the nested readers continue where the caller
    // stopped and leave it behind what they consumed.
    uint64_t position_ = 0;
    std::string error_;
    uint32_t seen_ = 0;   // bit n: field n read
    int counted_ = 0;     // fields 2 to 12 read
    // Set by field 1; until then ReadField refuses fields 2 to 12.
    bool versionRead_ = false;
    // Tells a deliberate stop at a second-set field from a refusal, since ReadField returns false
    // for both.
    bool stoppedEarly_ = false;

    TrainParameters parameters_;
    uint64_t rows_ = 0;
    uint64_t columns_ = 0;
    uint64_t featureCount_ = 0;
    float gamma_ = 0;
    std::vector<int32_t> labels_;
    uint64_t l_ = 0;
    AlignedFloats supportVectors_;
    AlignedFloats coefficients_[2];
    std::vector<float> rho_[2];
    std::vector<uint64_t> perLabel_;
};

// Reads the nested struct up to its own stop field. The range checks come after the loop, so they
// also cover values that were left at the base's setting.
bool Reader::ReadParameters() {
    for (;;) {
        FieldHeader field;
        if (!buffer_.ReadFieldBegin(position_, field)) {
            return Fail("truncated parameters");
        }
        if (field.type == 0) {
            break;
        }
        const int id = field.id;
        if ((id >= 1 && id <= 11) || (id >= 20 && id <= 22)) {
            // Integer and float fields alike carry 32 bits; a float keeps its bit pattern.
            int32_t raw = 0;
            if (field.type != IntegerType && field.type != FloatType) {
                return Fail("parameter of the wrong type");
            }
            if (!buffer_.ReadI32(position_, raw)) {
                return Fail("truncated parameters");
            }
            // Sizes and steps are unsigned: going through uint32_t keeps a stored value above
            // INT32_MAX from being sign-extended into a huge 64-bit number.
            const uint64_t unsignedValue = static_cast<uint32_t>(raw);
            float single = 0;
            // Copying the bytes reinterprets the 32 bits as a float; a cast would convert the
            // integer's value instead.
            std::memcpy(&single, &raw, sizeof single);
            switch (id) {
            case 1: parameters_.xCellSize = unsignedValue; break;
            case 2: parameters_.yCellSize = unsignedValue; break;
            case 3: parameters_.svmType = raw; break;
            case 4: parameters_.kernelType = raw; break;
            case 5: parameters_.xAugmentationStepCount = unsignedValue; break;
            case 6: parameters_.yAugmentationStepCount = unsignedValue; break;
            case 7: parameters_.xAugmentationStep = unsignedValue; break;
            case 8: parameters_.yAugmentationStep = unsignedValue; break;
            case 9: parameters_.tolerance = single; break;
            case 10: parameters_.reg1 = single; break;
            case 11: parameters_.reg2 = single; break;
            case 20: parameters_.pixelType = raw; break;
            case 21: parameters_.positiveWeight = single; break;
            default: parameters_.negativeWeight = single; break;
            }
        } else if (!buffer_.Skip(position_, field.type)) {
            return Fail("unreadable parameter");
        }
    }
    // Field 7 derives the feature count from both cell sizes, so neither may be zero by then.
    if (parameters_.xCellSize == 0 || parameters_.yCellSize == 0) {
        return Fail("zero cell size");
    }
    // Wider than what a record can hold: types 0, 3 and 4 pass here, and Run then refuses them as
    // incomplete.
    if (parameters_.svmType < 0 || parameters_.svmType > 5) {
        return Fail("unknown SVM type");
    }
    if (parameters_.kernelType < 0 || parameters_.kernelType > 6) {
        return Fail("unknown kernel type");
    }
    if (parameters_.pixelType != 0 && parameters_.pixelType != 1) {
        return Fail("unknown pixel type");
    }
    return true;
}

// Both dimensions must be present and nonzero, because the expected length of the support-vector
// list is computed from them. Other fields in the struct are skipped by their type.
bool Reader::ReadShape() {
    bool haveRows = false;
    bool haveColumns = false;
    for (;;) {
        FieldHeader field;
        if (!buffer_.ReadFieldBegin(position_, field)) {
            return Fail("truncated shape");
        }
        if (field.type == 0) {
            break;
        }
        if (field.id == 1 || field.id == 2) {
            int32_t raw = 0;
            if (!ReadInteger(field, raw)) {
                return false;
            }
            (field.id == 1 ? rows_ : columns_) = static_cast<uint32_t>(raw);
            (field.id == 1 ? haveRows : haveColumns) = true;
        } else if (!buffer_.Skip(position_, field.type)) {
            return Fail("unreadable shape");
        }
    }
    if (!haveRows || !haveColumns || rows_ == 0 || columns_ == 0) {
        return Fail("empty shape");
    }
    return true;
}

bool Reader::ReadLabels(const FieldHeader& field) {
    ListHeader list;
    // The header of this field says integer although a list follows. Write produces it that way,
    // so the check must stay as it is, and code that walks a record has to treat field 5
    // separately.
    if (field.type != IntegerType) {
        return Fail("field of the wrong type");
    }
    if (!buffer_.ReadListBegin(position_, list)) {
        return Fail("label list longer than the record");
    }
    if (list.elementType != IntegerType) {
        return Fail("label list of the wrong element type");
    }
    if (list.count <= 0) {
        return Fail("no labels");
    }
    labels_.resize(static_cast<size_t>(list.count));
    for (int32_t& label : labels_) {
        if (!buffer_.ReadI32(position_, label)) {
            return Fail("truncated label list");
        }
    }
    return true;
}

bool Reader::ReadField(const FieldHeader& field) {
    const int id = field.id;
    const bool known = id >= 1 && id <= 12;
    // A repeat would change a count or the labels after other arrays had been measured against
    // them, and would be counted twice towards completeness.
    if (known && Seen(id)) {
        return Fail("field repeated");
    }
    // The version has to come first because it sets the pixel type that the parameters may then
    // override. Unknown ids are exempt and may stand anywhere.
    if (id != 1 && known && !versionRead_) {
        return Fail("field before the version");
    }
    // Both values reflect the state on entry to this field; k is 0 until the labels of field 5
    // have been read.
    const bool twoSet = IsTwoSet(parameters_.svmType);
    const uint64_t k = labels_.size();
    switch (id) {
    case 1: {
        int32_t version = 0;
        if (!ReadInteger(field, version)) {
            return false;
        }
        if (version < 1 || version > ChainRecord::Version) {
            return Fail("unknown version");
        }
        // Without this a version 1 record that names no pixel type would take over the base's. A
        // pixel type in field 2 still replaces the zero, since the version is read before it.
        if (version == 1) {
            parameters_.pixelType = 0;
        }
        versionRead_ = true;
        break;
    }
    case 2:
        if (field.type != StructType) {
            return Fail("field of the wrong type");
        }
        if (!ReadParameters()) {
            return false;
        }
        break;
    case 3:
        if (field.type != StructType) {
            return Fail("field of the wrong type");
        }
        if (!ReadShape()) {
            return false;
        }
        break;
    case 4:
        if (field.type != FloatType) {
            return Fail("field of the wrong type");
        }
        if (!buffer_.ReadFloat(position_, gamma_)) {
            return Fail("truncated gamma");
        }
        break;
    case 5:
        if (!ReadLabels(field)) {
            return false;
        }
        break;
    case 6:
        if (!ReadCount(field, l_)) {
            return false;
        }
        break;
    case 7: {
        // The list length is cells times features per cell times support vectors, so all three
        // inputs have to be known. In the tests a 100 by 130 shape with cells of 40 has 336
        // features, and 5 support vectors need 1680 floats.
        if (!Seen(2) || !Seen(3) || !Seen(6)) {
            return Fail("support vectors before parameters, shape or count");
        }
        uint64_t cells = 0;
        const uint64_t rowCells = TrainParameters::CellCount(rows_, parameters_.yCellSize);
        const uint64_t columnCells = TrainParameters::CellCount(columns_, parameters_.xCellSize);
        uint64_t count = 0;
        // Shape values reach 2^32 - 1, so these products can exceed 64 bits. A wrapped product
        // could match a small list count while the model's real size was far larger.
        if (__builtin_mul_overflow(rowCells, columnCells, &cells) ||
            __builtin_mul_overflow(cells, TrainParameters::FeaturesPerCell, &featureCount_) ||
            __builtin_mul_overflow(featureCount_, l_, &count)) {
            return Fail("support vectors larger than any record");
        }
        if (!ReadListHeader(field, FloatType, count) || !ReadFloatRows(supportVectors_, l_, featureCount_, featureCount_)) {
            return false;
        }
        break;
    }
    case 8:
    case 11: {
        // With no labels k - 1 would wrap around to 2^64 - 1.
        if (k == 0 || !Seen(6)) {
            return Fail("coefficients before labels or count");
        }
        // Ends the parse without recording a reason, so Run can still accept the nine fields read
        // before it.
        if (id == 11 && !twoSet) {
            stoppedEarly_ = true;
            return false;
        }
        // Converts bytes to floats. For 3 labels and 5 support vectors the row is 32 bytes or 8
        // floats, so the list holds 10 values and the array 16.
        const uint64_t stride = ModelParameters::CoefficientStrideFor(l_) / 4;
        if (!ReadListHeader(field, FloatType, (k - 1) * l_) ||
            !ReadFloatRows(coefficients_[id == 8 ? 0 : 1], k - 1, l_, stride)) {
            return false;
        }
        break;
    }
    case 9:
    case 12:
        if (k == 0) {
            return Fail("offsets before labels");
        }
        if (id == 12 && !twoSet) {
            stoppedEarly_ = true;
            return false;
        }
        if (!ReadFloatList(field, rho_[id == 9 ? 0 : 1], PairCount(k))) {
            return false;
        }
        break;
    case 10: {
        if (k == 0 || !Seen(6)) {
            return Fail("per-label counts before labels or count");
        }
        if (!ReadListHeader(field, IntegerType, k)) {
            return false;
        }
        perLabel_.resize(k);
        // Each of the at most 2^31 - 1 counts is below 2^31, so the sum cannot overflow 64 bits.
        uint64_t sum = 0;
        for (uint64_t& count : perLabel_) {
            int32_t raw = 0;
            if (!buffer_.ReadI32(position_, raw)) {
                return Fail("truncated list");
            }
            if (raw < 0) {
                return Fail("negative count");
            }
            count = static_cast<uint64_t>(raw);
            sum += count;
        }
        // The classification walks the support vectors label by label.
        if (sum != l_) {
            return Fail("per-label counts do not add up to the support vectors");
        }
        break;
    }
    default:
        if (!buffer_.Skip(position_, field.type)) {
            return Fail("unreadable field");
        }
        // Leaves before the bit is set below: an unknown id can be negative or above 31, and
        // shifting by it would be undefined.
        return true;
    }
    // Reached only when the field was read and checked in full, so a set bit means its value can
    // be used by later fields.
    seen_ |= 1u << id;
    if (id >= 2) {
        ++counted_;
    }
    return true;
}

// Drives the parse and decides on the result. Bytes after the closing zero byte are not looked at.
SharedPtr<ModelParameters> Reader::Run(std::string& error) {
    for (;;) {
        FieldHeader field;
        if (!buffer_.ReadFieldBegin(position_, field)) {
            Fail("record without its closing zero byte");
            break;
        }
        if (field.type == 0 || !ReadField(field)) {
            break;
        }
    }
    // Parsing ends at the zero byte or at the first field that does not fit;
    // a one-set model followed by second-set fields keeps what was read.
    const bool complete = Seen(2) && ((parameters_.svmType == 1 || parameters_.svmType == 2)
                                          ? counted_ == 9
                                          : IsTwoSet(parameters_.svmType) && counted_ == 11);
    // Fields 2 to 10 make nine and fields 2 to 12 eleven; the version is not counted. A record
    // that ends properly but lacks a field has no recorded reason, hence the general text.
    if (!complete || (!error_.empty() && !stoppedEarly_)) {
        error = error_.empty() ? "incomplete record" : error_;
        return nullptr;
    }
    // Strides are handed over in bytes, so the feature count is multiplied by 4. The arrays are
    // moved out, which leaves this reader spent after one run.
    return MakeShared<ModelParameters>(parameters_, std::move(labels_), l_, std::move(supportVectors_),
                                       featureCount_ * 4, std::move(coefficients_[0]), std::move(coefficients_[1]),
                                       ModelParameters::CoefficientStrideFor(l_), gamma_, std::move(rho_[0]),
                                       std::move(rho_[1]), std::move(perLabel_), rows_, columns_);
}

}  // namespace

bool ChainRecord::Write(const ModelParameters& model, BytesBuffer& buffer) {
    const TrainParameters& parameters = model.trainParameters;
    const bool twoSet = IsTwoSet(parameters.svmType);
    // Refused before the first byte, so a model without a stored form leaves the buffer as it was.
    if (!twoSet && parameters.svmType != 1 && parameters.svmType != 2) {
        return false;
    }
    const uint64_t k = model.labels.size();
    const uint64_t l = model.supportVectorCount;
    const uint64_t d = model.featureCount;
    const uint64_t coefficientStride = model.coefficientStride / 4;
    const size_t coefficientSets = twoSet ? 2 : 1;
    // These bounds are what the loops below rely on when they index by row and stride. At least
    // one label is required because k - 1 is used as a row count and the reader refuses an empty
    // label list.
    if (k == 0 || k > INT32_MAX || model.supportVectorsPerLabel.size() != k || model.supportVectorStride / 4 < d ||
        model.supportVectors.Count() < l * (model.supportVectorStride / 4) || coefficientStride < l) {
        return false;
    }
    // Only the sets that will be written are checked; the second one may be empty for a one-set
    // model.
    for (size_t set = 0; set < coefficientSets; ++set) {
        if (model.coefficients[set].Count() < (k - 1) * coefficientStride || model.rho[set].size() != PairCount(k)) {
            return false;
        }
    }
    // The chain stops at the first refused write. From here on a false result can leave the
    // beginning of a record in the buffer.
    bool ok = WriteInteger(buffer, 1, Version) && buffer.WriteFieldBegin<TType::Struct>(FieldHeader{0, 2}) &&
              parameters.WriteFields(buffer) && buffer.WriteFieldStop() &&
              buffer.WriteFieldBegin<TType::Struct>(FieldHeader{0, 3}) && WriteInteger(buffer, 1, model.shapeRows) &&
              WriteInteger(buffer, 2, model.shapeColumns) && buffer.WriteFieldStop() &&
              buffer.WriteFieldBegin<TType::Float>(FieldHeader{0, 4}) && buffer.WriteFloat(model.gamma) &&
              buffer.WriteFieldBegin<TType::I32>(FieldHeader{0, 5}) &&
              buffer.WriteListBegin(ListHeader{IntegerType, static_cast<int32_t>(k)});
    for (uint64_t i = 0; ok && i < k; ++i) {
        ok = buffer.WriteI32(model.labels[i]);
    }
    // The order matters to the reader: the count goes before the support vectors and coefficients
    // that are checked against it. The offsets are written as a single row, so their stride of 0
    // is never used.
    ok = ok && WriteInteger(buffer, 6, l) &&
         WriteFloats(buffer, 7, model.supportVectors.Data(), l, d, model.supportVectorStride / 4) &&
         WriteFloats(buffer, 8, model.coefficients[0].Data(), k - 1, l, coefficientStride) &&
         WriteFloats(buffer, 9, model.rho[0].data(), 1, model.rho[0].size(), 0) &&
         buffer.WriteFieldBegin<TType::List>(FieldHeader{0, 10}) &&
         buffer.WriteListBegin(ListHeader{IntegerType, static_cast<int32_t>(k)});
    for (uint64_t i = 0; ok && i < k; ++i) {
        ok = buffer.WriteI32(static_cast<int32_t>(static_cast<uint32_t>(model.supportVectorsPerLabel[i])));
    }
    if (ok && twoSet) {
        ok = WriteFloats(buffer, 11, model.coefficients[1].Data(), k - 1, l, coefficientStride) &&
             WriteFloats(buffer, 12, model.rho[1].data(), 1, model.rho[1].size(), 0);
    }
    return ok && buffer.WriteFieldStop();
}

SharedPtr<ModelParameters> ChainRecord::Read(const BytesBuffer& buffer, const TrainParameters& base,
                                             std::string& error) {
    // Run writes the reason only when it refuses, so an older text from the caller would otherwise
    // remain after a success.
    error.clear();
    Reader reader(buffer, base);
    return reader.Run(error);
}

}  // namespace ORK710_NS
