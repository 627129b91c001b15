/*
 * Writes the training parameters into a byte buffer as numbered fields, integers and enumerations
 * as I32 and the real numbers as floats. Each field is a header with its id followed by the value,
 * and the first write that fails ends the sequence with false. No end marker follows the last
 * field here.
 */
#include "TrainParameters.hpp"

#include "ZIDUD.BytesBuffer.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;

namespace train_parameters {
namespace {

using VivedOzuzoveDezezazudNs::FieldHeader;
using VivedOzuzoveDezezazudNs::TType;

// Keeps the low 32 bits of the value: 4294967295 goes out as -1 and 4294967297 as 1.
bool WriteInteger(BytesBuffer& buffer, int16_t id, uint64_t value) {
    return buffer.WriteFieldBegin<TType::I32>(FieldHeader{0, id}) &&
           buffer.WriteI32(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

bool WriteSingle(BytesBuffer& buffer, int16_t id, float value) {
    return buffer.WriteFieldBegin<TType::Float>(FieldHeader{0, id}) && buffer.WriteFloat(value);
}

}  // namespace
}  // namespace train_parameters

bool TrainParameters::WriteFields(BytesBuffer& buffer) const {
    using namespace train_parameters;
    // Fields go out in this order, not by id: 20 stands between 4 and 5, so sorting the calls
    // would change the bytes.
    return WriteInteger(buffer, 1, xCellSize) && WriteInteger(buffer, 2, yCellSize) &&
           WriteInteger(buffer, 3, static_cast<uint32_t>(svmType)) &&
           WriteInteger(buffer, 4, static_cast<uint32_t>(kernelType)) &&
           WriteInteger(buffer, 20, static_cast<uint32_t>(pixelType)) &&
           WriteInteger(buffer, 5, xAugmentationStepCount) && WriteInteger(buffer, 6, yAugmentationStepCount) &&
           WriteInteger(buffer, 7, xAugmentationStep) && WriteInteger(buffer, 8, yAugmentationStep) &&
           WriteSingle(buffer, 9, tolerance) && WriteSingle(buffer, 10, reg1) && WriteSingle(buffer, 11, reg2) &&
           WriteSingle(buffer, 21, positiveWeight) && WriteSingle(buffer, 22, negativeWeight);
}

}  // namespace ORK710_NS
