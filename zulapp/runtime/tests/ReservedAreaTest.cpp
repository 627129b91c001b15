// Device information: the handover environment, the INI files, their "NA"
// and range rules, the published record and the training record's binary form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FilesPaths.hpp"
#include "ReservedArea.hpp"
#include "TestFiles.hpp"
#include "ZIDUD.BytesBuffer.hpp"

namespace reserved_area_test {

using namespace VivedOzuzoveDezezazudNs;

namespace {

using namespace std::string_literals;

// Covers the way from files on disk to the published device record. The fixture writes a good set
// of files into its own folder, a test replaces one of them, and LoadReservedArea reads them all
// into a DeviceInformation. ReservedArea::Publish then makes that record visible to the static
// getters, so a test has to publish before it reads through them. The remaining tests check the
// MAC address parser, the printable-text check and the binary form of the training record without
// any files.
const std::string GoodHandover = "gel=PCBA2716\0gel_revision=3\0"s;
// Three values here are not numbers: MaxGain and AugmentationStep are NA and KernelType is abc.
// The load still succeeds, and the first test expects 4294967295, 10 and 4 for them.
const std::string GoodModel =
    "; device model\n"
    "[DeviceInfo]\n"
    "ModelName = 628-105\n"
    "OrderNumber=518206999\n"
    "SerialNumber=SN 0042\n"
    "Brand=ACME\n"
    "PublicFamilyName=Vision\n"
    "PublicModelName=V100\n"
    "NumberOfBanks=16\n"
    "MinExposureTime=5\n"
    "MaxExposureTime=900\n"
    "MinGain=2\n"
    "MaxGain=NA\n"
    "[ChainInfo]\n"
    "FovRow=480\n"
    "FovCol=640\n"
    "CellSize=20\n"
    "AugmentationStepCount=4\n"
    "AugmentationStep=NA\n"
    "PixelType=1\n"
    "SvmType=2\n"
    "KernelType=abc\n"
    "Reg1=0.5\n"
    "PositiveWeight=2.5\n";
const std::string GoodNetwork = "[Network]\nProfinetIOMacAddress1=00:1A:2B:3C:4D:5E\n[usb0]\ndeviceName=usbX\n";
const std::string GoodVersion = "PublicVersion=2.3.4\n";
// LensType 3, Displacement 300 and MaxFocusDistance 1001 are not accepted and read back as 4, 11
// and 400. The view angle 3600 and the minimum distance 50 are kept as written.
const std::string GoodHead =
    "[CameraHeadInfo]\nSensorBoardId=7\n[LensInfo]\nLensType=3\nFocalLength=16\nDisplacement=300\n"
    "HorizontalViewAngle=3600\nMinFocusDistance=50\nMaxFocusDistance=1001\n";

// eth0 and usb0 exist, eth1 does not.
bool FakeInterfaces(const char* name) { return std::strcmp(name, "eth1") != 0; }

class DeviceInformationTest : public testing::Test {
protected:
    void SetUp() override {
        folder = TestFiles::MakeFolder("devinfo");
        FilesPaths::Reset();
        // The root is not the test folder itself because the INI files lie under
        // "<root>/../.config". With the folder as root they would land outside it, where TearDown
        // does not remove them.
        ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::RootFolder, (folder + "root").c_str()));
        ASSERT_TRUE(FilesPaths::ApplicationFolders());
        // The files go to the derived paths, so this has to come after the rebuild above.
        WriteAll(GoodHandover, GoodModel, GoodNetwork, GoodVersion, GoodHead);
    }
    void TearDown() override {
        FilesPaths::Reset();
        TestFiles::Remove(folder);
    }

    // Returns void because the ASSERT macros leave the function with a plain return. Such a
    // failure ends this helper only, not the test that called it.
    static void WriteAll(const std::string& handover, const std::string& model, const std::string& network,
                         const std::string& version, const std::string& head) {
        ASSERT_TRUE(TestFiles::Write(FilesPaths::HandoverEnvironmentFilePath(), handover));
        ASSERT_TRUE(TestFiles::Write(FilesPaths::ModelIniFilePath(), model));
        ASSERT_TRUE(TestFiles::Write(FilesPaths::NetworkIniFilePath(), network));
        ASSERT_TRUE(TestFiles::Write(FilesPaths::VersionApplIniFilePath(), version));
        ASSERT_TRUE(TestFiles::Write(FilesPaths::CameraHeadIniFilePath(), head));
    }

