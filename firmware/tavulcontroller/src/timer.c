/*
 * Gives microsecond delays on the tick counter by comparing unsigned differences, so a delay stays
 * right when the 32-bit count wraps during it.
 */
#include "timer.h"

int TIMER_init(void)
{
    port_gpt1_start();
    return 0;
}

uint32_t TIMER_get_ticks(void)
{
    return port_gpt1_count();
}

uint32_t TIMER_ticks_to_us(uint32_t ticks)
{
    return ticks / TIMER_TICKS_PER_US;
}

uint32_t TIMER_us_to_ticks(uint32_t us)
{
    return us * TIMER_TICKS_PER_US;
}

void usleep(uint32_t us)
{
    uint32_t start = TIMER_get_ticks();
    uint32_t span = TIMER_us_to_ticks(us);
    while ((uint32_t)(TIMER_get_ticks() - start) < span) {
    }
}
