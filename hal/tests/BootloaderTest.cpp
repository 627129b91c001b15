// The boot device: images built by mkimage behind the vector-table prefix
// are checked, written to and read back from a device image under the
// simulation root; the version text table; size and offset checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "HalBootloader.hpp"
#include "HalDeviceAccess.hpp"
#include "HalTestTree.hpp"

namespace bootloader_test {

using HalNs::FirmwareVersion;
using HalNs::IMX::Bootloader;
namespace BootLoader = HalNs::IMX::BootLoader;

namespace {

// Counted from the start of the image, not of the device. Written at ImageOffset, the FIT lands on
// the device at 0x8400 + 0x57C00 = 0x60000.
constexpr uint64_t FitOffset = 0x57C00;
constexpr uint64_t ImageOffset = 0x8400;

// The two incbin names are relative, so mkimage has to run in the folder that holds p1.bin and
// p2.bin. The description at the root is the text the version is parsed from; MakeImage fills it
// in for each image.
const char* const ItsTemplate = R"(/dts-v1/;
/ {
    description = "@DESCRIPTION@";
    #address-cells = <1>;
    images {
        uboot {
            description = "U-Boot";
            data = /incbin/("p1.bin");
            type = "standalone";
            arch = "arm64";
            compression = "none";
            load = <0x40200000>;
        };
        atf {
            description = "ATF";
            data = /incbin/("p2.bin");
            type = "firmware";
            arch = "arm64";
            compression = "none";
            load = <0x920000>;
        };
    };
    configurations {
        default = "conf";
        conf {
            description = "boot";
            firmware = "uboot";
            loadables = "atf";
        };
    };
};
)";

class BootloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder. The trailing slash matters, as file names are appended directly.
        folder = ::testing::TempDir() + "bootloader_" + std::to_string(::getpid()) + "/";
        ASSERT_TRUE(HalTest::Run("rm -rf '" + folder + "' && mkdir -p '" + folder + "dev'"));
        ASSERT_TRUE(HalTest::WriteText(folder + "p1.bin", std::string(1000, 'U')));
        // 333 is not a multiple of 4, so with external data this part takes 336 bytes. The
        // expected data length is therefore 1000 + 336 = 1336, a number the tests below rely on.
        ASSERT_TRUE(HalTest::WriteText(folder + "p2.bin", std::string(333, 'A')));
        device = new Bootloader(new BootLoader::HardwareInfo());
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp. The pointer is then still null,
        // and deleting null does nothing.
        delete device;
        // The root is set through a static call and would outlive this fixture, so it is reset
        // before the folder it points to is removed.
        HalNs::DeviceAccess::SetSimulationRoot("");
        HalTest::Run("rm -rf '" + folder + "'");
    }

    // A FIT made by mkimage with the given options (external data with -E),
    // behind the vector table and padding up to the FIT offset; empty when
    // mkimage failed.
    std::vector<uint8_t> MakeImage(const std::string& description, const std::string& options = "-E",
                                   const uint8_t ivtVersion = 0x41) {
        // Works on a copy, so the template keeps its placeholder for the next call. The 13 is the
        // length of the placeholder with both @ signs; a renamed placeholder needs a new count.
        std::string its = ItsTemplate;
        its.replace(its.find("@DESCRIPTION@"), 13, description);
        // The options go into the command unquoted on purpose: "-E -p 0x1000" must reach mkimage
        // as three arguments, and an empty string as none.
        if (!HalTest::WriteText(folder + "boot.its", its) ||
            !HalTest::Run("cd '" + folder + "' && mkimage -f boot.its " + options + " boot.itb >/dev/null 2>&1")) {
            return {};
        }
        const std::string fit = HalTest::ReadText(folder + "boot.itb");
        // Zeros fill the space up to the FIT. Apart from the four bytes set next, everything
        // before FitOffset stays zero.
        std::vector<uint8_t> image(FitOffset, 0);
        image[0] = 0xD1;
        image[1] = 0x00;
        image[2] = 0x20;
        image[3] = ivtVersion;
        image.insert(image.end(), fit.begin(), fit.end());
        return image;
    }

    // Reads the total size from a flattened device tree header, a big-endian 32-bit number at byte
    // 4: 00 00 04 10 gives 0x410 = 1040. With -E it covers the structure without the external
    // data. The image must reach at least 8 bytes past FitOffset, so callers first assert that
    // MakeImage did not return an empty one.
    static uint32_t FitTotalSize(const std::vector<uint8_t>& image) {
        const uint8_t* at = image.data() + FitOffset + 4;
        return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
    }

    std::string folder;
    Bootloader* device = nullptr;
};

