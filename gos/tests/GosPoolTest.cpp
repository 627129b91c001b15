// Buffer pool: hand-out, foreign and double frees, destruction with buffers out.
#include "Gos.h"
#include "GosTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace gos_pool_test {

using gostest::CapturedStdout;

namespace {

// Takes buffers from a pool of four 24-byte messages and gives them back in right and wrong ways,
// checking the return code, the log text and the free count. Free does both checks at once: it
// compares the return code itself and returns the captured output for the caller to search.
// Refused frees must leave the pool's accounting untouched, so tests count or hand out the buffers
// again afterwards.
class Pool : public testing::Test {
protected:
    static constexpr int kBuffers = 4;
    static constexpr int kSize = 24;
    GosPool *pool = nullptr;
    void SetUp() override { ASSERT_EQ(GOS_OK, GOS_pool_create("MessagePump.MessagePool", kBuffers, kSize, &pool)); }
    void TearDown() override
    {
        // Destruction succeeds only with every buffer back, so a test that keeps one fails here.
        // The null check covers a failed creation.
        if (pool != nullptr) {
            EXPECT_EQ(GOS_OK, GOS_pool_destroy(pool));
        }
    }
    // Frees buffer and returns the log text.
    std::string Free(void *buffer, int expected)
    {
        return CapturedStdout([&] { EXPECT_EQ(expected, GOS_pool_unblocking_msg_free(pool, buffer)); });
    }
};

} // namespace

TEST_F(Pool, HandsOutEveryBufferOnce)
{
    std::set<void *> out;
    for (int i = 0; i < kBuffers; ++i) {
        void *b = GOS_pool_unblocking_msg_get(pool);
        ASSERT_NE(nullptr, b);
        std::memset(b, 0xab, kSize); // the whole message is usable
        out.insert(b);
    }
    // A set drops duplicates, so a size of 4 means four different buffers.
    EXPECT_EQ(static_cast<size_t>(kBuffers), out.size());
    EXPECT_EQ(nullptr, GOS_pool_unblocking_msg_get(pool));
    for (void *b : out) {
        EXPECT_EQ("", Free(b, GOS_OK));
    }
    EXPECT_EQ(kBuffers, GOS_pool_get_free_count(pool));
}

TEST_F(Pool, DoubleAndForeignFreesAreRefused)
{
    void *b = GOS_pool_unblocking_msg_get(pool);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ("", Free(b, GOS_OK));
    EXPECT_NE(std::string::npos, Free(b, GOS_ERROR).find("Buffer just GOS_free!"));
    EXPECT_EQ(kBuffers, GOS_pool_get_free_count(pool));

    std::vector<unsigned char> foreign(64, 0);
    EXPECT_NE(std::string::npos, Free(foreign.data(), GOS_ERROR).find("Buffer just GOS_free!"));
    void *inside = GOS_pool_unblocking_msg_get(pool);
    // An address inside a buffer that is handed out is refused too: only the exact start counts.
    EXPECT_NE(std::string::npos, Free(static_cast<char *>(inside) + 4, GOS_ERROR).find("Buffer just GOS_free!"));
    EXPECT_NE(std::string::npos, Free(nullptr, GOS_ERROR).find("Input params error!"));
    EXPECT_EQ("", Free(inside, GOS_OK));

    // After the refused frees, every buffer is still handed out exactly once.
    std::set<void *> out;
    for (int i = 0; i < kBuffers; ++i) {
        out.insert(GOS_pool_unblocking_msg_get(pool));
    }
    EXPECT_EQ(static_cast<size_t>(kBuffers), out.size());
    // A failed get would put a null into the set and could still leave four entries, so null is
    // ruled out separately.
    EXPECT_EQ(0u, out.count(nullptr));
    for (void *p : out) {
        GOS_pool_unblocking_msg_free(pool, p);
    }
}

TEST_F(Pool, OverrunBufferIsNotTakenBack)
{
    void *b = GOS_pool_unblocking_msg_get(pool);
    // Clears 24 + 4 = 28 bytes: the message and the four-byte marker right after it.
    std::memset(b, 0, kSize + 4); // writes over the marker behind the message
    EXPECT_NE(std::string::npos, Free(b, GOS_ERROR).find("Buffer just GOS_free!"));
    EXPECT_EQ(kBuffers - 1, GOS_pool_get_free_count(pool));
    EXPECT_EQ(GOS_ERROR, GOS_pool_destroy(pool)); // one buffer is still out
    const uint32_t marker = 0xc1a0c1a0u;          // mended, it is taken back
    // Writes the marker back at offset 24. Without this the buffer could not be freed and the
    // destruction in TearDown would fail.
    std::memcpy(static_cast<char *>(b) + kSize, &marker, sizeof(marker));
    EXPECT_EQ("", Free(b, GOS_OK));
}

TEST_F(Pool, DestroyWithBufferOutFailsAndKeepsPool)
{
    void *b = GOS_pool_unblocking_msg_get(pool);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(GOS_ERROR, GOS_pool_destroy(pool));
    // The refused destruction changed nothing: three of four buffers are still counted as free.
    EXPECT_EQ(kBuffers - 1, GOS_pool_get_free_count(pool)); // still usable
    EXPECT_EQ("", Free(b, GOS_OK));
    // TearDown destroys it successfully.
}

TEST(PoolCreation, BadArguments)
{
    GosPool *p = nullptr;
    std::string out = CapturedStdout([&] {
        // No buffers and a missing name are each refused, and p stays null.
        EXPECT_EQ(GOS_ERROR, GOS_pool_create("p", 0, 8, &p));
        EXPECT_EQ(GOS_ERROR, GOS_pool_create(nullptr, 2, 8, &p));
        EXPECT_EQ(nullptr, GOS_pool_unblocking_msg_get(nullptr));
        EXPECT_EQ(GOS_ERROR, GOS_pool_destroy(nullptr));
    });
    EXPECT_EQ(nullptr, p);
    EXPECT_NE(std::string::npos, out.find("Input params error!"));
}

}  // namespace gos_pool_test
