// Debug allocator and library state: statistics, records, size limits, tables, float mode.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "MvInternal.h"
#include "MvTestSupport.h"

namespace mv_alloc_test {

namespace {

// Each call starts the bookkeeping over: a larger budget than any before re-initialises.
void ResetLibrary()
{
    static int32_t budget = 1 << 20;
    // The first call passes 2^20 + 1 = 1048577, and each later one passes one more than the call
    // before it.
    ASSERT_EQ(MvInitLibrary(++budget), 0);
}

// Returns a snapshot by value; a copy held by a test does not follow later allocations, so the
// tests ask again after each change.
MvAllocStats Stats()
{
    MvAllocStats stats;
    MvGetAllocStats(&stats);
    return stats;
}

} // namespace

class MvAllocTest : public MvTest {
protected:
    void SetUp() override
    {
        // The reset runs before the base set-up, so whatever the fixture prepares is not undone by
        // the initialisation.
        ResetLibrary();
        MvTest::SetUp();
    }
};

TEST_F(MvAllocTest, StatisticsFollowAllocationsAndFrees)
{
    void* a = MvAllocDeb(100, "a.c", 1);
    void* b = MvAllocDeb(50, "b.c", 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    MvFreeDeb(a, "a.c", 3);

    MvAllocStats s = Stats();
    EXPECT_EQ(s.bytesInUse, 50);
    // Both blocks were live at once, 100 + 50 = 150, before the first was freed. The window peak
    // agrees because no window reset has happened yet.
    EXPECT_EQ(s.peak, 150);
    EXPECT_EQ(s.windowPeak, 150);
    EXPECT_EQ(s.allocations, 2);
    EXPECT_EQ(s.frees, 1);

    // The window peak restarts from 0 and follows only what comes after the reset.
    MvResetAllocWindowPeak();
    EXPECT_EQ(Stats().windowPeak, 0);
    void* c = MvAllocDeb(30, "c.c", 4);
    // The 50 bytes still held from before the reset count again as soon as something is allocated:
    // 50 + 30 = 80. The overall peak stays at 150.
    EXPECT_EQ(Stats().windowPeak, 80);
    EXPECT_EQ(Stats().peak, 150);
    MvFreeDeb(b, "b.c", 5);
    MvFreeDeb(c, "c.c", 6);
    s = Stats();
    EXPECT_EQ(s.bytesInUse, 0);
    EXPECT_EQ(s.windowPeak, 80);
    EXPECT_EQ(s.frees, 3);
}

TEST_F(MvAllocTest, RecordsSizeAndCaller)
{
    // A request for zero bytes still yields a distinct block with a record of its own, and it
    // counts as an allocation.
    void* block = MvAllocDeb(0, "zero.c", 42);
    ASSERT_NE(block, nullptr);
    MvAllocRecord record{};
    ASSERT_TRUE(MvFindAllocRecord(block, &record));
    EXPECT_EQ(record.size, 0);
    EXPECT_STREQ(record.file, "zero.c");
    EXPECT_EQ(record.line, 42);
    EXPECT_EQ(Stats().allocations, 1);
    MvFreeDeb(block, "zero.c", 43);
    // Passing nullptr for the record asks only whether the block is known.
    EXPECT_FALSE(MvFindAllocRecord(block, nullptr));
}

TEST_F(MvAllocTest, OversizedRequestsAreRefused)
{
    // Above 2^62: refused before the system allocator is asked.
    EXPECT_EQ(MvAllocDeb(MV_ALLOC_MAX_SIZE + 1, "x.c", 1), nullptr);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "Negative or too large argument of MvAlloc function");
    // A refused request leaves no trace in the statistics.
    EXPECT_EQ(Stats().allocations, 0);

    // Exactly 2^62 is passed on, and the system refuses it.
    EXPECT_EQ(MvAllocDeb(MV_ALLOC_MAX_SIZE, "x.c", 2), nullptr);
    ExpectRaised(MV_ERR_NO_MEMORY, "Out of memory");
    EXPECT_EQ(Stats().allocations, 0);
    EXPECT_EQ(Stats().bytesInUse, 0);
}

TEST_F(MvAllocTest, ZeroFilledAllocationSizeCannotWrap)
{
    auto* block = static_cast<unsigned char*>(MvCallocDeb(7, 9, "z.c", 1));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 63; i++) {
        EXPECT_EQ(block[i], 0);
    }
    MvAllocRecord record{};
    ASSERT_TRUE(MvFindAllocRecord(block, &record));
    // The record holds the product of count and element size, 7 * 9 = 63.
    EXPECT_EQ(record.size, 63);
    MvFreeDeb(block, "z.c", 2);

    // (2^31-1)^2 would wrap to 1 byte in 32 bits; it must be the real (impossible) size.
    EXPECT_EQ(MvCallocDeb(INT32_MAX, INT32_MAX, "z.c", 3), nullptr);
    ExpectRaised(MV_ERR_NO_MEMORY, "Out of memory");

