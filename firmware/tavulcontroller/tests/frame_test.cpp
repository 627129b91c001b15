// Byte-exact frames and their parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include "tavul_frame.h"
}

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a master data frame in a full-size buffer and returns just the bytes the builder reports.
// A refused build reports 0, so it comes back as an empty vector.
Bytes MasterData(uint8_t address, const Bytes &payload)
{
    uint8_t out[TAVUL_FRAME_MAX];
    size_t n = tavul_build_master_data(out, sizeof out, address, payload.data(), payload.size());
    return Bytes(out, out + n);
}

// Does the same for a slave's answer, with the sequence byte passed on to the builder.
Bytes SlaveData(const Bytes &payload, uint8_t seq)
{
    uint8_t out[TAVUL_FRAME_MAX];
    size_t n = tavul_build_slave_data(out, sizeof out, payload.data(), payload.size(), seq);
    return Bytes(out, out + n);
}

TEST(TavulFrame, ControlFramesAndAddresses)
{
    uint8_t f[4];
    ASSERT_EQ(tavul_build_poll(f, 5, TAVUL_POLL), 4u);
    // 0x45 is 0x40 + 5, and the last byte is the xor of the two before it: 0x45 ^ 0x01 = 0x44. The
    // start byte stays out of the check.
    EXPECT_EQ(Bytes(f, f + 4), (Bytes{0x16, 0x45, 0x01, 0x44}));
    tavul_build_poll(f, 5, TAVUL_REPEAT);
    EXPECT_EQ(Bytes(f, f + 4), (Bytes{0x16, 0x45, 0x15, 0x50}));
    tavul_build_select(f, 32);
    EXPECT_EQ(Bytes(f, f + 4), (Bytes{0x16, 0x20, 0x05, 0x25}));
    // Address 32 has a wire code of its own, 0x20, while 0 to 31 are offset by 0x40, so 31 is
    // 0x5F. Both ends of the range are checked here.
    EXPECT_EQ(tavul_wire_to_address(0x20), 32);
    EXPECT_EQ(tavul_wire_to_address(0x5F), 31);
    EXPECT_EQ(tavul_build_ack(f), 2u);
    EXPECT_EQ(Bytes(f, f + 2), (Bytes{0x02, 0x06}));
    EXPECT_EQ(tavul_build_null_answer(f), 3u);
    EXPECT_EQ(Bytes(f, f + 3), (Bytes{0x02, 0x00, 0x03}));
}

TEST(TavulFrame, MasterDataEscapingAndChecks)
{
    // After the 0x03 end marker come two checks over the payload. The xor is 0x41 ^ 0x42 = 0x03;
    // the hash rotates left by one bit before each xor, so 0x41 becomes 0x82, and 0x82 ^ 0x42 =
    // 0xC0.
    EXPECT_EQ(MasterData(3, {0x41, 0x42}), (Bytes{0x16, 0x43, 0x02, 0x41, 0x42, 0x03, 0x03, 0xC0}));
    // Every special byte is escaped; length and checks never are.
    EXPECT_EQ(MasterData(1, {0x10, 0x00, 0x05}),
              (Bytes{0x16, 0x41, 0x03, 0x10, 0x10, 0x10, 0x00, 0x10, 0x05, 0x03, 0x15, 0x45}));
    for (int b = 0; b < 256; b++)
        EXPECT_EQ(is_special_char(static_cast<uint8_t>(b)) != 0, b == 0 || b == 1 || b == 5 || b == 0x10 || b == 0x15)
            << b;
    // With no payload the length and both checks are 0, and the end marker still follows the
    // length.
    EXPECT_EQ(MasterData(32, {}), (Bytes{0x16, 0x20, 0x00, 0x03, 0x00, 0x00}));
}

