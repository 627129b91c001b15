// The version rule, emptying a store's folder, single-value writes, and the
// record read over the current one's defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "LMDBUtils.hpp"
#include "StorageTestSupport.h"
#include "ZIDUD.FileUtilities.hpp"

namespace lmdb_utils_test {
namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FileUtilities;
using VivedOzuzoveDezezazudNs::VersionNumber;

// A helper that returns a value can't use ASSERT_TRUE, so text that fails to parse is recorded as
// a failure, with the text printed, and the test carries on.
VersionNumber Version(const char* text) {
    VersionNumber version;
    EXPECT_TRUE(version.FromString(text)) << text;
    return version;
}

TEST(LMDBUtilsTest, StoresAcceptMajorVersionsTwoToFour) {
    const struct {
        const char* version;
        bool accepted;
    } cases[] = {{"1.9.9", false}, {"2.0.0", true}, {"3.7.1", true}, {"4.0.0-rc+12", true}, {"4.99.99", true},
                 {"5.0.0", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsStoreVersionAccepted(Version(c.version)), c.accepted) << c.version;
    }
    // The general rule: limits of -1 are absent; minor and patch count only when given.
    EXPECT_TRUE(IsVersionAccepted(Version("1.0.0"), -1, -1, -1, -1));
    EXPECT_FALSE(IsVersionAccepted(Version("3.1.0"), 3, 2, -1, -1));
    EXPECT_FALSE(IsVersionAccepted(Version("3.2.0"), 3, 2, 1, -1));
    EXPECT_TRUE(IsVersionAccepted(Version("3.2.1"), 3, 2, 1, 4));
    // The last limit is exclusive: with 4 given, 4.0.0 is already refused, while 3.2.1 above
    // passes and also sits exactly on its lower limit 3.2.1.
    EXPECT_FALSE(IsVersionAccepted(Version("4.0.0"), -1, -1, -1, 4));
}

TEST(LMDBUtilsTest, ARecordWithOnlyTheFirstFlagTakesTheOthersFromTheCurrentRecord) {
    // field 1 "3.0.0", field 2 { field 1 bool false }, end
    const unsigned char bytes[] = {0x0b, 0, 1, 0, 0, 0, 5, '3', '.', '0', '.', '0', 0x0c, 0, 2, 2, 0, 1, 0, 0, 0};
    BytesBuffer record(reinterpret_cast<const char*>(bytes), sizeof bytes);
    SoftwareVersionRecord read;
    uint64_t position = 0;
    // The third argument fills whatever the bytes leave out, so the values expected below for
    // flag2 and flag3 are those of CurrentSoftwareVersion() and must change along with it.
    ASSERT_TRUE(record.ReadVersionRecord(position, read, CurrentSoftwareVersion()));
    EXPECT_EQ(read.version.ToString(), "3.0.0");
    EXPECT_FALSE(read.flags.flag1);
    EXPECT_TRUE(read.flags.flag2);
    EXPECT_FALSE(read.flags.flag3);
}

TEST(LMDBUtilsTest, ClearDirectoryEmptiesNestedFoldersAndKeepsTheFolder) {
    const std::string root = storagetest::NewRoot();
    ASSERT_TRUE(FileUtilities::CreateDirectory((root + "/sub/deeper").c_str(), true));
    // One file at each depth, so clearing has to descend and delete files before it can remove the
    // folders holding them.
    for (const char* file : {"/a", "/sub/b", "/sub/deeper/c"}) {
        FILE* f = fopen((root + file).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    EXPECT_TRUE(FileUtilities::ClearDirectory(root.c_str()));
    EXPECT_EQ(FileUtilities::Exists(root.c_str()), FileUtilities::Directory);
    EXPECT_EQ(FileUtilities::ReadDirectory(root.c_str())->Count(), 0);
    EXPECT_FALSE(FileUtilities::ClearDirectory((root + "/missing").c_str()));
    rmdir(root.c_str());
}

TEST(LMDBUtilsTest, AWriteWithoutOverwriteKeepsTheValueAndAFullMapIsAnError) {
    const std::string root = storagetest::NewRoot();
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), MDB_SUCCESS);
    // The size is kept small so that the 200 KiB value further down cannot fit into 64 KiB.
    ASSERT_EQ(mdb_env_set_mapsize(env, 64 * 1024), MDB_SUCCESS);
    ASSERT_EQ(mdb_env_open(env, root.c_str(), MDB_NOTLS, 0664), MDB_SUCCESS);
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), MDB_SUCCESS);
    MDB_dbi main;
    // A null name opens the environment's unnamed main database, which needs no mdb_env_set_maxdbs
    // call before the environment is opened.
    ASSERT_TRUE(LMDBUtils::OpenDatabase(txn, nullptr, 0, main));
    std::string first = "first";
    std::string second = "second";
    EXPECT_TRUE(LMDBUtils::WriteDataToDB(txn, main, "key", MDB_val{first.size(), first.data()}));
    // The key already exists and overwriting is off, so the write is refused, yet the transaction
    // stays usable for the reads that follow.
    EXPECT_FALSE(LMDBUtils::WriteDataToDB(txn, main, "key", MDB_val{second.size(), second.data()}, false));
    MDB_val value;
    ASSERT_TRUE(LMDBUtils::ReadDataFromDB(txn, main, "key", value));
    // LMDB hands out a pointer into its map, valid only until the next write or the transaction's
    // end, so the bytes are copied here.
    EXPECT_EQ(std::string(static_cast<char*>(value.mv_data), value.mv_size), "first");
    // LMDB's default key limit is 511 bytes, so 600 exceeds it.
    EXPECT_FALSE(LMDBUtils::ReadDataFromDB(txn, main, std::string(600, 'k'), value)) << "too long: not found";
    // More than the map holds: a refusal, not the end of the process.
    std::string big(200 * 1024, 'b');
    EXPECT_FALSE(LMDBUtils::WriteDataToDB(txn, main, "big", MDB_val{big.size(), big.data()}));
    // The failed write spoils the whole transaction, which is why this case comes last and only an
    // abort follows.
    EXPECT_FALSE(LMDBUtils::IsUsable(txn));
    mdb_txn_abort(txn);
    mdb_env_close(env);
    (void)FileUtilities::ClearDirectory(root.c_str());
    // rmdir removes only an empty folder, so LMDB's own files had to be cleared first.
    rmdir(root.c_str());
}

}  // namespace
}  // namespace lmdb_utils_test
