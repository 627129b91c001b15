/*
 * Brings up the timer, the status record, the Linux link and the network code, then repeats one
 * command poll and one network step for good. The steps share one task, so a slow one delays the
 * other.
 */
#include "app.h"

#include <string.h>

#include "commands.h"
#include "mailbox.h"
#include "port.h"
#include "tavul.h"
#include "tavul_records.h"
#include "timer.h"

int init(void)
{
    TIMER_init();
    memset(&tavul_status, 0, sizeof tavul_status);
    /* The size of the literal includes its terminating zero, so the version field must have room
       for it. */
    memcpy(tavul_status.version, TAVUL_VERSION, sizeof TAVUL_VERSION);
    if (MAILBOX_init() != 0)
        return -1;
    struct tavul_cfg off;
    memset(&off, 0, sizeof off);
    if (TAVUL_init((const uint8_t *)&off) != 0)
        return -1;
    return 0;
}

void tavul_step(void)
{
    hanlde_hps_commands();
    TAVUL_loop();
    port_task_round();
}

void tavul_task(void *param)
{
    (void)param;
    if (init() != 0) {
        /* Nothing can run without the link: the task ends. */
        vTaskDelete(NULL);
        return;
    }
    for (;;)
        tavul_step();
}

int app_create_task(void)
{
    return xTaskCreate(tavul_task, "tavul_task", TAVUL_TASK_STACK_WORDS, NULL, TAVUL_TASK_PRIORITY, NULL) ==
                   PORT_PASS
               ? 0
               : -1;
}