TEST_F(BootloaderTest, ChecksMkimageImagesBehindTheVectorTable) {
    const std::vector<uint8_t> image = MakeImage("IMX-Boot 2.5.7-rc1");
    ASSERT_FALSE(image.empty()) << "mkimage failed";
    FirmwareVersion version;
    ASSERT_TRUE(device->CheckImage(image.data(), image.size(), version));
    EXPECT_EQ(version.Major, 2u);
    EXPECT_EQ(version.Minor, 5u);
    EXPECT_EQ(version.Patch, 7u);
    // The description has no place for a build number, so -1 stands for "none" here, while 0 could
    // be read as a real number.
    EXPECT_EQ(version.BuildNumber, -1);
    EXPECT_EQ(version.Suffix, "rc1");

    // The image ends where mkimage's file does: behind the external data
    // (1000 + 333 bytes), the last image's padded to 4 bytes too.
    const uint64_t length = FitOffset + FitTotalSize(image) + 1336;
    // Ties the computed length to the real file size first. Only then do the next two checks show
    // that the limit is exact: the full length passes, one byte less fails.
    ASSERT_EQ(length, image.size());
    EXPECT_TRUE(device->CheckImage(image.data(), length, version));
    EXPECT_FALSE(device->CheckImage(image.data(), length - 1, version));
    // A flattened device tree header is 40 bytes long, so 39 bytes behind FitOffset end just
    // inside it and no size field may be relied on.
    EXPECT_FALSE(device->CheckImage(image.data(), FitOffset + 39, version));

    // Built from the same description and options as the accepted image, so the refusal comes down
    // to the fourth byte, 0x40 in place of 0x41.
    const std::vector<uint8_t> wrongIvt = MakeImage("IMX-Boot 2.5.7-rc1", "-E", 0x40);
    EXPECT_FALSE(device->CheckImage(wrongIvt.data(), wrongIvt.size(), version));

    // Embedded data only: the image is the structure itself.
    const std::vector<uint8_t> embedded = MakeImage("IMX-Boot 1.0.0", "");
    ASSERT_FALSE(embedded.empty());
    // Without -E the total size already includes both data properties, so no 1336 is added.
    EXPECT_TRUE(device->CheckImage(embedded.data(), FitOffset + FitTotalSize(embedded), version));
    EXPECT_FALSE(device->CheckImage(embedded.data(), FitOffset + FitTotalSize(embedded) - 1, version));
    // The same variable held "rc1" after the first check; a description without a suffix must not
    // leave the old one behind.
    EXPECT_EQ(version.Suffix, "");

    EXPECT_FALSE(device->CheckImage(MakeImage("Other 1.2.3").data(), image.size(), version));
}

