// Chunk comparison against an existing file: matches, differences, the file
// ending first, read sizes and the read-error path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ZIDUD.FileComparison.hpp"

namespace file_comparison_test {

namespace {

using VivedOzuzoveDezezazudNs::FileCompareContext;

// The bytes follow from the index alone, so runs are repeatable. The shift makes neighbouring
// stretches of 256 bytes differ: index 0 gives 0, 1 gives 131, 2 gives 6 (262 - 256), and 256
// gives 1.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    }
    return bytes;
}

// A stream over memory whose reads are counted, and that can fail them.
struct RecordingSource {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    bool failReads = false;
    std::vector<size_t> reads;

    // Static because the C stream calls it through a plain function pointer; the cookie is the
    // object given to fopencookie. The request is recorded before the failure check, so failed
    // reads are counted too. -1 reports an error, and 0 reports the end once position reaches the
    // size.
    static ssize_t Read(void* cookie, char* buffer, size_t size) {
        auto* self = static_cast<RecordingSource*>(cookie);
        self->reads.push_back(size);
        if (self->failReads) {
            return -1;
        }
        const size_t n = std::min(size, self->bytes.size() - self->position);
        std::memcpy(buffer, self->bytes.data() + self->position, n);
        self->position += n;
        return static_cast<ssize_t>(n);
    }

    // The stream keeps a pointer to this object, so the object must stay in place until the file
    // is closed. Only the read callback is set.
    FILE* Open() {
        cookie_io_functions_t functions{};
        functions.read = &RecordingSource::Read;
        FILE* file = fopencookie(this, "r", functions);
        return file;
    }
};

class FileComparison : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = Pattern(300000);
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        // A failed assertion here skips the test body, but TearDown still runs, which is why it
        // checks the file for null.
        ASSERT_EQ(std::fwrite(content_.data(), 1, content_.size(), file_), content_.size());
        // Needed between writing and reading the same stream, and it puts the comparison at byte
        // 0.
        std::rewind(file_);
        context_.DestinationFile = file_;
    }
    void TearDown() override {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    // Points into content_ without copying, so offset plus length must stay within its 300000
    // bytes.
    FileCompareContext::Chunk ChunkAt(size_t offset, size_t length) {
        return {content_.data() + offset, static_cast<uint32_t>(length)};
    }

    std::vector<uint8_t> content_;
    FILE* file_ = nullptr;
    FileCompareContext context_;
};

TEST_F(FileComparison, SuccessiveEqualChunksMatchAndAdvance) {
    // An empty chunk matches and leaves the file position at 0.
    EXPECT_TRUE(context_.CompareChunk(ChunkAt(0, 0)));
    EXPECT_EQ(std::ftell(file_), 0);
    EXPECT_TRUE(context_.CompareChunk(ChunkAt(0, 1000)));
    EXPECT_EQ(std::ftell(file_), 1000);
    // CompareChunk goes on from the current file position, so this chunk has to start at 1000,
    // where the last one ended; 1000 + 200000 gives 201000.
    EXPECT_TRUE(context_.CompareChunk(ChunkAt(1000, 200000)));
    EXPECT_EQ(std::ftell(file_), 201000);
    EXPECT_FALSE(context_.Differs);
}

TEST_F(FileComparison, DifferenceInTheLastByteIsFound) {
    std::vector<uint8_t> chunk(content_.begin(), content_.begin() + 70000);
    // The last byte, index 69999, lies in the second block of 65536, so the first block matches
    // before the difference is met.
    chunk.back() ^= 0x01;
    EXPECT_FALSE(context_.CompareChunk({chunk.data(), static_cast<uint32_t>(chunk.size())}));
    EXPECT_TRUE(context_.Differs);
}

TEST_F(FileComparison, ChunkLongerThanTheRestMatchesOnceTheFileEnds) {
    ASSERT_EQ(std::fseek(file_, 290000, SEEK_SET), 0);
    std::vector<uint8_t> chunk(content_.begin() + 290000, content_.end());
    // Only 10000 bytes are left in the file, while the chunk grows to 15000. The 5000 extra bytes
    // do not count as a difference, so a match does not prove that the file is as long as the
    // data.
    chunk.resize(chunk.size() + 5000, 0xEE);
    EXPECT_TRUE(context_.CompareChunk({chunk.data(), static_cast<uint32_t>(chunk.size())}));
    EXPECT_FALSE(context_.Differs);
    // Once at its end the file is not read again.
    EXPECT_TRUE(context_.CompareChunk(ChunkAt(0, 10)));
}

TEST_F(FileComparison, DifferencesAroundBlockBoundariesAreFound) {
    // A 200000-byte chunk is compared in blocks of 65536, 65536, 65536, 3392.
    const size_t positions[] = {0, 65535, 65536, 131071, 131072, 196607, 196608, 199999};
    // The positions are the first and last byte of each block; 199999, for example, is 196608 +
    // 3391, the end of the short one.
    for (size_t position : positions) {
        std::rewind(file_);
        // Cleared by hand so that the flag checked below can only come from this round.
        context_.Differs = false;
        std::vector<uint8_t> chunk(content_.begin(), content_.begin() + 200000);
        chunk[position] ^= 0x80;
        EXPECT_FALSE(context_.CompareChunk({chunk.data(), 200000})) << position;
        EXPECT_TRUE(context_.Differs) << position;
    }
    // The same length without a changed byte must match, which shows that the failures above came
    // from the flipped bits.
    std::rewind(file_);
    context_.Differs = false;
    EXPECT_TRUE(context_.CompareChunk(ChunkAt(0, 200000)));
    EXPECT_EQ(std::ftell(file_), 200000);
}

TEST(FileComparisonReads, ReadErrorEndsWithADifference) {
    RecordingSource source;
    // The source holds the same bytes as the chunk, so only the failing read can cause the
    // difference.
    source.bytes = Pattern(1000);
    source.failReads = true;
    FILE* file = source.Open();
    ASSERT_NE(file, nullptr);
    FileCompareContext context;
    context.DestinationFile = file;
    EXPECT_FALSE(context.CompareChunk({source.bytes.data(), 1000}));
    EXPECT_TRUE(context.Differs);
    // Limits the number of read calls, so a comparison that kept retrying after the error would
    // fail here.
    EXPECT_LE(source.reads.size(), 2u);
    std::fclose(file);
}

}  // namespace

}  // namespace file_comparison_test