    EXPECT_EQ(MvCallocDeb(-1, 16, "z.c", 4), nullptr);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "Negative or too large argument of MvAlloc function");
    // Only the 63-byte block was counted; neither refused request was.
    EXPECT_EQ(Stats().allocations, 1);
}

TEST_F(MvAllocTest, FreeOfNullAndOfUnrecordedBlocks)
{
    MvFreeDeb(nullptr, "n.c", 1);
    EXPECT_EQ(Stats().frees, 0);

    void* foreign = std::malloc(16);
    // Capturing has to start before the call, because the report goes to standard output.
    testing::internal::CaptureStdout();
    MvFreeDeb(foreign, "f.c", 77);
    std::string out = testing::internal::GetCapturedStdout();
    char expected[128];
    // Formatting the pointer with %p here too keeps the expected text independent of how the
    // platform prints addresses.
    std::snprintf(expected, sizeof expected, "invalid free of memory %p from f.c:77\n", foreign);
    EXPECT_EQ(out, expected);
    MvAllocStats s = Stats();
    // The free is counted although no allocation was, so frees can exceed allocations. With no
    // record there is no size to subtract, and the bytes in use stay at 0.
    EXPECT_EQ(s.frees, 1);
    EXPECT_EQ(s.bytesInUse, 0);
}

TEST_F(MvAllocTest, MapStaysConsistentUnderRandomOrder)
{
    // The fixed seed makes the generator deliver the same numbers on each run, so a failure can be
    // repeated.
    std::mt19937 rng(1234);
    std::vector<std::pair<void*, int>> blocks;
    int64_t expectedBytes = 0;
    for (int i = 0; i < 2000; i++) {
        int size = 1 + static_cast<int>(rng() % 97);
        void* p = MvAllocDeb(static_cast<uint64_t>(size), "r.c", i);
        ASSERT_NE(p, nullptr);
        blocks.emplace_back(p, size);
        expectedBytes += size;
        // Free a random earlier block now and then.
        if (rng() % 3 == 0) {
            // The new block is already in the list, so the list is not empty here and the pick may
            // be that very block.
            size_t k = rng() % blocks.size();
            expectedBytes -= blocks[k].second;
            MvFreeDeb(blocks[k].first, "r.c", -i);
            // Moves the last entry into the gap, which removes an entry without shifting the
            // others; their order does not matter.
            blocks[k] = blocks.back();
            blocks.pop_back();
        }
    }
    // This holds only because the set-up emptied the map; records left by another test would be
    // counted as well.
    EXPECT_EQ(MvGetAllocRecordCount(), blocks.size());
    EXPECT_EQ(Stats().bytesInUse, expectedBytes);
    for (const auto& [p, size] : blocks) {
        MvAllocRecord record{};
        ASSERT_TRUE(MvFindAllocRecord(p, &record));
        EXPECT_EQ(record.size, size);
    }
    // Shuffling makes the removal order unrelated to the order of insertion.
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (const auto& entry : blocks) {
        MvFreeDeb(entry.first, "r.c", 0);
    }
    EXPECT_EQ(Stats().bytesInUse, 0);
    EXPECT_EQ(Stats().allocations, Stats().frees);
}

TEST_F(MvAllocTest, InitialisationResetsOnlyForLargerBudget)
{
    void* block = MvAllocDeb(64, "i.c", 1);
    // Reads the budget in force instead of assuming one, since it depends on how many resets came
    // before.
    int32_t budget = MvGetLibraryState()->budget;
    int32_t count = MvGetLibraryState()->initCount;

    // Not larger: nothing changes but the count.
    EXPECT_EQ(MvInitLibrary(budget), 0);
    EXPECT_EQ(MvGetLibraryState()->initCount, count + 1);
    EXPECT_TRUE(MvFindAllocRecord(block, nullptr));
    EXPECT_EQ(Stats().bytesInUse, 64);

    // Larger: the map is emptied (the block is not freed) and the statistics restart.
    EXPECT_EQ(MvInitLibrary(budget + 1), 0);
    EXPECT_EQ(MvGetLibraryState()->budget, budget + 1);
    EXPECT_FALSE(MvFindAllocRecord(block, nullptr));
    EXPECT_EQ(Stats().bytesInUse, 0);
    EXPECT_EQ(Stats().allocations, 0);

    testing::internal::CaptureStdout();
    MvFreeDeb(block, "i.c", 2); // reported as unrecorded, still freed
    EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid free of memory"),
              std::string::npos);
}

// Derives from the base fixture directly, so these tests run without an allocator reset.
class MvLibraryTest : public MvTest {};