    // The interface check is passed in, so the expected device names do not depend on the machine
    // that runs the tests. Results go to the shared info member, which tests with several cases
    // reset themselves before each load.
    bool Load() { return LoadReservedArea(info, FakeInterfaces); }

    std::string folder;
    DeviceInformation info;
};

TEST_F(DeviceInformationTest, LoadsAndPublishesEveryFile) {
    ASSERT_TRUE(Load());
    EXPECT_EQ(info.loaded, 1);
    EXPECT_EQ(info.gel.code, 17u);
    EXPECT_EQ(info.gel.revision, 3);
    // Both handover records stay in the map as text, besides being decoded into gel.code and
    // gel.revision.
    EXPECT_EQ(info.environment.size(), 2u);
    EXPECT_STREQ(info.modelName, "628-105");
    EXPECT_STREQ(info.publicFamilyModelSeparator, ":");
    EXPECT_EQ(info.maxGain, 4294967295u);
    EXPECT_EQ(info.minResponseTime, 10u);
    EXPECT_EQ(info.maxResponseTime, 300u);
    // Slots 0, 1 and 2 stand for eth0, eth1 and usb0. An existing interface gets its own name,
    // eth1 stays empty because the check denies it, and the deviceName in the [usb0] section
    // replaces "usb0".
    EXPECT_STREQ(info.deviceNames[0], "eth0");
    EXPECT_STREQ(info.deviceNames[1], "");
    EXPECT_STREQ(info.deviceNames[2], "usbX");
    EXPECT_STREQ(info.publicVersion, "2.3.4");

    ReservedArea::Publish(info);
    EXPECT_TRUE(ReservedArea::BoardName().IsEqualTo("PCBA2716"));
    EXPECT_TRUE(ReservedArea::ModelName().IsEqualTo("628-105"));
    EXPECT_TRUE(ReservedArea::PublicFamilyName().IsEqualTo("Vision"));
    EXPECT_TRUE(ReservedArea::PublicModelName().IsEqualTo("V100"));
    EXPECT_EQ(ReservedArea::PublicVersion().ToString(), "2.3.4");
    EXPECT_TRUE(ReservedArea::OrderNumber().IsEqualTo("518206999"));
    EXPECT_TRUE(ReservedArea::SerialNumber().IsEqualTo("SN 0042"));
    EXPECT_TRUE(ReservedArea::Brand().IsEqualTo("ACME"));
    EXPECT_TRUE(ReservedArea::IsMacAddressValid());
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(std::memcmp(ReservedArea::MacAddress(), mac, 6), 0);
    EXPECT_EQ(ReservedArea::NumberOfBanks(), 16u);
    EXPECT_EQ(ReservedArea::MinExposureTime(), 5u);
    EXPECT_EQ(ReservedArea::MaxExposureTime(), 900u);
    EXPECT_EQ(ReservedArea::MinGain(), 2u);
    EXPECT_EQ(ReservedArea::MaxGain(), 4294967295u);
    EXPECT_EQ(ReservedArea::FovRow(), 480u);
    EXPECT_EQ(ReservedArea::FovCol(), 640u);
    EXPECT_EQ(ReservedArea::SensorBoardId(), 7u);
    // Out-of-range values take their defaults.
    EXPECT_EQ(ReservedArea::LensType(), 4u);
    // The file gives a focal length of 16, and the getter returns the code for it, not the length.
    EXPECT_EQ(ReservedArea::FocalLengthCode(), 5);
    EXPECT_EQ(ReservedArea::Displacement(), 11);
    EXPECT_EQ(ReservedArea::HorizontalViewAngle(), 3600);
    EXPECT_EQ(ReservedArea::MinFocusDistance(), 50u);
    EXPECT_EQ(ReservedArea::MaxFocusDistance(), 400u);
    EXPECT_EQ(ReservedArea::Environment().at("gel"), "PCBA2716");

    const ORK710_NS::TrainParameters& train = ReservedArea::TrainParams();
    // The file has one CellSize, one step count and one step; each sets the x and the y field
    // alike.
    EXPECT_EQ(train.xCellSize, 20u);
    EXPECT_EQ(train.yCellSize, 20u);
    EXPECT_EQ(train.xAugmentationStepCount, 4u);
    EXPECT_EQ(train.yAugmentationStepCount, 4u);
    EXPECT_EQ(train.xAugmentationStep, 10u);
    EXPECT_EQ(train.yAugmentationStep, 10u);
    EXPECT_EQ(train.pixelType, 1);
    EXPECT_EQ(train.svmType, 2);
    EXPECT_EQ(train.kernelType, 4);
    EXPECT_FLOAT_EQ(train.tolerance, 0.00001f);
    EXPECT_FLOAT_EQ(train.reg1, 0.5f);
    EXPECT_FLOAT_EQ(train.reg2, 0.0f);
    EXPECT_FLOAT_EQ(train.positiveWeight, 2.5f);
    EXPECT_FLOAT_EQ(train.negativeWeight, 1.0f);
}

