// The accessory EEPROM parser: the parameter tables of both byte orders,
// the texts at their offsets, the model code, the generated accessory
// images, and damaged images whose offsets and lengths point past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "HalIlluminatorEeprom.hpp"
#include "HalTestTree.hpp"

namespace illuminator_eeprom_test {

using namespace HalNs::IMX;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds parameter areas and whole images byte by byte, parses them and checks the decoded fields.
// The helpers le, word and text make values, record puts a header before one, join chains records,
// and parse runs the result through a fresh data object; the image tests call
// parseIlluminatorEeprom, which also reads the texts ahead of the area. The expected results
// follow one pattern: a field keeps its initial value unless a well-formed record sets it, and a
// damaged record does not make the parse fail.
void le(Bytes& bytes, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// One record: QN-47x order (index, code little-endian) or BRV715 order
// (code, index big-endian); the length is that of the value unless given.
Bytes record(bool brv, uint16_t code, uint16_t index, const Bytes& value, int64_t length = -1) {
    Bytes bytes;
    if (brv) {
        // Code 0xFB00 with index 3 gives FB 00 00 03 here, but 03 00 00 FB in the other order.
        bytes = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), static_cast<uint8_t>(index >> 8),
                 static_cast<uint8_t>(index)};
    } else {
        le(bytes, index, 2);
        le(bytes, code, 2);
    }
    // The length is little-endian in both orders. A negative argument means the real size; an
    // explicit one may differ from it, as 0xFFFFFFF8 does, and int64_t holds that number without
    // becoming negative.
    le(bytes, static_cast<uint32_t>(length < 0 ? static_cast<int64_t>(value.size()) : length), 4);
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}