TEST_F(MvLibraryTest, TrigonometricTables)
{
    ASSERT_EQ(MvInitLibrary(1), 0);
    const MvLibraryState* s = MvGetLibraryState();
    // Entries are indexed by whole degrees and scaled by 1024, so cos 60 = 0.5 is stored as 512.
    // For 359 degrees, -0.01745 * 1024 = -17.87 rounds to -18.
    EXPECT_EQ(s->cosTable[0], 1024);
    EXPECT_EQ(s->sinTable[0], 0);
    EXPECT_EQ(s->cosTable[60], 512);
    EXPECT_EQ(s->sinTable[30], 512);
    EXPECT_EQ(s->cosTable[90], 0);
    EXPECT_EQ(s->sinTable[90], 1024);
    EXPECT_EQ(s->cosTable[180], -1024);
    EXPECT_EQ(s->sinTable[270], -1024);
    EXPECT_EQ(s->sinTable[359], -18);
    EXPECT_EQ(s->cosTable[360], 1024);
    // Every entry agrees with the C library's single-precision functions.
    for (int k = 0; k < MV_TRIG_TABLE_SIZE; k++) {
        float angle = static_cast<float>(k) * 0.017453292f;
        EXPECT_EQ(s->cosTable[k], static_cast<int32_t>(std::nearbyint(std::cos(angle) * 1024.0f))) << k;
        EXPECT_EQ(s->sinTable[k], static_cast<int32_t>(std::nearbyint(std::sin(angle) * 1024.0f))) << k;
    }
}

TEST_F(MvLibraryTest, ArctangentTable)
{
    const MvLibraryState* s = MvGetLibraryState();
    EXPECT_EQ(s->atanCount, MV_ATAN_TABLE_SIZE);
    EXPECT_EQ(s->atanTable[0], 0);
    EXPECT_EQ(s->atanTable[1], 1);
    EXPECT_EQ(s->atanTable[57], 45);
    EXPECT_EQ(s->atanTable[MV_ATAN_TABLE_SIZE - 1], 87);
    // Starts at 1 because each entry is compared with its predecessor. Equal neighbours pass; only
    // a drop fails.
    for (int k = 1; k < MV_ATAN_TABLE_SIZE; k++) {
        ASSERT_GE(s->atanTable[k], s->atanTable[k - 1]) << k;
    }
}

TEST_F(MvLibraryTest, OwnTrigonometryMatchesCLibrary)
{
    // Within one unit in the last place of the correctly rounded value, over several turns.
    auto ulps = [](float a, double exact) {
        float r = static_cast<float>(exact);
        // Measures the error in steps of the float grid, using the distance from the reference to
        // the next float above it.
        return std::fabs(a - r) / std::fabs(std::nextafter(r, INFINITY) - r);
    };
    for (float x = -20.0f; x <= 20.0f; x += 0.0137f) {
        EXPECT_LE(ulps(icvSinf(x), std::sin(static_cast<double>(x))), 1.0f) << x;
        EXPECT_LE(ulps(icvCosf(x), std::cos(static_cast<double>(x))), 1.0f) << x;
    }
    for (float t = -40.0f; t <= 40.0f; t += 0.0173f) {
        EXPECT_LE(ulps(icvAtanf(t), std::atan(static_cast<double>(t))), 1.0f) << t;
    }
    EXPECT_EQ(icvSinf(0.0f), 0.0f);
    EXPECT_EQ(icvCosf(0.0f), 1.0f);
    EXPECT_TRUE(std::isnan(icvSinf(INFINITY)));
    EXPECT_FLOAT_EQ(icvAtanf(INFINITY), 1.5707964f);
}

TEST_F(MvLibraryTest, RoundingIsToNearestEvenAndSaturated)
{
    // Ties go to the even neighbour, so 1.5 and 2.5 both give 2. 3e9 exceeds 2^31 - 1 and is
    // clamped, and NaN gives 0.
    const struct {
        float in;
        int32_t out;
    } table[] = {{0.5f, 0}, {1.5f, 2}, {2.5f, 2}, {-0.5f, 0}, {-1.5f, -2}, {-2.6f, -3},
                 {3e9f, INT32_MAX}, {-3e9f, INT32_MIN}, {NAN, 0}};
    for (const auto& row : table) {
        EXPECT_EQ(icvRoundToInt(row.in), row.out) << row.in;
    }
}

TEST_F(MvLibraryTest, ContextFlushesSubnormalsToZero)
{
    icvCreateContext();
    MvSetErrMode(MV_ERRMODE_SILENT); // the fixture's mode, reset by the re-creation
    // volatile keeps the compiler from working out the products itself; they must be computed at
    // run time under the mode being tested.
    volatile float tiny = 1e-30f;
    volatile float scale = 1e-10f;
    // The exact product, 1e-40, lies below the smallest normal float, about 1.18e-38, but is still
    // representable as a subnormal. Without flushing it would not compare equal to 0.
    EXPECT_EQ(tiny * scale, 0.0f);           // subnormal result flushed
    volatile float subnormal = std::numeric_limits<float>::denorm_min();
    EXPECT_EQ(subnormal * 2.0f, 0.0f);       // subnormal input treated as zero
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

}  // namespace mv_alloc_test
