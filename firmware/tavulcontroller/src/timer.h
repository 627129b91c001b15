/* Free-running tick counter (GPT1, 100 ticks per us) and busy delays. */
#ifndef TAVUL_TIMER_H
#define TAVUL_TIMER_H

#include <stdint.h>

#include "port.h"

#define TIMER_TICKS_PER_US 100u

int TIMER_init(void);
uint32_t TIMER_get_ticks(void);
uint32_t TIMER_ticks_to_us(uint32_t ticks);
uint32_t TIMER_us_to_ticks(uint32_t us);
/* Busy delay on the tick counter. */
void usleep(uint32_t us);

#endif