TEST(TavulFrame, SlaveDataCarriesSequence)
{
    // xor 0x03 ^ seq, rotl2(0xC0) = 0x03 ^ seq.
    EXPECT_EQ(SlaveData({0x41, 0x42}, 7), (Bytes{0x02, 0x04, 0x41, 0x42, 0x00, 0x07, 0x03, 0x04, 0x04}));
    // The length counts the payload plus the 0x00 and sequence bytes after it, here 1 + 2 = 3. The
    // escape added before 0x15 isn't counted, and the two trailing bytes go out unescaped.
    EXPECT_EQ(SlaveData({0x15}, 0), (Bytes{0x02, 0x03, 0x10, 0x15, 0x00, 0x00, 0x03, 0x15, 0x54}));
    // 254 + 2 = 256 no longer fits the length byte, so 253 bytes is the longest slave payload.
    Bytes big(254, 0x41);
    EXPECT_TRUE(SlaveData(big, 0).empty());
}

TEST(TavulFrame, BuildersRefuseWhatDoesNotFit)
{
    // The size limit applies to the escaped frame: 200 bytes would fit in 255, but their 400
    // escaped bytes don't. A refusal returns 0.
    Bytes p(200, 0x10);  // 400 bytes once escaped
    uint8_t out[255];
    EXPECT_EQ(tavul_build_master_data(out, sizeof out, 1, p.data(), p.size()), 0u);
    EXPECT_EQ(tavul_build_slave_data(out, sizeof out, p.data(), p.size(), 0), 0u);
}

TEST(TavulFrame, SlaveAnswerRoundTripsAllBytes)
{
    Bytes payload;
    // Since 7 is odd, i * 7 modulo 256 gives 253 different values, among them all five special
    // bytes.
    for (int i = 0; i < 253; i++)
        payload.push_back(static_cast<uint8_t>(i * 7));
    // 0x10 is the escape byte itself. In the sequence position it must be read as plain data.
    for (uint8_t seq : {0, 0x10, 0xFF}) {
        Bytes f = SlaveData(payload, seq);
        uint8_t got[256];
        uint8_t n = 0;
        ASSERT_EQ(parse_slave_poll_answer(f.data(), f.size(), got, &n, 0), TAVUL_ANSWER_DATA);
        ASSERT_EQ(n, payload.size());
        EXPECT_EQ(Bytes(got, got + n), payload);
    }
}

TEST(TavulFrame, SlaveAnswerParsing)
{
    struct Case {
        const char *name;
        Bytes frame;
        tavul_answer want;
    };
    // Layout of the good frame by index: 0 start, 1 length, 2 and 3 payload, 4 and 5 the 0x00 and
    // sequence bytes, 6 end marker, 7 xor, 8 hash. The edits below rely on these positions.
    Bytes good = SlaveData({0x41, 0x42}, 9);
    Bytes bad_xor = good;
    bad_xor[7] ^= 1;
    Bytes bad_hash = good;
    bad_hash[8] ^= 0x80;
    Bytes bad_payload = good;
    bad_payload[2] = 0x40;  // both checks then disagree: first the xor
    Bytes cut = good;
    cut.pop_back();
    // The length promises one payload byte, but the input stops right after the escape, so the
    // parser has to notice the end before reading the escaped byte.
    Bytes dangling_escape{0x02, 0x03, 0x10};
    // A length of 0 is the null answer, and 1 is impossible because data answers count two extra
    // bytes. In the last case both checks are right and only the 0x03 marker is wrong.
    const Case cases[] = {
        {"good", good, TAVUL_ANSWER_DATA},
        {"null", {0x02, 0x00, 0x03}, TAVUL_ANSWER_NULL},
        {"null without end", {0x02, 0x00}, TAVUL_ANSWER_MALFORMED},
        {"empty", {}, TAVUL_ANSWER_MALFORMED},
        {"master start", {0x16, 0x00, 0x03}, TAVUL_ANSWER_MALFORMED},
        {"one byte", {0x02}, TAVUL_ANSWER_MALFORMED},
        {"length one", {0x02, 0x01, 0x00}, TAVUL_ANSWER_MALFORMED},
        {"xor", bad_xor, TAVUL_ANSWER_CHECK_ERROR},
        {"hash", bad_hash, TAVUL_ANSWER_CHECK_ERROR},
        {"payload", bad_payload, TAVUL_ANSWER_CHECK_ERROR},
        {"cut", cut, TAVUL_ANSWER_MALFORMED},
        {"dangling escape", dangling_escape, TAVUL_ANSWER_MALFORMED},
        {"no end marker", {0x02, 0x03, 0x41, 0x00, 0x01, 0x04, 0x40, 0x04}, TAVUL_ANSWER_MALFORMED},
    };
    for (const auto &c : cases) {
        uint8_t got[256];
        uint8_t n = 0;
        EXPECT_EQ(parse_slave_poll_answer(c.frame.data(), c.frame.size(), got, &n, 0), c.want) << c.name;
    }
    // Without a holder a data answer is taken unread; the accept-all form takes any slave frame.
    EXPECT_EQ(parse_slave_poll_answer(bad_xor.data(), bad_xor.size(), nullptr, nullptr, 0), TAVUL_ANSWER_DATA);
    EXPECT_EQ(parse_slave_poll_answer(bad_xor.data(), bad_xor.size(), nullptr, nullptr, 1), TAVUL_ANSWER_NULL);
    // Even the accept-all form insists on the 0x02 start byte, so a master poll is rejected.
    Bytes m{0x16, 0x45, 0x01, 0x44};
    EXPECT_EQ(parse_slave_poll_answer(m.data(), m.size(), nullptr, nullptr, 1), TAVUL_ANSWER_MALFORMED);
}

