// Firmware capsules: the version order that decides whether an image is
// staged, the upload helper against a scripted device and upload, and against
// the boot loader on a generated simulated camera with images made by mkimage.
#include "FirmwareCapsuleHelpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BootInfo.hpp"
#include "FirmwareStaging.hpp"
#include "HalBootloader.hpp"
#include "HalDeviceAccess.hpp"
#include "ThreadPoolTestSupport.h"
#include "ThreadPoolWorkItem.hpp"
#include "TestPaths.hpp"

namespace firmware_capsule_helpers_test {

using namespace ORK710_NS;
using HalNs::FirmwareVersion;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// Stands in for a parsed version. Left out, the build is -1, which the comparison takes as no
// build number, and the suffix is empty, so Version(1, 2, 3) is the bare numbers.
static FirmwareVersion Version(uint32_t major, uint32_t minor, uint32_t patch, int32_t build = -1, const char* suffix = "") {
    return FirmwareVersion{major, minor, patch, build, suffix};
}

// Gives text for failure messages only. The return after the switch covers a value outside the
// three enumerators.
static const char* Name(FirmwareOrder order) {
    switch (order) {
        case FirmwareOrder::Older: return "older";
        case FirmwareOrder::Same: return "same";
        case FirmwareOrder::Newer: return "newer";
    }
    return "?";
}

// The rule is not a strict order, so it must not be used for sorting: 1.2.3 with build 7 against
// 1.2.3 without one is Newer, and so is the swapped pair. Newer here means "take this image".
// Older needs a smaller number, or equal numbers and a smaller build on both sides.
TEST(FirmwareVersionOrder, NumbersThenBuildsThenSuffixes) {
    struct Case {
        FirmwareVersion image;
        FirmwareVersion installed;
        FirmwareOrder expected;
    };
    // The same value as the default build of Version(), spelled out in the rows where a missing
    // build is the point. The row with -5 shows that the sign decides, not this exact value.
    constexpr int32_t none = -1;
    const Case cases[] = {
        // The installed image again; a higher patch; a lower minor with a higher patch.
        {Version(1, 2, 3), Version(1, 2, 3), FirmwareOrder::Same},
        {Version(1, 2, 4), Version(1, 2, 3), FirmwareOrder::Newer},
        {Version(1, 1, 9), Version(1, 2, 3), FirmwareOrder::Older},
        // The first differing number decides, whatever follows it.
        {Version(2, 0, 0), Version(1, 9, 9, 99, "z"), FirmwareOrder::Newer},
        {Version(1, 9, 9, 99, "z"), Version(2, 0, 0), FirmwareOrder::Older},
        {Version(1, 3, 0, 0), Version(1, 2, 7, 500), FirmwareOrder::Newer},
        {Version(1, 2, 2, 500, "b"), Version(1, 2, 3, 1, "a"), FirmwareOrder::Older},
        // Numbers are unsigned: the largest major is above every other.
        {Version(0xFFFFFFFFu, 0, 0), Version(0, 0, 1), FirmwareOrder::Newer},
        {Version(0, 0, 1), Version(0xFFFFFFFFu, 0, 0), FirmwareOrder::Older},
        // A build number on exactly one side counts the image newer, either side.
        {Version(1, 2, 3, 7), Version(1, 2, 3, none), FirmwareOrder::Newer},
        {Version(1, 2, 3, none), Version(1, 2, 3, 7), FirmwareOrder::Newer},
        {Version(1, 2, 3, 0), Version(1, 2, 3, none), FirmwareOrder::Newer},
        // Both with one: the builds decide, before the suffix.
        {Version(1, 2, 3, 8, "a"), Version(1, 2, 3, 7, "b"), FirmwareOrder::Newer},
        {Version(1, 2, 3, 6, "b"), Version(1, 2, 3, 7, "a"), FirmwareOrder::Older},
        {Version(1, 2, 3, 7), Version(1, 2, 3, 7), FirmwareOrder::Same},
        // Any negative build is no build.
        {Version(1, 2, 3, -5), Version(1, 2, 3, none), FirmwareOrder::Same},
        // Equal numbers and builds: a different suffix is taken either way.
        {Version(1, 2, 3, none, "rc1"), Version(1, 2, 3), FirmwareOrder::Newer},
        {Version(1, 2, 3), Version(1, 2, 3, none, "rc1"), FirmwareOrder::Newer},
        {Version(1, 2, 3, none, "a"), Version(1, 2, 3, none, "b"), FirmwareOrder::Newer},
        {Version(1, 2, 3, 7, "rc2"), Version(1, 2, 3, 7, "rc1"), FirmwareOrder::Newer},
        {Version(1, 2, 3, 7, "rc1"), Version(1, 2, 3, 7, "rc1"), FirmwareOrder::Same},
        {Version(1, 2, 3, none, "RC1"), Version(1, 2, 3, none, "rc1"), FirmwareOrder::Newer},
    };
    // The expectation does not stop the loop, so one run reports each row that fails, with both
    // versions printed in full.
    for (const Case& c : cases) {
        const FirmwareOrder got = CompareFirmwareVersions(c.image, c.installed);
        EXPECT_EQ(got, c.expected) << c.image.Major << "." << c.image.Minor << "." << c.image.Patch << "+"
                                   << c.image.BuildNumber << "-" << c.image.Suffix << " against "
                                   << c.installed.Major << "." << c.installed.Minor << "." << c.installed.Patch << "+"
                                   << c.installed.BuildNumber << "-" << c.installed.Suffix << ": " << Name(got);
    }
}

// A firmware device whose installed version and image check the test scripts;
// it records the bytes it was asked to check and refuses to be written.
class ScriptedDevice final : public HalNs::IFirmwareManager {
public:
    // Hands out the address of a member: the pointer is good only as long as this device lives,
    // and the device keeps ownership.
    const HalNs::HardwareInfo* GetHardwareInfo() const override { return &info; }
    int64_t ReadImage(void*, uint64_t) override { return -1; }
    bool WriteImage(const void*, uint64_t) override {
        // Counted before the refusal, so a test can tell a write that was tried and failed from
        // one that was never made.
        ++writes;
        return false;
    }
    bool GetVersion(FirmwareVersion& out) override {
        ++versionReads;
        // An unreadable version leaves out as the caller passed it, so a caller that ignores the
        // false result goes on with its own old value.
        if (readable) out = installed;
        return readable;
    }
    bool CheckImage(const void* data, uint64_t length, FirmwareVersion& out) override {
        // Copied before the verdict, so a refused image is recorded too. assign() replaces the
        // earlier content: checked holds the bytes of the latest call only, and they outlive the
        // caller's buffer.
        checked.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        if (valid) out = image;
        return valid;
    }

