/*
 * Reads a lens record from XML and keeps a focal code, taken from that record at construction and
 * replaceable later.
 */
#include "HalStandardLens.hpp"

namespace HalNs {

bool Lens::StandardLens::HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    return HalNs::HardwareInfo::ReadXml(context, node) &&
           ReadXmlBool(context, node, "./HasFocusAdjustment", HasFocusAdjustment);
}

BaseStandardLens::BaseStandardLens(Lens::StandardLens::HardwareInfo* hardwareInfo)
    : ConfigurableDevice(hardwareInfo), lensFocalCode_(hardwareInfo != nullptr ? hardwareInfo->LensFocalCode : -1) {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
}

// Accepts -1 to 9, where -1 is also the constructor's value without a record; a refused code
// leaves the old one.
bool BaseStandardLens::SetLensFocalCode(int32_t code) {
    if (code < -1 || code > 9) {
        return false;
    }
    lensFocalCode_ = code;
    return true;
}

}  // namespace HalNs