TEST(TavulFrame, MasterPollParsing)
{
    uint8_t a = 0;
    Bytes poll{0x16, 0x45, 0x01, 0x44};
    EXPECT_EQ(parse_master_poll(poll.data(), poll.size(), &a), TAVUL_POLL);
    EXPECT_EQ(a, 5);
    Bytes bad{0x16, 0x45, 0x01, 0x45};
    EXPECT_EQ(parse_master_poll(bad.data(), bad.size(), &a), TAVUL_POLL_CHECK_ERROR);
    // A poll is exactly four bytes long; a valid one with a byte added is a format error.
    Bytes longer{0x16, 0x45, 0x01, 0x44, 0x00};
    EXPECT_EQ(parse_master_poll(longer.data(), longer.size(), &a), TAVUL_POLL_FORMAT_ERROR);
    // The xor is right here, as it leaves out the start byte, so only the 0x02 start can cause the
    // rejection.
    Bytes slave{0x02, 0x45, 0x01, 0x44};
    EXPECT_EQ(parse_master_poll(slave.data(), slave.size(), &a), TAVUL_POLL_FORMAT_ERROR);
}

TEST(TavulFrame, MasterDataParsing)
{
    // Holds all five special bytes, so parsing must remove every escape to give the payload back.
    Bytes payload{0x10, 0x00, 0x41, 0x15, 0x05, 0x01};
    Bytes f = MasterData(7, payload);
    uint8_t a = 0, n = 0, got[256];
    ASSERT_EQ(parse_master_message(f.data(), f.size(), &a, got, &n), TAVUL_MDATA_ACCEPTED);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(Bytes(got, got + n), payload);
    Bytes corrupt = f;
    corrupt[f.size() - 1] ^= 1;
    EXPECT_EQ(parse_master_message(corrupt.data(), corrupt.size(), &a, got, &n), TAVUL_MDATA_CHECK_ERROR);
    // Without a payload buffer the checks are still verified, unlike a slave answer parsed without
    // a holder.
    EXPECT_EQ(parse_master_message(corrupt.data(), corrupt.size(), &a, nullptr, &n), TAVUL_MDATA_CHECK_ERROR);
    Bytes cut(f.begin(), f.end() - 1);
    EXPECT_EQ(parse_master_message(cut.data(), cut.size(), &a, got, &n), TAVUL_MDATA_MALFORMED);
    // The last entry is a complete empty frame apart from its slave start byte; the others end
    // before the length.
    for (const Bytes &b : {Bytes{}, Bytes{0x16}, Bytes{0x16, 0x41}, Bytes{0x02, 0x41, 0x00, 0x03, 0, 0}})
        EXPECT_EQ(parse_master_message(b.data(), b.size(), &a, got, &n), TAVUL_MDATA_MALFORMED);
    Bytes empty = MasterData(32, {});
    EXPECT_EQ(parse_master_message(empty.data(), empty.size(), &a, got, &n), TAVUL_MDATA_ACCEPTED);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(a, 32);
}

}  // namespace
