/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: delays, traced rather than slept. */
#ifndef HOST_LINUX_DELAY_H
#define HOST_LINUX_DELAY_H

#ifdef __cplusplus
extern "C" {
#endif

void usleep_range(unsigned long min, unsigned long max);
void msleep(unsigned int ms);

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_DELAY_H */