TEST_F(DeviceInformationTest, HandoverEnvironmentTable) {
    // The texts with zero bytes need the s suffix: a plain literal turned into a std::string would
    // end at the first zero. A zero byte and a semicolon both end a record, and one separator at
    // the very end is allowed. A second one makes an empty record, which fails the whole text. A
    // newline does not separate, so "PCBA2716\n" is an unknown board with code 99.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        uint32_t code;
        int32_t revision;
        std::size_t entries;
    } cases[] = {
        {"zero separators", GoodHandover, true, 17, 3, 2},
        {"semicolons, no final separator", "gel=PCBA2749;gel_revision=-2", true, 20, -2, 2},
        {"blanks, escapes and a comment", " # gel=GEL4710 ; gel = PCBA2723 \0x\\;y = a\\;b"s, true, 18, 1, 2},
        {"newline is an ordinary character", "gel=PCBA2716\n;gel_revision=4\n;", true, 99, 4, 2},
        {"no gel_revision", "gel=PCBA2716\0"s, true, 17, 1, 1},
        {"empty value is not stored", "gel=PCBA2731;gel_revision=\0"s, true, 19, 1, 1},
        {"later record wins", "gel=GEL4710;gel=PCBA2731\0"s, true, 19, 1, 1},
        {"unknown board", "gel=XYZ1\0"s, true, 99, 1, 1},
        {"two zero bytes at the end", GoodHandover + "\0"s, false, 0, 0, 0},
        {"empty record inside", "gel=PCBA2716;;gel_revision=3"s, false, 0, 0, 0},
        {"record without =", "gel=PCBA2716;junk;"s, false, 0, 0, 0},
        {"empty file", "", false, 0, 0, 0},
        {"no gel", "gel_revision=3;", false, 0, 0, 1},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(TestFiles::Write(FilesPaths::HandoverEnvironmentFilePath(), c.text));
        info = DeviceInformation{};
        // An old entry must not survive a new parse: the first case expects 2 entries, not 3, and
        // malformed text leaves 0.
        info.environment["stale"] = "1";
        EXPECT_EQ(Load(), c.ok) << c.name;
        EXPECT_EQ(info.environment.size(), c.entries) << c.name;
        if (c.ok) {
            EXPECT_EQ(info.gel.code, c.code) << c.name;
            EXPECT_EQ(info.gel.revision, c.revision) << c.name;
        }
    }
    // The first record starts with # after a blank and is dropped up to its semicolon. In the
    // others the blanks around names and values are trimmed, and a backslash keeps the semicolon
    // as text, so the last record becomes "x;y" with the value "a;b".
    const std::string escaped = " # gel=GEL4710 ; gel = PCBA2723 \0x\\;y = a\\;b"s;
    DeviceInformation::Map parsed;
    // The length is passed along because the text holds a zero byte, at which a C string would
    // end.
    ASSERT_TRUE(ParseHandoverEnvironment(escaped.data(), escaped.size(), parsed));
    EXPECT_EQ(parsed, (DeviceInformation::Map{{"gel", "PCBA2723"}, {"x;y", "a;b"}}));

    info = DeviceInformation{};
    // An unknown board name is no load error: the record gets code 99 and is published under the
    // name "Unknown".
    ASSERT_TRUE(TestFiles::Write(FilesPaths::HandoverEnvironmentFilePath(), "gel=Other\0"s));
    ASSERT_TRUE(Load());
    ReservedArea::Publish(info);
    EXPECT_TRUE(ReservedArea::BoardName().IsEqualTo("Unknown"));
    EXPECT_TRUE(ReservedArea::PublicFamilyName().IsEqualTo("Vision"));

    // A missing file fails and leaves the map as it was.
    std::remove(FilesPaths::HandoverEnvironmentFilePath());
    // The single entry counted below is this one. A file that cannot be read leaves the map alone,
    // whereas malformed text empties it.
    info.environment = {{"kept", "yes"}};
    EXPECT_FALSE(Load());
    EXPECT_EQ(info.environment.size(), 1u);
}