TEST_F(BootloaderTest, RefusesImagesBeyondTheBootAreaOrWithDataOutsideTheImage) {
    std::vector<uint8_t> image = MakeImage("IMX-Boot 3.1.4");
    ASSERT_FALSE(image.empty());
    FirmwareVersion version;
    const uint32_t fitSize = FitTotalSize(image);

    // A data size that reaches past the boot area (and past 4 GiB with its
    // offset): refused however large the buffer claims to be.
    std::vector<uint8_t> huge = image;
    // The explicit length is needed because the first byte is NUL; without it the string would be
    // empty and would match at position 0.
    const std::string sizeNeedle("\x00\x00\x01\x4d", 4);  // the 333-byte data-size
    // The search covers the structure alone, so the external data behind it cannot give a match.
    std::string fit(huge.begin() + FitOffset, huge.begin() + FitOffset + fitSize);
    const size_t at = fit.find(sizeNeedle);
    ASSERT_NE(at, std::string::npos);
    // Turns the size into 0xFFFFFFFF. Added to any offset above zero this no longer fits 32 bits,
    // so a sum in 32-bit arithmetic would wrap to a small, plausible end.
    for (int i = 0; i < 4; ++i) {
        huge[FitOffset + at + i] = 0xFF;
    }
    EXPECT_FALSE(device->CheckImage(huge.data(), huge.size(), version));
    EXPECT_FALSE(device->WriteImage(huge.data(), huge.size()));

    // A valid image larger than MaxCapsuleSize.
    BootLoader::HardwareInfo* small = new BootLoader::HardwareInfo();
    // The limit is changed through the pointer after the device was built, and the device sees it,
    // so it works with this very object and not with a copy. The first limit lacks the 1336 data
    // bytes; the second equals the image size, which shows that the limit is inclusive.
    small->MaxCapsuleSize = static_cast<uint32_t>(FitOffset + fitSize);
    Bootloader limited(small);
    EXPECT_FALSE(limited.CheckImage(image.data(), image.size(), version));
    small->MaxCapsuleSize = static_cast<uint32_t>(FitOffset + fitSize + 1336);
    EXPECT_TRUE(limited.CheckImage(image.data(), image.size(), version));
}

TEST_F(BootloaderTest, WritesReadsAndVersionsTheImageOnTheSimulatedDevice) {
    // From here /dev/mmcblk0 means dev/mmcblk0 in the test folder, the file created next. It has
    // to exist before the device is used.
    ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(folder));
    // Device image of 5 MiB of 0x5A; the boot area is rewritten in place.
    ASSERT_TRUE(HalTest::Run("head -c 5242880 /dev/zero | tr '\\0' 'Z' > '" + folder + "dev/mmcblk0'"));
    FirmwareVersion version;
    // A device filled with Z has neither the vector table bytes nor a FIT, so reading a version
    // has to fail and not return leftovers.
    EXPECT_FALSE(device->GetVersion(version));

    std::vector<uint8_t> image = MakeImage("IMX-Boot 4.2.0-beta");
    ASSERT_FALSE(image.empty());
    const uint64_t length = FitOffset + FitTotalSize(image) + 1336;
    // WriteImage is given the longer buffer and has to find the end from the image's own sizes. A
    // stray 0xEE would show up below as a changed byte at ImageOffset + length.
    image.resize(length + 100, 0xEE);  // bytes beyond the image are not written
    ASSERT_TRUE(device->WriteImage(image.data(), image.size()));

    const std::string disk = HalTest::ReadText(folder + "dev/mmcblk0");
    // An unchanged size shows that the device file was neither truncated nor extended; the next
    // three checks cover the bytes before, inside and right behind the image.
    ASSERT_EQ(disk.size(), 5242880u);
    EXPECT_EQ(disk.substr(0, ImageOffset), std::string(ImageOffset, 'Z'));
    EXPECT_EQ(disk.compare(ImageOffset, length, reinterpret_cast<const char*>(image.data()), length), 0);
    EXPECT_EQ(disk[ImageOffset + length], 'Z');

    ASSERT_TRUE(device->GetVersion(version));
    EXPECT_EQ(version.Major, 4u);
    EXPECT_EQ(version.Suffix, "beta");

    std::vector<uint8_t> read(0x400000, 0);
    // ReadImage reports a buffer that is too small with -1, whether it ends inside the FIT header
    // (39 of 40 bytes) or one byte before the end of the image. With room to spare it returns the
    // image length, not the buffer size.
    EXPECT_EQ(device->ReadImage(read.data(), FitOffset + 39), -1);
    EXPECT_EQ(device->ReadImage(read.data(), length - 1), -1);
    ASSERT_EQ(device->ReadImage(read.data(), read.size()), static_cast<int64_t>(length));
    EXPECT_TRUE(std::equal(read.begin(), read.begin() + static_cast<long>(length), image.begin()));
}

