/*
 * Checks the record format from both ends and the sizes derived in the model's constructor.
 * MakeModel builds complete models that are written, read back and compared, while RecordWriter
 * and Build assemble records field by field, so that one detail can be wrong at a time. Further
 * tests patch or cut the bytes of a written record. The hand-made records repeat the field layout
 * of ChainRecord::Write, so a change of format has to be made in both places.
 */
#include "ChainRecord.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ORK710_NS {
namespace {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FieldHeader;
using VivedOzuzoveDezezazudNs::ListHeader;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::TType;

// Steps of 0.25 are exact in binary at these sizes, so values can be compared for equality, and
// neighbours differ, so a shifted row or column shows up.
AlignedFloats Filled(size_t count, float first) {
    AlignedFloats values(count);
    for (size_t i = 0; i < count; ++i) {
        values.Data()[i] = first + static_cast<float>(i) * 0.25f;
    }
    return values;
}

// A model of k labels and l support vectors over a 100 x 130 shape with
// cells of 40 (d = 336), with a second coefficient set for SVM type 5.
SharedPtr<ModelParameters> MakeModel(int32_t svmType, size_t k = 3, uint64_t l = 5) {
    TrainParameters parameters;
    parameters.svmType = svmType;
    parameters.pixelType = 1;
    parameters.reg1 = 0.5f;
    parameters.negativeWeight = 2.5f;
    std::vector<int32_t> labels;
    std::vector<uint64_t> perLabel(k, 0);
    for (size_t i = 0; i < k; ++i) {
        // Gives -3, 4, 11: one negative label, and none equal to its index.
        labels.push_back(static_cast<int32_t>(7 * i) - 3);
    }
    for (uint64_t i = 0; i < l; ++i) {
        // Deals the support vectors out in turn, 5 over 3 labels as 2, 2, 1. The sum is always l,
        // which the reader insists on.
        ++perLabel[i % k];
    }
    // Has to match the feature count the constructor derives for this shape, since the writer
    // refuses a support-vector stride shorter than that.
    const uint64_t d = 336;
    // In bytes: 5 support vectors give 32, so each coefficient row below has 8 floats, the last 3
    // of them padding.
    const uint64_t stride = ModelParameters::CoefficientStrideFor(l);
    const bool two = svmType == 5;
    std::vector<float> rho1(k * (k - 1) / 2);
    for (size_t i = 0; i < rho1.size(); ++i) {
        rho1[i] = 0.125f * static_cast<float>(i + 1);
    }
    std::vector<float> rho2 = two ? std::vector<float>(rho1.size(), -1.5f) : std::vector<float>();
    // The constructor accepts any SVM type, so this also builds the models that the writer is
    // expected to refuse.
    return VivedOzuzoveDezezazudNs::MakeShared<ModelParameters>(
        parameters, labels, l, Filled(l * d, 1.0f), d * 4, Filled((k - 1) * stride / 4, -2.0f),
        two ? Filled((k - 1) * stride / 4, 3.0f) : AlignedFloats(), stride, 0.75f, rho1, rho2, perLabel, 100, 130);
}

// Compares only the stored columns. The padding is filled in a model from MakeModel but zero after
// reading, so comparing whole strides would fail. A failed ASSERT leaves just this helper, not the
// calling test.
void ExpectSameRows(const AlignedFloats& a, const AlignedFloats& b, uint64_t rows, uint64_t columns,
                    uint64_t stride) {
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < columns; ++c) {
            ASSERT_EQ(a.Data()[r * stride + c], b.Data()[r * stride + c]) << r << "," << c;
        }
    }
}