    // Untouched, the script describes a successful upload: the installed 1.2.3 is readable, the
    // image is valid and its 1.2.4 is newer. Tests change just the answer they are about.
    HalNs::HardwareInfo info{HalNs::SYSTEM_BOOTLOADER};
    bool readable = true;
    bool valid = true;
    FirmwareVersion installed = Version(1, 2, 3);
    FirmwareVersion image = Version(1, 2, 4);
    std::vector<uint8_t> checked;
    int versionReads = 0;
    int writes = 0;
};

// The upload's side: records what was staged and answers as scripted.
class ScriptedStaging final : public IFirmwareStaging {
public:
    UploadPackageResult::scope StageFirmware(HalNs::IFirmwareManager& device,
                                             const SharedPtr<BytesBuffer>& image) override {
        // Keeps the device's address and a shared reference to the image. The tests compare both
        // by identity, and the reference keeps the buffer alive until staged is cleared, so the
        // compared address cannot be reused by another buffer.
        staged.push_back({&device, image});
        return answer;
    }

    UploadPackageResult::scope answer = UploadPackageResult::Done;
    std::vector<std::pair<HalNs::IFirmwareManager*, SharedPtr<BytesBuffer>>> staged;
};

class FirmwareUpload : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        stage = MakeShared<ConcreteThreadPoolWorkItem>(nullptr);
        description.type = "SYSTEM_BOOTLOADER";
        description.models = {"Zul 628"};
        // Seven bytes that only need to be recognisable: the scripted device records them and
        // answers from its flags without parsing them.
        const uint8_t content[] = {0xD1, 0x00, 0x20, 0x41, 7, 8, 9};
        bytes = MakeShared<BytesBuffer>(0);
        ASSERT_TRUE(bytes && bytes->Append(content, sizeof content));
    }

    // Builds a new helper for each call, so whatever a test changed in the fixture since the last
    // call takes effect, including a replaced or empty bytes.
    UploadPackageResult::scope Upload() {
        FirmwareCapsuleUploadHelper helper(description, device, staging);
        return helper.Upload(bytes, *stage);
    }

    ScriptedDevice device;
    ScriptedStaging staging;
    CapsuleDescription description;
    SharedPtr<ConcreteThreadPoolWorkItem> stage;
    SharedPtr<BytesBuffer> bytes;
};

