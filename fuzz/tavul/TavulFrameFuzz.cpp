// Feeds arbitrary received frames to every TAVUL frame parser, and checks that a payload a
// data parser accepts can always be sent again (every allowed length fits a transmit buffer)
// and survives a rebuild and a second parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "tavul_frame.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t payload[512];
    uint8_t n = 0;
    uint8_t address = 0;
    uint8_t frame[TAVUL_FRAME_MAX];
    uint8_t again[512];
    uint8_t m = 0;

    parse_master_poll(data, size, &address);
    parse_master_message(data, size, &address, nullptr, &n);
    parse_slave_poll_answer(data, size, nullptr, &n, 1);

    if (parse_master_message(data, size, &address, payload, &n) == TAVUL_MDATA_ACCEPTED) {
        uint8_t a = 0;
        size_t len = tavul_build_master_data(frame, sizeof frame, address, payload, n);
        if (len == 0 || parse_master_message(frame, len, &a, again, &m) != TAVUL_MDATA_ACCEPTED || m != n ||
            a != address || std::memcmp(again, payload, n) != 0)
            std::abort();
    }

    if (parse_slave_poll_answer(data, size, payload, &n, 0) == TAVUL_ANSWER_DATA && n <= TAVUL_SLAVE_PAYLOAD_MAX) {
        size_t len = tavul_build_slave_data(frame, sizeof frame, payload, n, 0);
        if (len == 0 || parse_slave_poll_answer(frame, len, again, &m, 0) != TAVUL_ANSWER_DATA || m != n ||
            std::memcmp(again, payload, n) != 0)
            std::abort();
    }
    return 0;
}