TEST_F(DeviceInformationTest, ModelFileRules) {
    const std::string base = "[DeviceInfo]\nModelName=m\n";
    // The serial number literal is split after \x01 because a hex escape takes in every hex digit
    // that follows, including the 3 and the 4. A number is read up to the first character that
    // does not belong to it, so "12abc" gives 12. In the rows that fail to load, the last three
    // columns are not used.
    struct Case {
        const char* name;
        std::string model;
        bool ok;
        const char* brand;
        const char* serial;
        uint32_t maxGain;
    } cases[] = {
        {"empty brand", base + "Brand=\n", true, "CORVANTIS", "123456789", 4294967295u},
        {"control character", base + "SerialNumber=12\x01" "34\n", true, "CORVANTIS", "Not Valid", 4294967295u},
        {"max gain NA", base + "MaxGain=NA\n", true, "CORVANTIS", "123456789", 4294967295u},
        {"max gain with junk", base + "MaxGain=12abc\n", true, "CORVANTIS", "123456789", 12u},
        {"comment line", base + " ; Brand\nBrand=B\n", true, "B", "123456789", 4294967295u},
        {"line without =", base + "Brand\n", false, "", "", 0},
        {"duplicate section", base + "[DeviceInfo]\n", false, "", "", 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(TestFiles::Write(FilesPaths::ModelIniFilePath(), c.model));
        info = DeviceInformation{};
        EXPECT_EQ(Load(), c.ok) << c.name;
        if (!c.ok) {
            // The invalid file fills nothing: the fields keep what they held.
            EXPECT_STREQ(info.modelName, "") << c.name;
            // 8 is the value of a fresh record and 6 the one a valid file without the key leads
            // to, so this field tells whether the model file was applied at all.
            EXPECT_EQ(info.trainParameters.xAugmentationStepCount, 8u) << c.name;
            continue;
        }
        EXPECT_EQ(info.trainParameters.xAugmentationStepCount, 6u) << c.name;
        ReservedArea::Publish(info);
        EXPECT_TRUE(ReservedArea::Brand().IsEqualTo(c.brand)) << c.name;
        EXPECT_TRUE(ReservedArea::SerialNumber().IsEqualTo(c.serial)) << c.name;
        EXPECT_EQ(ReservedArea::MaxGain(), c.maxGain) << c.name;
        // Without a PublicFamilyName the board name stands in, here from the handover file that
        // SetUp wrote.
        EXPECT_TRUE(ReservedArea::PublicFamilyName().IsEqualTo("PCBA2716")) << c.name;
    }
}

TEST_F(DeviceInformationTest, VersionAndLensRules) {
    // The load result and the published version are separate matters. A file without the key, or
    // one that does not parse, fails the load, while 0.0.0 and abc load without error; all four
    // end up as 1.0.0.
    struct Case {
        const char* name;
        std::string version;
        bool ok;
        const char* published;
    } versions[] = {
        {"no PublicVersion", "Other=1\n", false, "1.0.0"},
        {"0.0.0", "PublicVersion=0.0.0\n", true, "1.0.0"},
        {"not a version", "PublicVersion=abc\n", true, "1.0.0"},
        {"suffix and build", "PublicVersion=1.5.0-rc+6\n", true, "1.5.0-rc+6"},
        {"invalid file", "PublicVersion\n", false, "1.0.0"},
    };
    for (const Case& c : versions) {
        ASSERT_TRUE(TestFiles::Write(FilesPaths::VersionApplIniFilePath(), c.version));
        info = DeviceInformation{};
        EXPECT_EQ(Load(), c.ok) << c.name;
        // Publishing happens after a failed load too, to show that the getter still returns a
        // usable version.
        ReservedArea::Publish(info);
        EXPECT_EQ(ReservedArea::PublicVersion().ToString(), c.published) << c.name;
    }

    // The focal code depends on the length: 0 and no entry give 2, 35 gives 7, and 8, which has no
    // code, gives -1. A displacement of 255 is still accepted, while the 300 in GoodHead is not.
    struct Lens {
        std::string head;
        uint32_t lensType;
        int32_t focalCode;
        uint32_t displacement;
    } lenses[] = {
        {"[LensInfo]\nLensType=3\nFocalLength=8\n", 4, -1, 11},
        {"[LensInfo]\nLensType=1\nFocalLength=0\nDisplacement=255\n", 1, 2, 255},
        {"[LensInfo]\nLensType=NA\nFocalLength=35\n", 4, 7, 11},
        {"[CameraHeadInfo]\n", 4, 2, 11},
    };
    // The last version case leaves a file that fails the load, so a good one has to be back before
    // the lens cases can expect success.
    ASSERT_TRUE(TestFiles::Write(FilesPaths::VersionApplIniFilePath(), GoodVersion));
    for (const Lens& c : lenses) {
        ASSERT_TRUE(TestFiles::Write(FilesPaths::CameraHeadIniFilePath(), c.head));
        info = DeviceInformation{};
        EXPECT_TRUE(Load()) << c.head;
        ReservedArea::Publish(info);
        EXPECT_EQ(ReservedArea::LensType(), c.lensType) << c.head;
        EXPECT_EQ(ReservedArea::FocalLengthCode(), c.focalCode) << c.head;
        EXPECT_EQ(ReservedArea::Displacement(), c.displacement) << c.head;
    }
    // Nothing is loaded here, so the 7 reaches Publish as it is. It reads back as 2, not as the 4
    // that unaccepted values from the file end in.
    info = DeviceInformation{};
    info.lensType = 7;
    ReservedArea::Publish(info);
    EXPECT_EQ(ReservedArea::LensType(), 2u);
}

TEST_F(DeviceInformationTest, NetworkFile) {
    ASSERT_TRUE(TestFiles::Write(FilesPaths::NetworkIniFilePath(),
                                 "[Network]\nProfinetIOMacAddress1=00:1A:2B:3C:4D:5E:6F\n[eth1]\ndeviceName=lan2\n"));
    ASSERT_TRUE(Load());
    // Seven groups are one too many for an address. The text is dropped and the address counts as
    // not valid, but the load goes on and succeeds.
    EXPECT_STREQ(info.macAddressText, "");
    EXPECT_STREQ(info.deviceNames[0], "eth0");
    // A name given in the file is used even though the interface check denies eth1.
    EXPECT_STREQ(info.deviceNames[1], "lan2");
    EXPECT_STREQ(info.deviceNames[2], "usb0");
    ReservedArea::Publish(info);
    EXPECT_FALSE(ReservedArea::IsMacAddressValid());

    ASSERT_TRUE(TestFiles::Write(FilesPaths::NetworkIniFilePath(), "[Other]\nk=v\n"));
    ASSERT_TRUE(LoadReservedArea(info, [](const char*) { return false; }));
    // With no address key the text becomes twelve zeros, unlike the rejected address above, which
    // leaves it empty.
    EXPECT_STREQ(info.macAddressText, "000000000000");
    // The record was not reset between the two loads, so the names "eth0" and "usb0" from the
    // first one have to be cleared by the second.
    EXPECT_STREQ(info.deviceNames[0], "");
    EXPECT_STREQ(info.deviceNames[2], "");
}

TEST(MacAddress, Forms) {
    // Digits may stand alone or in pairs parted by colons, dashes or blanks. "0:1A:2B:3C:4D:5E:"
    // has the 17 characters of a separated address but its separators in the wrong places, so the
    // length alone does not decide.
    struct Case {
        const char* text;
        bool ok;
        uint8_t bytes[6];
    } cases[] = {
        {"001A2B3C4D5E", true, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"00-1A-2B-3C-4D-5E", true, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"a0:b1:c2:d3:e4:f5", true, {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}},
        {"00 1A 2B 3C 4D 5E", true, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"001A2B3C4D", false, {}},
        {"001A2B3C4D5G", false, {}},
        {"0:1A:2B:3C:4D:5E:", false, {}},
        {"00:1A:2B:3C:4D:5E:", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        // The array starts with ones so that a failed parse can be seen to clear it: the {} in the
        // table stands for six zero bytes.
        uint8_t bytes[6] = {1, 1, 1, 1, 1, 1};
        EXPECT_EQ(ParseMacAddress(c.text, bytes), c.ok) << c.text;
        EXPECT_EQ(std::memcmp(bytes, c.bytes, 6), 0) << c.text;
    }
}

TEST(Printable, Texts) {
    EXPECT_TRUE(IsPrintable(""));
    EXPECT_TRUE(IsPrintable("Model 1-2_3"));
    EXPECT_FALSE(IsPrintable("a\tb"));
    // Bytes above the ASCII range are refused as well, here the two UTF-8 bytes of an accented
    // letter.
    EXPECT_FALSE(IsPrintable("caf\xc3\xa9"));
}

TEST(TrainParameters, WritesFieldsInTheirOrder) {
    ORK710_NS::TrainParameters train;
    train.xCellSize = 0x100000028;  // only the low 32 bits are written
    train.pixelType = -1;
    train.reg2 = -2.0f;
    BytesBuffer buffer;
    ASSERT_TRUE(train.WriteFields(buffer));
    // Each field takes seven bytes: a kind (8 for integers, 5 for floats), a two-byte number and a
    // four-byte value, high byte first. The 14 fields make 98 bytes. The order is not numeric: 20
    // follows 4, and 21 and 22 come last. For the values set above, 0x100000028 becomes 40, -1
    // becomes four 0xFF bytes and -2.0f becomes C0 00 00 00.
    const uint8_t expected[] = {
        8, 0, 1,  0, 0, 0, 40,  8, 0, 2,  0, 0, 0, 40,  8, 0, 3,  0, 0, 0, 1,  8, 0, 4,  0, 0, 0, 4,
        8, 0, 20, 0xFF, 0xFF, 0xFF, 0xFF,  8, 0, 5,  0, 0, 0, 8,  8, 0, 6,  0, 0, 0, 8,
        8, 0, 7,  0, 0, 0, 8,  8, 0, 8,  0, 0, 0, 8,
        5, 0, 9,  0x37, 0x27, 0xC5, 0xAC,  5, 0, 10, 0x3C, 0xA3, 0xD7, 0x0A,  5, 0, 11, 0xC0, 0x00, 0x00, 0x00,
        5, 0, 21, 0x3F, 0x80, 0x00, 0x00,  5, 0, 22, 0x3F, 0x80, 0x00, 0x00,
    };
    // The length is checked first and ends the test on a mismatch, so the comparison below cannot
    // read past a shorter buffer. It also shows that nothing is written after the last field.
    ASSERT_EQ(buffer.GetLength(), static_cast<int32_t>(sizeof expected));
    EXPECT_EQ(std::memcmp(buffer.UnderlyingBuffer(), expected, sizeof expected), 0);
}

}  // namespace

}  // namespace reserved_area_test
