// The factory methods of the configuration interface on the simulated
// camera: refused without a session, the boot information pointed at the
// factory copy (checked with Python's zlib.crc32), and a factory copy the
// platform cannot make answered 2 with the session kept.
#include <gtest/gtest.h>

#include "BootInfo.hpp"
#include "ConfigurationTestSupport.hpp"
#include "FilesPaths.hpp"
#include "StorageTestSupport.h"

namespace configuration_factory_test {

using namespace configtest;

static std::string ReadFile(const std::string& path) {
    return storagetest::Shell("cat '" + path + "' 2>/dev/null | od -An -tx1 -v");
}

// The records of "BootInfo.txt" as Python reads them, sorted, when its
// CRC-32 (little-endian in the first four bytes) checks; "bad crc" else.
static std::string PythonBootInfo(const std::string& path) {
    return storagetest::Shell(
        "/usr/bin/python3 -c 'import sys, zlib\n"
        "b = open(sys.argv[1], \"rb\").read()\n"
        "if b[:4] != zlib.crc32(b[4:]).to_bytes(4, \"little\"): print(\"bad crc\"); sys.exit(0)\n"
        "print(\" \".join(sorted(r.decode() for r in b[4:].split(b\"\\0\") if r)))' '" +
        path + "' 2>&1");
}

class ConfigurationFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        client = rig.Client();
        ASSERT_TRUE(client);
        const BootInfoMap map = {{"current", "slotA"}, {"rollback", "slotB"}, {"update", "slotB"}};
        bootInfo = FilesPaths::BootInfoFilePath();
        ASSERT_TRUE(WriteBootInfo(bootInfo.c_str(), map));
    }
    void TearDown() override {
        client.Reset();
        rig.TearDown();
    }

    SessionRig rig;
    SharedPtr<ConfigurationInterface> client;
    std::string bootInfo;
};

TEST_F(ConfigurationFactoryTest, WithoutASessionNothingIsTouched) {
    const std::string before = ReadFile(bootInfo);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(client->copyCurrentToFactory(), Code::NoSession);
    EXPECT_EQ(client->resetCurrentToFactory(), Code::NoSession);
    EXPECT_EQ(ReadFile(bootInfo), before);
    EXPECT_TRUE(rig.DeviceFree());
}

TEST_F(ConfigurationFactoryTest, ResetPointsTheBootEntriesAtTheFactoryCopy) {
    ASSERT_EQ(StartSession(*client), Code::Done);
    EXPECT_EQ(client->resetCurrentToFactory(), Code::Done);
    EXPECT_EQ(PythonBootInfo(bootInfo), "current=Factory rollback=Factory update=slotB\n");

    // A boot information file that cannot be read: 2, the session kept.
    storagetest::Shell("rm -f '" + bootInfo + "'");
    EXPECT_EQ(client->resetCurrentToFactory(), Code::Refused);
    EXPECT_TRUE(rig.IsCurrent(*client));
    EXPECT_EQ(EndSession(*client), Code::Done);
    EXPECT_TRUE(rig.DeviceFree());
}

TEST_F(ConfigurationFactoryTest, ACopyThePlatformCannotMakeAnswers2) {
    // The test camera's context offers no factory upgrade.
    ASSERT_EQ(StartSession(*client), Code::Done);
    EXPECT_EQ(client->copyCurrentToFactory(), Code::Refused);
    EXPECT_TRUE(rig.IsCurrent(*client));
    EXPECT_EQ(EndSession(*client), Code::Done);
    EXPECT_TRUE(rig.DeviceFree());
}

}  // namespace configuration_factory_test
