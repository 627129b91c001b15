/* The RTOS as threads: each task is a thread that starts with the scheduler;
 * the interrupt lock is one recursive mutex that the simulated interrupts hold. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>

#include "host_port.h"
#include "port.h"

/* Collects tasks in a fixed table and turns each into a thread once the scheduler starts. Stack
   sizes and priorities are ignored, so the host system decides which thread runs. Critical
   sections share one recursive mutex, so a thread can nest them, with one exit for each enter. */
#define HOST_MAX_TASKS 4

struct host_task {
    port_task_fn fn;
    void *param;
    pthread_t thread;
};

static struct host_task tasks[HOST_MAX_TASKS];
static int task_count;

static pthread_mutex_t irq_lock;
static pthread_once_t irq_once = PTHREAD_ONCE_INIT;

static void irq_lock_init(void)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&irq_lock, &a);
    pthread_mutexattr_destroy(&a);
}

void port_enter_critical(void)
{
    /* Whichever thread comes first creates the mutex; exit can skip this because it follows an
       enter. */
    pthread_once(&irq_once, irq_lock_init);
    pthread_mutex_lock(&irq_lock);
}

void port_exit_critical(void)
{
    pthread_mutex_unlock(&irq_lock);
}

int xTaskCreate(port_task_fn fn, const char *name, uint32_t stack_words, void *param, uint32_t priority,
                void **handle)
{
    (void)name;
    (void)stack_words;
    (void)priority;
    if (!fn || task_count >= HOST_MAX_TASKS)
        return 0;
    tasks[task_count].fn = fn;
    tasks[task_count].param = param;
    if (handle)
        *handle = &tasks[task_count];
    task_count++;
    return PORT_PASS;
}

static void *task_main(void *arg)
{
    struct host_task *t = arg;
    t->fn(t->param);
    return NULL;
}

void vTaskStartScheduler(void)
{
    for (int i = 0; i < task_count; i++)
        pthread_create(&tasks[i].thread, NULL, task_main, &tasks[i]);
    /* Returns only when each task function has returned or ended its thread. */
    for (int i = 0; i < task_count; i++)
        pthread_join(tasks[i].thread, NULL);
}

void vTaskDelete(void *handle)
{
    /* NULL means the calling task; its thread ends here, which lets the join in
       vTaskStartScheduler return. Other handles are ignored. */
    if (handle == NULL)
        pthread_exit(NULL);
}