void ExpectEqualModels(const ModelParameters& a, const ModelParameters& b) {
    const TrainParameters& p = a.trainParameters;
    const TrainParameters& q = b.trainParameters;
    EXPECT_EQ(p.xCellSize, q.xCellSize);
    EXPECT_EQ(p.yCellSize, q.yCellSize);
    EXPECT_EQ(p.pixelType, q.pixelType);
    EXPECT_EQ(p.svmType, q.svmType);
    EXPECT_EQ(p.kernelType, q.kernelType);
    EXPECT_EQ(p.xAugmentationStepCount, q.xAugmentationStepCount);
    EXPECT_EQ(p.yAugmentationStep, q.yAugmentationStep);
    EXPECT_EQ(p.tolerance, q.tolerance);
    EXPECT_EQ(p.reg1, q.reg1);
    EXPECT_EQ(p.negativeWeight, q.negativeWeight);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.supportVectorCount, b.supportVectorCount);
    EXPECT_EQ(a.supportVectorsPerLabel, b.supportVectorsPerLabel);
    EXPECT_EQ(a.gamma, b.gamma);
    EXPECT_EQ(a.shapeRows, b.shapeRows);
    EXPECT_EQ(a.shapeColumns, b.shapeColumns);
    EXPECT_EQ(a.featureCount, b.featureCount);
    EXPECT_EQ(a.coefficientStride, b.coefficientStride);
    const uint64_t k = a.labels.size();
    // The feature count serves as stride because both models pack their support vectors without
    // padding.
    ExpectSameRows(a.supportVectors, b.supportVectors, a.supportVectorCount, a.featureCount, a.featureCount);
    for (int set = 0; set < 2; ++set) {
        EXPECT_EQ(a.rho[set], b.rho[set]);
        // Must be an ASSERT: if only one side were empty, the comparison below would read through
        // a null pointer.
        ASSERT_EQ(a.coefficients[set].Empty(), b.coefficients[set].Empty());
        if (!a.coefficients[set].Empty()) {
            ExpectSameRows(a.coefficients[set], b.coefficients[set], k - 1, a.supportVectorCount,
                           a.coefficientStride / 4);
        }
    }
}

// Field ids in the order they appear at the top level of a record.
std::vector<int> TopLevelIds(const BytesBuffer& buffer) {
    std::vector<int> ids;
    uint64_t position = 0;
    FieldHeader field;
    while (buffer.ReadFieldBegin(position, field) && field.type != 0) {
        ids.push_back(field.id);
        // The header of field 5 names an integer although a list follows, so a skip by type would
        // lose its place. The list header is read here and 4 bytes are stepped over for each
        // label.
        if (field.id == 5) {
            ListHeader list;
            EXPECT_TRUE(buffer.ReadListBegin(position, list));
            position += 4 * static_cast<uint64_t>(list.count);
        } else {
            EXPECT_TRUE(buffer.Skip(position, field.type));
        }
    }
    return ids;
}

SharedPtr<ModelParameters> ReadBack(const BytesBuffer& buffer, std::string& error,
                                    const TrainParameters& base = TrainParameters()) {
    return ChainRecord::Read(buffer, base, error);
}

// The ids are checked as well as the values, because the reader depends on their order. Only type
// 5 may add fields 11 and 12.
TEST(ChainRecordTest, RoundTripsEachStoredSvmType) {
    for (int32_t svmType : {1, 2, 5}) {
        SCOPED_TRACE(svmType);
        const auto model = MakeModel(svmType);
        BytesBuffer buffer;
        ASSERT_TRUE(ChainRecord::Write(*model, buffer));
        const std::vector<int> expected = svmType == 5 ? std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}
                                                       : std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        EXPECT_EQ(TopLevelIds(buffer), expected);
        std::string error;
        const auto back = ReadBack(buffer, error);
        ASSERT_TRUE(back) << error;
        ExpectEqualModels(*model, *back);
    }
}

// The smallest model: no coefficient rows, no pairs and no support vectors, so the lists of fields
// 7, 8 and 9 are all empty and must not be mistaken for failed allocations.
TEST(ChainRecordTest, RoundTripsOneLabelAndNoSupportVectors) {
    const auto model = MakeModel(2, 1, 0);
    BytesBuffer buffer;
    ASSERT_TRUE(ChainRecord::Write(*model, buffer));
    std::string error;
    const auto back = ReadBack(buffer, error);
    ASSERT_TRUE(back) << error;
    ExpectEqualModels(*model, *back);
}

