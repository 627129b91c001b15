/* SPDX-License-Identifier: GPL-2.0 */
/* Host stand-in: the task, held by the motor module but not used by its logic. */
#ifndef HOST_LINUX_SCHED_H
#define HOST_LINUX_SCHED_H

#ifdef __cplusplus
extern "C" {
#endif

struct task_struct;

#ifdef __cplusplus
}
#endif

#endif /* HOST_LINUX_SCHED_H */