// Images whose sizes are not multiples of 4, their data found by offset
// (-E) or by absolute position (-E -p): mkimage's whole file is written and
// read back byte for byte, the padding behind the last image included.
TEST_F(BootloaderTest, ReadsBackUnalignedMkimageImagesByteForByte) {
    ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(folder));
    std::string kernel(1001, '\0');
    // The values run 1, 8, 15 and so on, wrapping at 256 (i = 37 gives 260, stored as 4).
    // Neighbouring bytes differ, so data read from a shifted offset does not compare equal, as a
    // run of one letter would.
    for (size_t i = 0; i < kernel.size(); ++i) {
        kernel[i] = static_cast<char>(i * 7 + 1);
    }
    ASSERT_TRUE(HalTest::WriteText(folder + "p1.bin", kernel));
    for (const char* options : {"-E", "-E -p 0x1000"}) {
        SCOPED_TRACE(options);
        // Each pass starts from a fresh device; otherwise bytes of the first image could remain
        // where the second pass expects a Z.
        ASSERT_TRUE(HalTest::Run("head -c 5242880 /dev/zero | tr '\\0' 'Z' > '" + folder + "dev/mmcblk0'"));
        const std::vector<uint8_t> image = MakeImage("IMX-Boot 5.0.1-u", options);
        ASSERT_FALSE(image.empty()) << "mkimage failed";

        FirmwareVersion version;
        EXPECT_TRUE(device->CheckImage(image.data(), image.size(), version));
        // The last byte is padding behind the 333-byte part, so even an image that lacks nothing
        // but padding is refused.
        EXPECT_FALSE(device->CheckImage(image.data(), image.size() - 1, version));
        ASSERT_TRUE(device->WriteImage(image.data(), image.size()));
        const std::string disk = HalTest::ReadText(folder + "dev/mmcblk0");
        EXPECT_EQ(disk.compare(ImageOffset, image.size(), reinterpret_cast<const char*>(image.data()), image.size()),
                  0);
        EXPECT_EQ(disk[ImageOffset + image.size()], 'Z');

        std::vector<uint8_t> read(0x400000, 0);
        ASSERT_EQ(device->ReadImage(read.data(), read.size()), static_cast<int64_t>(image.size()));
        EXPECT_TRUE(std::equal(image.begin(), image.end(), read.begin()));
        EXPECT_EQ(device->ReadImage(read.data(), image.size() - 1), -1);
    }
}

TEST_F(BootloaderTest, VersionNeedsOnlyTheDescriptionOfTheInstalledStructure) {
    ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(folder));
    // A structure without "/images": it has a version but is no boot image.
    ASSERT_TRUE(HalTest::WriteText(folder + "bare.dts", "/dts-v1/;\n/ { description = \"IMX-Boot 7.8.9-x\"; };\n"));
    ASSERT_TRUE(HalTest::Run("cd '" + folder + "' && dtc -I dts -O dtb -o bare.dtb bare.dts 2>/dev/null"));
    const std::string bare = HalTest::ReadText(folder + "bare.dtb");
    // Z fills the device up to 0x60000, where the structure is appended, so the device file ends
    // with the structure. The four vector table bytes are then set at ImageOffset; their count is
    // passed explicitly because the second one is NUL.
    std::string disk(ImageOffset + FitOffset, 'Z');
    disk.replace(ImageOffset, 4, "\xD1\x00\x20\x41", 4);
    disk += bare;
    ASSERT_TRUE(HalTest::WriteText(folder + "dev/mmcblk0", disk));

    FirmwareVersion version;
    ASSERT_TRUE(device->GetVersion(version));
    EXPECT_EQ(version.Patch, 9u);
    EXPECT_EQ(version.Suffix, "x");
    // Cutting off the first 0x8400 bytes gives the layout CheckImage expects, with the vector
    // table at 0. The same bytes that yield a version are refused as an image, and ReadImage
    // refuses them too.
    const std::string image = disk.substr(ImageOffset);
    EXPECT_FALSE(device->CheckImage(image.data(), image.size(), version));
    std::vector<uint8_t> read(0x400000, 0);
    EXPECT_EQ(device->ReadImage(read.data(), read.size()), -1);
}