Bytes word(uint32_t value) {
    Bytes bytes;
    le(bytes, value, 4);
    return bytes;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Parses an exact-size copy, so that a read past the end is a real overrun.
template <class Data = EEPromData>
Data parse(const Bytes& area, bool* result = nullptr) {
    Data data;
    // data() of an empty vector may or may not be null, so null is passed explicitly and the test
    // does not depend on the library.
    const bool ok = data.parseSpecialParams(area.empty() ? nullptr : area.data(), area.size());
    if (result != nullptr) {
        *result = ok;
    }
    return data;
}

TEST(IlluminatorEeprom, EmptyAndErasedAreasGiveNoParameters) {
    bool ok = true;
    parse(Bytes{}, &ok);
    EXPECT_FALSE(ok) << "no bytes";
    // An erased chip reads as 0xFF throughout. The parse succeeds and leaves the initial values,
    // such as chain count 1 and group factors of 1000000.
    const EEPromData erased = parse(Bytes(84, 0xFF), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(erased.chainCount, 1);
    EXPECT_EQ(erased.modelRelease, "Unknown");
    EXPECT_EQ(erased.paramFC03, 0xFF);
    EXPECT_EQ(erased.groupFactor[6], 1000000u);
    // Eight bytes or fewer hold no record, whatever they say.
    EXPECT_EQ(parse(record(false, 0xFA02, 0, {})).strobedCurrent, 0u);
}

TEST(IlluminatorEeprom, QnRecordsAndTheirConditions) {
    std::string release32(32, 'R');
    // Index 5 is the sixth character, so five R remain; the length of 32 is still accepted where
    // 33 is not.
    release32[5] = '\x01';
    struct Case {
        const char* name;
        Bytes area;
        std::function<bool(const EEPromData&)> holds;
    } cases[] = {
        {"0xFA02 with index 3 is taken", record(false, 0xFA02, 3, word(1500)),
         [](const EEPromData& d) { return d.strobedCurrent == 1500; }},
        {"0xFA03 with index 1 is ignored", record(false, 0xFA03, 1, {6}),
         [](const EEPromData& d) { return d.chainCount == 1; }},
        {"0xFA03 with index 0 sets the chain count", record(false, 0xFA03, 0, {6}),
         [](const EEPromData& d) { return d.chainCount == 6; }},
        {"0xFB00 index 0x0107 sets nothing", record(false, 0xFB00, 0x0107, word(5)),
         [](const EEPromData& d) {
             // The low byte of the index picks the factor: 0x0106 sets entry 6 in the next case,
             // while 0x0107 would be entry 7 and must leave the whole array at 1000000.
             for (uint32_t f : d.groupFactor) {
                 if (f != 1000000) return false;
             }
             return true;
         }},
        {"0xFB00 index 0x0106 sets DiffusedGroup", record(false, 0xFB00, 0x0106, word(750000)),
         [](const EEPromData& d) { return d.groupFactor[6] == 750000 && d.groupFactor[5] == 1000000; }},
        {"a 33-byte release is ignored", record(false, 0xFA09, 0, text(std::string(33, 'R'))),
         [](const EEPromData& d) { return d.modelRelease == "Unknown"; }},
        {"a 32-byte release ends at its first unprintable byte", record(false, 0xFA09, 0, text(release32)),
         [](const EEPromData& d) { return d.modelRelease == "RRRRR"; }},
        {"0xFC06 with 2 bytes is ignored", record(false, 0xFC06, 0, {1, 2}),
         [](const EEPromData& d) { return !d.accessoryValue1.Present; }},
        {"0xFC06 with 4 bytes is present", record(false, 0xFC06, 0, word(0xFFFFFFFE)),
         [](const EEPromData& d) { return d.accessoryValue1.Present && d.accessoryValue1.Value == -2; }},
        {"flags, bytes and texts in a row",
         join({record(false, 0xFA05, 0, {1}), record(false, 0xFC01, 0, {2}), record(false, 0xFC05, 0, {3}),
               record(false, 0xFC00, 0, text("QN-472 Dome")), record(false, 0xFA0C, 9, word(600))}),
         [](const EEPromData& d) {
             // Records of different kinds must not disturb each other. A flag byte of 2 counts as
             // set, 0xFA0C is taken with index 9, and hasRedSpot stays false as no record here
             // sets it.
             return d.hasGreenSpot && d.hasFeedback360 && d.photobiologicalRisk == 3 &&
                    d.publicModelName == "QN-472 Dome" && d.continuousCurrent == 600 && !d.hasRedSpot;
         }},
        {"an end code stops the list", join({record(false, 0x0000, 0, {1}), record(false, 0xFA03, 0, {6})}),
         [](const EEPromData& d) { return d.chainCount == 1; }},
    };
    for (const Case& c : cases) {
        bool ok = false;
        // An ignored record is not an error, so ok is expected to be true for the rejected values
        // too.
        EXPECT_TRUE(c.holds(parse(c.area, &ok))) << c.name;
        EXPECT_TRUE(ok) << c.name;
    }
}

TEST(IlluminatorEeprom, UnknownCodesAreWarnedAndSkipped) {
    testing::internal::CaptureStdout();
    const EEPromData data = parse(join({record(false, 0xAB12, 3, {1}), record(false, 0xFA03, 0, {2})}));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("parseSpecialParams:"), std::string::npos) << log;
    // The warning prints code and index as one number: 0xAB12 and 3 become 0xAB120003.
    EXPECT_NE(log.find(" - Warn - unknown illuminator eeprom parameter 0xAB120003"), std::string::npos) << log;
    EXPECT_EQ(data.chainCount, 2) << "parsing goes on";
}

TEST(IlluminatorEeprom, Brv715KnowsOnlyGroupFactorsInItsByteOrder) {
    const EEPromDataBrv715 central = parse<EEPromDataBrv715>(record(true, 0xFB00, 3, word(900000)));
    EXPECT_EQ(central.groupFactor[3], 900000u);
    EXPECT_TRUE(central.hasGreenSpot && central.hasRedSpot && central.hasLaserAiming) << "preset by its parser";
    EXPECT_FALSE(central.hasBuzzer);

    testing::internal::CaptureStdout();
    // The bytes 03 00 00 FB read big-endian are code 0x0300 and index 0x00FB, together 0x030000FB,
    // printed without the leading zero. The record is unknown and skipped, so factor 3 keeps
    // 1000000.
    const EEPromDataBrv715 swapped = parse<EEPromDataBrv715>(record(false, 0xFB00, 3, word(900000)));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("unknown illuminator eeprom parameter 0x30000FB"),
              std::string::npos);
    EXPECT_EQ(swapped.groupFactor[3], 1000000u);

    testing::internal::CaptureStdout();
    parse<EEPromDataBrv715>(record(true, 0xFA03, 0, {6}));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("0xFA030000"), std::string::npos);
}

TEST(IlluminatorEeprom, ModelCodeFromThePublicNameUnlessGiven) {
    // These 44 bytes fill the image up to the parameter area, so records joined after them are the
    // ones the parser finds.
    Bytes image(44, 0xFF);
    const Bytes named = join({image, record(false, 0xFC00, 0, text("QN-47 Ring"))});
    EEPromData data;
    parseIlluminatorEeprom(named.data(), named.size(), Qn47xEepromLayout, data);
    EXPECT_EQ(data.modelCode, 47);

    // The name record is still there and comes first; the explicit code 12 wins over the 47 taken
    // from the name.
    const Bytes given = join({named, record(false, 0xFC08, 0, word(12))});
    parseIlluminatorEeprom(given.data(), given.size(), Qn47xEepromLayout, data);
    EXPECT_EQ(data.modelCode, 12);

    const Bytes shortName = join({image, record(false, 0xFC00, 0, text("QN-47"))});
    // The same object is used again, so -1 also shows that the 12 of the previous parse is gone.
    parseIlluminatorEeprom(shortName.data(), shortName.size(), Qn47xEepromLayout, data);
    EXPECT_EQ(data.modelCode, -1) << "five characters are not more than five";
}

