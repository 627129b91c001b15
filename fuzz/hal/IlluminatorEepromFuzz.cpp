// Arbitrary bytes as an accessory EEPROM image in both layouts, and as a
// parameter area of both record byte orders. Texts never grow past their
// fields, and parsing the same bytes twice gives the same contents.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HalIlluminatorEeprom.hpp"

using namespace HalNs::IMX;

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

bool Printable(const std::string& text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

bool Same(const EEPromData& a, const EEPromData& b) {
    return a.serialNumber == b.serialNumber && a.modelName == b.modelName && a.partNumber == b.partNumber &&
           a.publicModelName == b.publicModelName && a.modelRelease == b.modelRelease &&
           a.layoutWord == b.layoutWord && a.chainCount == b.chainCount && a.strobedCurrent == b.strobedCurrent &&
           a.continuousCurrent == b.continuousCurrent && a.modelCode == b.modelCode &&
           std::memcmp(a.groupFactor, b.groupFactor, sizeof a.groupFactor) == 0;
}

template <class Data>
void CheckImage(const std::vector<uint8_t>& image, const EepromLayout& layout) {
    Data data;
    parseIlluminatorEeprom(image.data(), image.size(), layout, data);
    Check(data.serialNumber.size() <= layout.SerialNumber.Length);
    Check(data.modelName.size() <= layout.ModelName.Length);
    Check(data.partNumber.size() <= layout.PartNumber.Length);
    Check(data.modelRelease == "Unknown" || data.modelRelease.size() <= 32);
    Check(Printable(data.publicModelName) && Printable(data.modelRelease));
    Check(data.modelCode != -1 || data.publicModelName.size() <= 5 || data.publicModelName[3] < '0' ||
          data.publicModelName[3] > '9' || data.publicModelName[4] < '0' || data.publicModelName[4] > '9');
    Data again;
    parseIlluminatorEeprom(image.data(), image.size(), layout, again);
    Check(Same(data, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > MaxEepromSize) {
        return 0;
    }
    // Exact-size copies, so that any read past the end is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    EEPromData qn;
    Check(qn.parseSpecialParams(bytes.empty() ? nullptr : bytes.data(), bytes.size()) == !bytes.empty());
    EEPromDataBrv715 brv;
    Check(brv.parseSpecialParams(bytes.empty() ? nullptr : bytes.data(), bytes.size()) == !bytes.empty());

    CheckImage<EEPromData>(bytes, Qn47xEepromLayout);
    CheckImage<EEPromDataBrv715>(bytes, Brv715EepromLayout);
    // The same bytes as the parameter area behind the fixed fields.
    std::vector<uint8_t> behind(Qn47xEepromLayout.Parameters.Offset, 0xFF);
    behind.insert(behind.end(), bytes.begin(), bytes.end());
    CheckImage<EEPromData>(behind, Qn47xEepromLayout);
    return 0;
}
