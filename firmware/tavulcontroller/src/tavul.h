/* The TAVUL network roles: master, slave and monitor. */
#ifndef TAVUL_TAVUL_H
#define TAVUL_TAVUL_H

#include <stdint.h>

/* Back-off at which a silent slave is reported offline. */
#define TAVUL_BACKOFF_LIMIT 512u
/* A slave forgets it is polled after this long without a poll. */
#define TAVUL_POLLED_TIMEOUT_US 5000000u

struct tavul_slave_data {
    uint16_t skip;
    uint16_t backoff;
};

enum tavul_slave_state {
    SLAVE_IDLE = 0,
    SLAVE_OTHER_SELECTED = 1,
    SLAVE_DATA_EXPECTED = 2,
    SLAVE_OTHER_DATA = 3,
    SLAVE_OTHER_POLLED = 4,
};

extern uint32_t interchar_timeout_us;
extern uint32_t polling_timeout_us;
extern uint32_t answer_timeout_us;
extern struct tavul_slave_data slaves_data[32];

/* cfg points to the 38 bytes of a tavul_cfg; 0 applied, 1 refused. */
int TAVUL_init(const uint8_t *cfg);
void TAVUL_loop(void);

#endif