TEST_F(FirmwareUpload, KeepsItsDescription) {
    FirmwareCapsuleUploadHelper helper(description, device, staging);
    // Changed after the helper was built: the old type must still come back, which holds only if
    // the helper has its own copy and not a reference to the caller's description.
    description.type = "changed";
    EXPECT_EQ(helper.GetContext().type, "SYSTEM_BOOTLOADER");
    EXPECT_EQ(helper.GetContext().models, std::vector<std::string>{"Zul 628"});
}

// The rows follow the order of decisions: read the installed version, let the device check the
// image, compare, then stage. Done is the answer both for an image that was staged and for one
// that needs no staging, so the result alone cannot tell them apart and the staged column is
// checked as well.
TEST_F(FirmwareUpload, AnswersWithoutStagingUnlessTheImageIsNewer) {
    struct Case {
        const char* what;
        bool readable;
        bool valid;
        FirmwareVersion image;
        UploadPackageResult::scope expected;
        bool staged;
    };
    // The first three rows use 9.0.0, which would be newer than the installed 1.2.3. Their answers
    // can therefore come only from the two flags and not from the comparison.
    const Case cases[] = {
        {"installed version unreadable", false, true, Version(9, 0, 0), UploadPackageResult::Failed, false},
        {"image refused by the device", true, false, Version(9, 0, 0), UploadPackageResult::InvalidCapsule, false},
        {"unreadable comes before the check", false, false, Version(9, 0, 0), UploadPackageResult::Failed, false},
        {"the installed image again", true, true, Version(1, 2, 3), UploadPackageResult::Done, false},
        {"lower minor, higher patch", true, true, Version(1, 1, 9), UploadPackageResult::Done, false},
        {"higher patch", true, true, Version(1, 2, 4), UploadPackageResult::Done, true},
        {"same numbers, another suffix", true, true, Version(1, 2, 3, -1, "rc1"), UploadPackageResult::Done, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.readable = c.readable;
        device.valid = c.valid;
        device.image = c.image;
        // Both records must be emptied for each row. Bytes left from an earlier row would make the
        // unreadable row look as if a check had taken place.
        device.checked.clear();
        staging.staged.clear();
        EXPECT_EQ(Upload(), c.expected);
        // Has to be an ASSERT: the lines below index staged[0], which does not exist if nothing
        // was staged.
        ASSERT_EQ(staging.staged.size(), c.staged ? 1u : 0u);
        if (c.staged) {
            EXPECT_EQ(staging.staged[0].first, &device);
            EXPECT_EQ(staging.staged[0].second.Get(), bytes.Get()) << "the capsule's own bytes are kept";
        }
        if (c.readable) {
            // The device checked exactly the capsule's bytes.
            EXPECT_EQ(device.checked, std::vector<uint8_t>(bytes->UnderlyingBuffer(),
                                                           bytes->UnderlyingBuffer() + bytes->GetLength()));
        } else {
            EXPECT_TRUE(device.checked.empty()) << "nothing is checked once the installed version is unknown";
        }
    }
    // The counter is not reset between rows, so this one check covers all seven uploads.
    EXPECT_EQ(device.writes, 0) << "nothing reaches the device before the commit";
}

TEST_F(FirmwareUpload, PassesTheUploadsAnswerOn) {
    for (UploadPackageResult::scope answer :
         {UploadPackageResult::Done, UploadPackageResult::Failed, UploadPackageResult::Cancelled}) {
        // The device keeps its defaults, 1.2.4 over 1.2.3, so each round reaches the staging step
        // and its answer is the only thing that varies.
        staging.answer = answer;
        staging.staged.clear();
        EXPECT_EQ(Upload(), answer);
        EXPECT_EQ(staging.staged.size(), 1u);
    }
    EXPECT_EQ(device.writes, 0);
}

TEST_F(FirmwareUpload, EmptyCapsuleIsAnInvalidImage) {
    // Two forms of "no bytes" are tried, a buffer of length 0 and then a null pointer. Both have
    // to end as InvalidCapsule, although the device would accept the image.
    bytes = MakeShared<BytesBuffer>(0);
    device.valid = true;  // a device that would take anything is not asked with no bytes
    EXPECT_EQ(Upload(), UploadPackageResult::InvalidCapsule);
    bytes = SharedPtr<BytesBuffer>();
    EXPECT_EQ(Upload(), UploadPackageResult::InvalidCapsule);
    EXPECT_TRUE(staging.staged.empty());
}

// True only when the command ran and exited with status 0. A shell that could not be started and a
// command that failed both give false.
static bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Reads in binary mode so that image bytes come back unchanged. A file that cannot be opened gives
// an empty string and no error.
static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A generated r510q tree with the seam pointed at it.
class SimulatedBootDevice : public FirmwareUpload {
protected:
    void SetUp() override {
        FirmwareUpload::SetUp();
        // The process id keeps test processes that run at once out of each other's folder. Tests
        // within one process share the name, which is why the command below removes the old tree
        // before generating.
        work = testing::TempDir() + "fwboot_" + std::to_string(::getpid());
        root = work + "/r510q";
        ASSERT_TRUE(Shell("rm -rf '" + work + "' && /usr/bin/python3 '" + testpaths::SourcePath("sim/generate") + "' '" + work +
                        "' r510q && mkdir -p '" + work + "/fit'"));
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(root));
    }
    void TearDown() override {
        HalNs::DeviceAccess::SetSimulationRoot("");
        Shell("rm -rf '" + work + "'");
    }

    // A boot image: the vector table's header, zeros up to the FIT offset,
    // and a FIT with external data made by mkimage.
    SharedPtr<BytesBuffer> MakeImage(const std::string& version) {
        const std::string fit = work + "/fit/";
        // The stream is a temporary that is closed at the end of the statement. The same goes for
        // boot.its below, so both files are complete on disk before mkimage reads them.
        std::ofstream(fit + "a.bin") << std::string(2000, 'K');
        std::ofstream(fit + "boot.its")
            << "/dts-v1/;\n/ {\n description = \"IMX-Boot " << version
            << "\";\n #address-cells = <1>;\n images { kernel { data = /incbin/(\"a.bin\"); type = \"standalone\";"
               " arch = \"arm64\"; compression = \"none\"; load = <0x40200000>; }; };\n"
               " configurations { default = \"conf\"; conf { firmware = \"kernel\"; }; };\n};\n";
        if (!Shell("cd '" + fit + "' && mkimage -f boot.its -E boot.itb >/dev/null")) return SharedPtr<BytesBuffer>();
        std::string image(HalNs::IMX::BootLoader::HardwareInfo().FitOffset, '\0');
        // Replaces four zeros by four bytes, so the length stays FitOffset and the FIT appended
        // next starts exactly there. The explicit length is needed because the second byte is 0:
        // read as a C string, the literal would end after 0xD1.
        image.replace(0, 4, "\xD1\x00\x20\x41", 4);
        image += ReadText(fit + "boot.itb");
        SharedPtr<BytesBuffer> buffer = MakeShared<BytesBuffer>(0);
        if (buffer && !buffer->Append(reinterpret_cast<const uint8_t*>(image.data()), image.size())) buffer.Reset();
        return buffer;
    }

    std::string work;
    std::string root;
};