TEST(ChainRecordTest, DerivedSizesFollowTheShape) {
    const auto model = MakeModel(1);
    // 100 rows in cells of 40 are raised to 3 cells or 120, and 130 columns to 4 cells or 160.
    EXPECT_EQ(model->cellRows, 120u);
    EXPECT_EQ(model->cellColumns, 160u);
    EXPECT_EQ(model->featureCount, 336u);
    EXPECT_EQ(model->patternRows, 122u);
    EXPECT_EQ(model->smoothingColumns, 166u);
    // MakeModel leaves the kernel type at its default, so this value also depends on that default
    // being one of the types 4 to 6.
    EXPECT_EQ(model->featureBlocks, 21u);
    EXPECT_EQ(model->featureRemainder, 0u);
    // The padded width of 166 splits into 5 blocks of 32 and 6 left over.
    EXPECT_EQ(model->smoothingRowBlocks, 5u);
    EXPECT_EQ(model->smoothingRowRemainder, 6u);
    EXPECT_EQ(model->coefficientStride, 32u);   // 5 floats raised to 16 bytes
}

// The kernels' feature blocks and the decisions' support-vector blocks.
TEST(ChainRecordTest, DerivedBlockCountsFollowKernelAndSvmType) {
    struct Case {
        int32_t svmType;
        int32_t kernelType;
        std::vector<uint64_t> perLabel;
        uint64_t featureBlocks, featureRemainder, svBlocks, svRemainder;
    } cases[] = {
        {1, 4, {20, 15}, 21, 0, 2, 3},          // two classes: l = 35 at once
        {1, 0, {20, 15}, 0, 336, 2, 3},         // dot-product kernels: no feature blocks
        {1, 3, {20, 15}, 0, 336, 2, 3},
        {1, 6, {17, 33, 5}, 21, 0, 1 + 2 + 1 + 0 + 2 + 0, 1 + 1 + 1 + 5 + 1 + 5},  // per class of each pair
        {2, 5, {35}, 21, 0, 2, 3},              // one-class: all at once
        {5, 4, {20, 15}, 21, 0, 4, 6},          // two sets
        {5, 4, {17, 33, 5}, 21, 0, 12, 28},
        {1, 4, {35}, 21, 0, 0, 0},              // one class: no pairs
    };
    for (const Case& c : cases) {
        TrainParameters parameters;
        parameters.svmType = c.svmType;
        parameters.kernelType = c.kernelType;
        uint64_t l = 0;
        for (uint64_t n : c.perLabel) {
            l += n;
        }
        // Empty arrays are enough here, because the constructor derives its sizes from the
        // parameters, the shape and the counts and does not touch the array contents.
        const ModelParameters model(parameters, std::vector<int32_t>(c.perLabel.size(), 0), l, AlignedFloats(), 0,
                                    AlignedFloats(), AlignedFloats(), 0, 1.0f, {}, {}, c.perLabel, 100, 130);
        EXPECT_EQ(model.featureBlocks, c.featureBlocks) << c.svmType << " " << c.kernelType;
        EXPECT_EQ(model.featureRemainder, c.featureRemainder) << c.svmType << " " << c.kernelType;
        EXPECT_EQ(model.supportVectorBlocks, c.svBlocks) << c.svmType << " " << c.perLabel.size();
        EXPECT_EQ(model.supportVectorRemainder, c.svRemainder) << c.svmType << " " << c.perLabel.size();
    }
}

TEST(ChainRecordTest, WriterRefusesSvmTypesWithoutStoredForm) {
    for (int32_t svmType : {0, 3, 4}) {
        BytesBuffer buffer;
        EXPECT_FALSE(ChainRecord::Write(*MakeModel(svmType), buffer)) << svmType;
    }
}

