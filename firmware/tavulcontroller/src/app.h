/* The firmware's one task and its start. */
#ifndef TAVUL_APP_H
#define TAVUL_APP_H

#define TAVUL_TASK_STACK_WORDS 768u
#define TAVUL_TASK_PRIORITY 1u

/* Timer, status, link and an all-zero configuration; 0 on success. */
int init(void);
/* One round of the task: commands, then one network step. */
void tavul_step(void);
void tavul_task(void *param);
int app_create_task(void);

#endif
