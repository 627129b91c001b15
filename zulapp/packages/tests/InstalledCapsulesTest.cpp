// The listings of the installed application capsules (from an application
// folder's description files) and of the installed firmware.
#include "InstalledCapsules.hpp"

#include <gtest/gtest.h>

#include "CapsuleDocuments.hpp"
#include "FilesPaths.hpp"
#include "PackagesTestSupport.h"
#include "ZIDUD.FileUtilities.hpp"

namespace installed_capsules_test {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::FileUtilities;

// Makes the text of a valid description file; tests pass other items or an odd type to spoil just
// one part. The version is checked with EXPECT because ASSERT cannot be used in a function that
// returns a value.
static std::string Description(const std::string& type, const std::string& version,
                        std::vector<CapsuleItem> items = {{"bin/app", "app"}}) {
    CapsuleDescription description;
    description.type = type;
    description.models = {"Zul Zul 628"};
    description.gels = {"PCBA2716"};
    EXPECT_TRUE(description.version.FromString(version));
    description.items = std::move(items);
    return DescriptionFileText(description);
}

class InstalledCapsules : public packagestest::SimulatedCamera {
protected:
    // Adds to out without clearing it. The inserter goes through the map's insert, so an entry
    // already present under a type wins over the one just read.
    bool ListApplications(CapsuleMap& out) {
        return loadOnDeviceApplicationCapsule(GetSupervisor(), std::inserter(out, out.end()),
                                              FilesPaths::CurrentFolderPath());
    }
    std::string Info() { return std::string(FilesPaths::CurrentFolderPath()) + "/Info/"; }
};

TEST_F(InstalledCapsules, ApplicationCapsulesFromTheDescriptionFiles) {
    CapsuleMap listed;
    // No "Info" at all, then one holding no description file.
    ASSERT_TRUE(ListApplications(listed));
    // A missing folder is an empty listing and not a failure; the call must still return true.
    EXPECT_TRUE(listed.empty());
    WriteFile(".current/Info/version-appl.ini", "PublicVersion=1.5.0+6\n");
    ASSERT_TRUE(ListApplications(listed));
    EXPECT_TRUE(listed.empty());

    // Only "<name>.manifest" files count; the stem is not read.
    WriteFile(".current/Info/Application.manifest", Description("Application", "1.2.5"));
    WriteFile(".current/Info/other-name.manifest", Description("Tools", "2.0.0-rc+3", {{"a", "b"}, {"c/d", "e"}}));
    WriteFile(".current/Info/Ignored.manifest.old", "not a description");
    WriteFile(".current/Info/manifest", "not a description");
    WriteFile(".current/Info/Ignored.Manifest", "not a description");
    ASSERT_TRUE(ListApplications(listed));
    // Two entries also show that the three near misses were not opened: their text is no
    // description and would have failed the listing. Checked first because operator[] below would
    // quietly add a missing type.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed["Application"].version.ToString(), "1.2.5");
    EXPECT_EQ(listed["Application"].models, std::vector<std::string>{"Zul Zul 628"});
    EXPECT_EQ(listed["Application"].gels, std::vector<std::string>{"PCBA2716"});
    EXPECT_EQ(listed["Tools"].version.ToString(), "2.0.0-rc+3");
    EXPECT_EQ(listed["Tools"].items, (std::vector<CapsuleItem>{{"a", "b"}, {"c/d", "e"}}));

    // The inserter keeps what the map holds already.
    CapsuleMap held;
    held["Tools"].type = "held";
    ASSERT_TRUE(ListApplications(held));
    EXPECT_EQ(held["Tools"].type, "held");
    EXPECT_EQ(held.size(), 2u);
}

TEST_F(InstalledCapsules, TwoFilesOfOneTypeKeepTheFirstListed) {
    WriteFile(".current/Info/A.manifest", Description("Application", "1.0.0"));
    WriteFile(".current/Info/B.manifest", Description("Application", "2.0.0"));
    // The order in which a folder lists its files is not fixed, so the expected version is worked
    // out from the same kind of listing: 1.0.0 if A.manifest comes first, otherwise 2.0.0.
    const SharedPtr<FileUtilities::NameList> order = FileUtilities::ListDirectory(Info().c_str(), false);
    ASSERT_EQ(order->Count(), 2);
    CapsuleMap listed;
    ASSERT_TRUE(ListApplications(listed));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed["Application"].version.ToString(), order->ItemAt(0) == "A.manifest" ? "1.0.0" : "2.0.0");
}

TEST_F(InstalledCapsules, AnUnreadableDescriptionFailsTheListing) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"no items", Description("Application", "1.2.5", {})},
        {"not a document", "garbage"},
        {"empty", ""},
        {"a type with a path", Description("../Application", "1.2.5")},
        {"a destination leaving the folder", Description("Application", "1.2.5", {{"../../etc/x", "x"}})},
    };
    for (const Case& c : cases) {
        // Each case writes the same path, so the folder holds one bad file at a time and a failure
        // belongs to the case named in the message.
        WriteFile(".current/Info/Bad.manifest", c.text);
        CapsuleMap listed;
        EXPECT_FALSE(ListApplications(listed)) << c.what;
    }
    // A folder where a description file should be cannot be read either.
    ASSERT_EQ(std::remove((Info() + "Bad.manifest").c_str()), 0);
    // The bad file had to be removed first, or it would fail the listing by itself and the folder
    // would prove nothing.
    ASSERT_TRUE(FileUtilities::CreateDirectory((Info() + "Folder.manifest").c_str(), false));
    CapsuleMap listed;
    EXPECT_FALSE(ListApplications(listed));
}

TEST_F(InstalledCapsules, FirmwareFromTheFirmwareDevices) {
    // Build 7 is set here but absent from the expected text 2.1.3-imx: the listing carries the
    // numbers and the suffix only.
    bootloader->version = {2, 1, 3, 7, "imx"};
    preloader->version = {0, 4, 1, -1, ""};
    CapsuleMap listed;
    ASSERT_TRUE(loadOnDeviceFirmwareCapsule(GetSupervisor(), std::inserter(listed, listed.end())));
    ASSERT_EQ(listed.size(), 2u);
    // The reference stays valid while other keys are looked up, since inserting into a std::map
    // does not move its elements.
    const CapsuleDescription& boot = listed["SYSTEM_BOOTLOADER"];
    EXPECT_EQ(boot.type, "SYSTEM_BOOTLOADER");
    EXPECT_EQ(boot.version.ToString(), "2.1.3-imx");
    EXPECT_EQ(boot.firmware, bootloader);
    EXPECT_TRUE(boot.models.empty() && boot.gels.empty() && boot.items.empty());
    // The digest is expected to cover the type alone, as the version is not part of the hashed
    // text. printf adds no newline, and the first 40 characters are the hex digits without the
    // file name sha1sum prints after them.
    EXPECT_EQ(Sha1HexDigest(boot), storagetest::Shell("printf SYSTEM_BOOTLOADER | sha1sum").substr(0, 40));
    // A major of 0 gives no version.
    EXPECT_EQ(listed["SYSTEM_PRELOADER"].version.ToString(), "0.0.0");
    EXPECT_EQ(listed["SYSTEM_PRELOADER"].firmware, preloader);

    // One unreadable device fails the whole listing, although the boot loader can still be read.
    preloader->readable = false;
    CapsuleMap failed;
    EXPECT_FALSE(loadOnDeviceFirmwareCapsule(GetSupervisor(), std::inserter(failed, failed.end())));
}

}  // namespace installed_capsules_test