// Record builder for hand-made records.
struct RecordWriter {
    // The methods ignore the results of the writes; a record that came out short would show up as
    // a wrong verdict in the tests.
    BytesBuffer buffer;
    void Integer(int16_t id, int32_t value) {
        buffer.WriteFieldBegin<TType::I32>(FieldHeader{0, id});
        buffer.WriteI32(value);
    }
    // Each value goes out as an integer field, including those a test wants out of range.
    void Parameters(std::vector<std::pair<int16_t, int32_t>> fields) {
        buffer.WriteFieldBegin<TType::Struct>(FieldHeader{0, 2});
        for (auto [id, value] : fields) {
            Integer(id, value);
        }
        buffer.WriteFieldStop();
    }
    void Shape(int32_t rows, int32_t columns) {
        buffer.WriteFieldBegin<TType::Struct>(FieldHeader{0, 3});
        Integer(1, rows);
        Integer(2, columns);
        buffer.WriteFieldStop();
    }
    void Gamma() {
        buffer.WriteFieldBegin<TType::Float>(FieldHeader{0, 4});
        buffer.WriteFloat(1.0f);
    }
    // Mirrors the writer: an integer field header followed directly by a list, where 8 is the
    // element type of the labels.
    void Labels(std::vector<int32_t> labels) {
        buffer.WriteFieldBegin<TType::I32>(FieldHeader{0, 5});
        buffer.WriteListBegin(ListHeader{8, static_cast<int32_t>(labels.size())});
        for (int32_t label : labels) {
            buffer.WriteI32(label);
        }
    }
    // Writes count elements but can announce a different number in the header. A negative declared
    // value means the two agree.
    void List(int16_t id, int32_t elementType, int32_t count, int32_t declared = -1) {
        buffer.WriteFieldBegin<TType::List>(FieldHeader{0, id});
        buffer.WriteListBegin(ListHeader{elementType, declared < 0 ? count : declared});
        for (int32_t i = 0; i < count; ++i) {
            // Element type 5 is written as floats, anything else as integers; both take 4 bytes,
            // so a wrong type does not shift what follows.
            elementType == 5 ? buffer.WriteFloat(0.5f) : buffer.WriteI32(1);
        }
    }
};

// A one-label, one-support-vector, 40 x 40 model of SVM type 1 built field by
// field; each case changes one step.
struct Case {
    const char* name;
    int version = 2;
    // Pairs of parameter id and value. Field 3 set to 1 selects SVM type 1, and everything else
    // comes from the base parameters.
    std::vector<std::pair<int16_t, int32_t>> parameters{{3, 1}};
    int32_t rows = 40;
    bool supportVectorsFirst = false;
    // One support vector over a single cell has 28 features.
    int32_t supportVectorCount = 28;
    int32_t supportVectorElementType = 5;
    int32_t declaredCount = -1;
    std::vector<int32_t> labels{4};
    // The count stored for the first label; the record holds one support vector, so only 1 adds
    // up.
    int32_t perLabel = 1;
    bool truncate = false;
    bool closed = true;
    bool accepted = false;
};

BytesBuffer Build(const Case& c) {
    RecordWriter w;
    w.Integer(1, c.version);
    w.Parameters(c.parameters);
    w.Shape(c.rows, 40);
    w.Gamma();
    w.Labels(c.labels);
    // Moves field 7 in front of the count in field 6, on which its expected length depends.
    if (c.supportVectorsFirst) {
        w.List(7, c.supportVectorElementType, c.supportVectorCount, c.declaredCount);
    }
    w.Integer(6, 1);
    if (!c.supportVectorsFirst) {
        w.List(7, c.supportVectorElementType, c.supportVectorCount, c.declaredCount);
    }
    const int32_t k = static_cast<int32_t>(c.labels.size());
    // One label needs no coefficient rows and no offsets, so both lists are empty but still
    // present: the reader counts fields, not elements.
    w.List(8, 5, k > 0 ? k - 1 : 0);
    w.List(9, 5, k * (k > 0 ? k - 1 : 0) / 2);
    w.buffer.WriteFieldBegin<TType::List>(FieldHeader{0, 10});
    w.buffer.WriteListBegin(ListHeader{8, k});
    for (int32_t i = 0; i < k; ++i) {
        // The first label gets the whole count and the others 0, so the sum equals perLabel.
        w.buffer.WriteI32(i == 0 ? c.perLabel : 0);
    }
    if (c.closed) {
        w.buffer.WriteFieldStop();
    }
    if (c.truncate) {
        // Takes the closing zero byte and the last fields with it, unlike the case that only
        // leaves out the closing byte.
        w.buffer.Resize(w.buffer.Count() - 40);
    }
    return BytesBuffer(w.buffer);
}