// The Python check exits with the result of a "not equal" comparison: matching sums give False,
// which is exit status 0, and that is what Shell() reports as true.
TEST_F(SimulatedBootDevice, BootEntriesNameSlotAThenFactoryThenSlotB) {
    const std::string path = root + "/home/root/zul/AppData/BootInfo.txt";
    BootInfoMap entries;
    ASSERT_TRUE(ReadBootInfo(path.c_str(), entries));
    EXPECT_EQ(entries, (BootInfoMap{{"current", "slotA"}, {"rollback", "Factory"}, {"update", "slotB"}}));
    // Python's CRC-32 of everything behind the first four bytes is stored
    // there, least-significant byte first.
    EXPECT_TRUE(Shell("/usr/bin/python3 -c 'import sys, zlib; b = open(sys.argv[1], \"rb\").read(); "
                    "sys.exit(b[:4] != zlib.crc32(b[4:]).to_bytes(4, \"little\"))' '" + path + "'"));
}

TEST_F(SimulatedBootDevice, UploadsOfMkimageImagesAgainstTheInstalledOne) {
    HalNs::IMX::Bootloader bootloader(new HalNs::IMX::BootLoader::HardwareInfo());
    FirmwareCapsuleUploadHelper helper(description, bootloader, staging);
    // Taken before the first upload and compared after the last one that leaves the file in place,
    // so a single changed byte of the boot device would show.
    const std::string disk = ReadText(root + "/dev/mmcblk0");

    // The installed image read back from the device is the same image.
    std::vector<uint8_t> installed(0x400000);
    const int64_t length = bootloader.ReadImage(installed.data(), installed.size());
    ASSERT_GT(length, 0);
    SharedPtr<BytesBuffer> same = MakeShared<BytesBuffer>(0);
    // Only the length that was read is appended, not the whole 4 MiB buffer; the zeros behind it
    // are no part of the image.
    ASSERT_TRUE(same->Append(installed.data(), static_cast<uint64_t>(length)));
    EXPECT_EQ(helper.Upload(same, *stage), UploadPackageResult::Done);

    struct Case {
        const char* version;
        bool staged;
    };
    // The rows lie around an installed 1.4.2 without a suffix. 0.9.9-x is not staged because its
    // smaller major decides before the suffix is looked at, while 1.4.2-rc1 has equal numbers and
    // is staged for its different suffix.
    for (const Case& c : {Case{"1.4.2", false}, Case{"1.3.9", false}, Case{"0.9.9-x", false}, Case{"1.4.3", true},
                          Case{"1.4.2-rc1", true}, Case{"2.0.0", true}}) {
        SCOPED_TRACE(c.version);
        staging.staged.clear();
        const SharedPtr<BytesBuffer> image = MakeImage(c.version);
        ASSERT_TRUE(image) << "mkimage failed";
        EXPECT_EQ(helper.Upload(image, *stage), UploadPackageResult::Done);
        ASSERT_EQ(staging.staged.size(), c.staged ? 1u : 0u);
        if (c.staged) {
            EXPECT_EQ(staging.staged[0].first, &bootloader);
            EXPECT_EQ(staging.staged[0].second.Get(), image.Get());
        }
    }

    // A newer image with a broken vector table is refused by the device.
    staging.staged.clear();
    SharedPtr<BytesBuffer> broken = MakeImage("1.5.0");
    ASSERT_TRUE(broken);
    // Changes the last of the four header bytes MakeImage wrote, in place, from 0x41 to 0x40. As
    // 1.5.0 is above 1.4.2, an accepted image would have been staged, so the refusal comes from
    // this byte.
    broken->UnderlyingBuffer()[3] = 0x40;
    EXPECT_EQ(helper.Upload(broken, *stage), UploadPackageResult::InvalidCapsule);
    EXPECT_TRUE(staging.staged.empty());
    EXPECT_EQ(ReadText(root + "/dev/mmcblk0"), disk) << "nothing reaches the boot device before the commit";

    // Without the device image the installed version is unknown.
    ASSERT_EQ(::unlink((root + "/dev/mmcblk0").c_str()), 0);
    // The installed version is read first, so the upload fails before the image matters. This step
    // stands last because the others need the device file that was just removed.
    EXPECT_EQ(helper.Upload(MakeImage("1.5.0"), *stage), UploadPackageResult::Failed);
    EXPECT_TRUE(staging.staged.empty());
}

}  // namespace firmware_capsule_helpers_test