TEST(BootloaderVersion, VersionTextTable) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t major, minor, patch;
        const char* suffix;
    };
    // The rows fix the grammar: the prefix is case-sensitive, all three numbers are required, a
    // suffix ends at the first space ("release candidate" gives "release"), and a dash with
    // nothing behind it counts as no suffix.
    const Case cases[] = {
        {"IMX-Boot 1.2.3-rc1", true, 1, 2, 3, "rc1"},
        {"IMX-Boot 1.2.3", true, 1, 2, 3, ""},
        {"IMX-Boot 10.20.30-release candidate", true, 10, 20, 30, "release"},
        {"IMX-Boot 1.2.3-", true, 1, 2, 3, ""},
        {"IMX-Boot 1.2", false, 0, 0, 0, ""},
        {"imx-boot 1.2.3", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        FirmwareVersion version;
        // A marker that no row contains: a failed parse must leave it in place, a successful one
        // must replace it, even with an empty suffix.
        version.Suffix = "unchanged";
        EXPECT_EQ(Bootloader::ParseVersion(c.text, version), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(version.Major, c.major) << c.text;
            EXPECT_EQ(version.Minor, c.minor) << c.text;
            EXPECT_EQ(version.Patch, c.patch) << c.text;
            EXPECT_EQ(version.Suffix, c.suffix) << c.text;
            EXPECT_EQ(version.BuildNumber, -1);
        } else {
            EXPECT_EQ(version.Suffix, "unchanged");
        }
    }
}

}  // namespace

// The simulated trees' boot device holds an image the boot loader reads:
// its version, and the whole image back, which the device's own check takes.
using GeneratedBootDevice = HalTest::SimulatedTree;

TEST_F(GeneratedBootDevice, HoldsAnImageWhoseVersionTheBootLoaderReads) {
    Bootloader device(new BootLoader::HardwareInfo());
    FirmwareVersion version;
    ASSERT_TRUE(device.GetVersion(version));
    EXPECT_EQ(version.Major, 1u);
    EXPECT_EQ(version.Minor, 4u);
    EXPECT_EQ(version.Patch, 2u);
    EXPECT_EQ(version.BuildNumber, -1);
    EXPECT_EQ(version.Suffix, "");

    std::vector<uint8_t> image(0x400000, 0);
    const int64_t length = device.ReadImage(image.data(), image.size());
    // Excludes -1 as well as an image that ends before its FIT, so the casts to an unsigned type
    // below cannot turn an error into a huge length.
    ASSERT_GT(length, static_cast<int64_t>(FitOffset));
    // The device file ends with the image.
    EXPECT_EQ(HalTest::ReadText(root + "/dev/mmcblk0").size(), ImageOffset + static_cast<uint64_t>(length));
    FirmwareVersion checked;
    // Passes the length ReadImage returned, not the size of the 4 MiB buffer, so the check has to
    // succeed without the zeros behind the image.
    EXPECT_TRUE(device.CheckImage(image.data(), static_cast<uint64_t>(length), checked));
    EXPECT_EQ(checked.Patch, 2u);
}

}  // namespace bootloader_test