TEST(ChainRecordTest, ReaderChecksEveryFieldAgainstTheRecord) {
    // Members that are not named keep the values of the well-formed record, so each refusal can be
    // traced to the one change listed.
    const Case cases[] = {
        {.name = "well formed", .accepted = true},
        {.name = "version 1", .version = 1, .accepted = true},
        {.name = "version 0", .version = 0},
        {.name = "version 3", .version = 3},
        {.name = "zero cell size", .parameters = {{3, 1}, {1, 0}}},
        {.name = "unknown SVM type", .parameters = {{3, 9}}},
        {.name = "negative SVM type", .parameters = {{3, -1}}},
        {.name = "SVM type without stored form", .parameters = {{3, 0}}},
        {.name = "unknown kernel type", .parameters = {{3, 1}, {4, 7}}},
        {.name = "unknown pixel type", .parameters = {{3, 1}, {20, 2}}},
        {.name = "two-set type without its sets", .parameters = {{3, 5}}},
        {.name = "empty shape", .rows = 0},
        {.name = "support vectors before their count", .supportVectorsFirst = true},
        {.name = "support-vector count off by one", .supportVectorCount = 27},
        {.name = "support vectors as integers", .supportVectorElementType = 8},
        {.name = "count larger than the record", .supportVectorCount = 28, .declaredCount = 1 << 30},
        {.name = "no labels", .labels = {}},
        {.name = "per-label counts not adding up", .perLabel = 2},
        {.name = "truncated", .truncate = true},
        {.name = "no closing zero byte", .closed = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto model = ReadBack(Build(c), error);
        // Model and reason must agree: an accepted record leaves the error empty, and a refused
        // one gives both an empty pointer and a text.
        EXPECT_EQ(static_cast<bool>(model), c.accepted) << error;
        EXPECT_EQ(error.empty(), c.accepted) << error;
    }
}

TEST(ChainRecordTest, PixelTypeOfOldRecordsIsZero) {
    TrainParameters base;
    // Differs from the 0 that version 1 forces, so the two versions can be told apart. The built
    // records carry no pixel type of their own, and version 2 therefore keeps the base's 1.
    base.pixelType = 1;
    for (int version : {1, 2}) {
        std::string error;
        const auto model = ReadBack(Build(Case{.name = "", .version = version}), error, base);
        ASSERT_TRUE(model) << error;
        EXPECT_EQ(model->trainParameters.pixelType, version == 1 ? 0 : 1);
        EXPECT_EQ(model->trainParameters.kernelType, base.kernelType);   // not in the record: the base's
    }
}

TEST(ChainRecordTest, OneSetModelIgnoresTrailingSecondSet) {
    const auto two = MakeModel(5);
    BytesBuffer record;
    ASSERT_TRUE(ChainRecord::Write(*two, record));
    // Re-label the stored SVM type as 1: the value of parameter field 3 is the
    // first integer after the header of parameter field 3.
    uint8_t* bytes = record.GetBuffer();
    // Type code 8, the id 3 in two bytes and the value 5 in four, high byte first; the last byte
    // of the match is therefore the one to change.
    const uint8_t pattern[] = {8, 0, 3, 0, 0, 0, 5};
    uint8_t* at = static_cast<uint8_t*>(memmem(bytes, record.Count(), pattern, sizeof pattern));
    // Must stop the test here, as the next statement writes through the pointer.
    ASSERT_NE(at, nullptr);
    at[6] = 1;
    std::string error;
    // The reader has nine fields when it meets field 11 and stops there. Field 12 and the closing
    // byte are not read, yet the model counts as complete.
    const auto model = ReadBack(record, error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->trainParameters.svmType, 1);
    EXPECT_TRUE(model->coefficients[1].Empty());
    EXPECT_TRUE(model->rho[1].empty());
}

TEST(ChainRecordTest, EveryTruncationIsRefused) {
    for (int32_t svmType : {1, 5}) {
        BytesBuffer full;
        ASSERT_TRUE(ChainRecord::Write(*MakeModel(svmType, 2, 3), full));
        // Runs from the empty record to the one that lacks only its last byte, the closing zero.
        // The full length is left out because it is valid.
        for (int32_t length = 0; length < full.Count(); ++length) {
            BytesBuffer part(reinterpret_cast<const char*>(full.GetBuffer()), length);
            std::string error;
            // For type 5 this includes the cut right after field 10, where a one-set model would
            // already have all its fields.
            EXPECT_FALSE(ReadBack(part, error)) << svmType << " " << length;
        }
    }
}

}  // namespace
}  // namespace ORK710_NS