// A record's length that reaches past the area is not followed, and values
// shorter than their kind are not read from the next record's bytes.
TEST(IlluminatorEeprom, LengthsAreCheckedAgainstTheArea) {
    // Some cases show what an unchecked read would give. The two bytes 10 00 followed by the next
    // record's index 00 00 would read as 16, a byte value of no bytes would take the next record's
    // 0 as chain count, and 0xFFFFFFF8 plus the 8 header bytes wraps to 0 in 32 bits.
    struct Case {
        const char* name;
        Bytes area;
        uint32_t strobed;
        uint8_t chains;
    } cases[] = {
        {"value cut off by the end", join({record(false, 0xFA03, 0, {6}), record(false, 0xFA02, 0, {0xDC, 0x05}, 4)}),
         0, 6},
        {"length near 2^32", join({record(false, 0xFA02, 0, word(7), 0xFFFFFFF8), record(false, 0xFA03, 0, {6})}), 0,
         1},
        {"32-bit value of 2 bytes", join({record(false, 0xFA02, 0, {0x10, 0x00}), record(false, 0xFA03, 0, {6})}), 0,
         6},
        {"byte value of no bytes", join({record(false, 0xFA03, 0, {}), record(false, 0xFA02, 0, word(9))}), 9, 1},
        // Found by fuzzing: a length that would carry the next record's offset around.
        {"wrapping length", Bytes{0x4A, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26, 0x26}, 0, 1},
        {"header cut off by the end", join({record(false, 0xFA03, 0, {6}), Bytes{0x00, 0x00, 0x02, 0xFA, 0x04}}), 0,
         6},
    };
    for (const Case& c : cases) {
        bool ok = false;
        const EEPromData data = parse(c.area, &ok);
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(data.strobedCurrent, c.strobed) << c.name;
        EXPECT_EQ(data.chainCount, c.chains) << c.name;
    }
}

TEST(IlluminatorEeprom, TextsAndWordComeOnlyFromBytesOfTheImage) {
    Bytes image = text("C12345678");
    // The serial is zero-filled after its ninth character. The model starts at 16 and the image
    // ends at 20, so the part number stays empty.
    image.resize(16, 0);
    const Bytes model = text("QN-4");
    image.insert(image.end(), model.begin(), model.end());   // ends inside the model field
    EEPromData data;
    data.serialNumber = "stale";
    parseIlluminatorEeprom(image.data(), image.size(), Qn47xEepromLayout, data);
    EXPECT_EQ(data.serialNumber, "C12345678");
    EXPECT_EQ(data.modelName, "QN-4");
    EXPECT_EQ(data.partNumber, "");
    EXPECT_EQ(data.layoutWord, 0u) << "only 4 bytes make the word";

    // With no bytes there is nothing to read, so the serial of the previous parse has to be
    // replaced by the reset itself.
    parseIlluminatorEeprom(nullptr, 0, Brv715EepromLayout, data);
    EXPECT_EQ(data.serialNumber, "") << "the initial values again";
    EXPECT_EQ(data.modelRelease, "Unknown");
}

// The generated accessory images read as their tables say.
TEST(IlluminatorEeprom, GeneratedAccessoryImages) {
    const std::string folder = HalTest::GenerateTree("accessories", "eeprom");
    ASSERT_FALSE(folder.empty());
    struct Case {
        const char* file;
        bool brv;
        const char* serial;
        const char* model;
        const char* part;
        const char* publicName;
        uint8_t chains;
        int32_t modelCode;
    } cases[] = {
        {"QN-470", false, "C47000001", "QN-470", "93A470001", "QN-470 Ring", 2, 47},
        {"QN-472", false, "C47200001", "QN-472", "93A472001", "QN-472 Dome", 6, 47},
        {"QN-47x", false, "C47X00001", "QN-47x", "93A47X001", "", 2, -1},
        {"BRV715", true, "B71500001", "BRV715", "93B715001", "", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = HalTest::ReadText(folder + "/" + c.file + ".eeprom");
        ASSERT_FALSE(bytes.empty());
        EEPromDataBrv715 brv;
        EEPromData qn;
        // Both branches are lvalues and the derived one converts to the base, so data refers to
        // brv or qn itself without a copy. Parsing through it still follows the rules of the
        // object's own class.
        EEPromData& data = c.brv ? brv : qn;
        parseIlluminatorEeprom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                               c.brv ? Brv715EepromLayout : Qn47xEepromLayout, data);
        EXPECT_EQ(data.serialNumber, c.serial);
        EXPECT_EQ(data.modelName, c.model);
        EXPECT_EQ(data.partNumber, c.part);
        EXPECT_EQ(data.publicModelName, c.publicName);
        EXPECT_EQ(data.chainCount, c.chains);
        // The two images with a public name give 47; QN-47x and BRV715 have none and give -1.
        EXPECT_EQ(data.modelCode, c.modelCode);
        if (c.brv) {
            EXPECT_EQ(data.groupFactor[3], 900000u);
            EXPECT_EQ(data.layoutWord, 0x0201u);
        } else {
            EXPECT_EQ(data.strobedCurrent, 1500u);
            EXPECT_EQ(data.continuousCurrent, 600u);
            EXPECT_EQ(data.groupFactor[1], 950000u);
            EXPECT_TRUE(data.accessoryValue1.Present);
        }
    }
    // RemoveTree deletes the parent of this folder, which is the directory GenerateTree made for
    // the tag.
    HalTest::RemoveTree(folder);
}

}  // namespace

}  // namespace illuminator_eeprom_test
