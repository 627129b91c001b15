#include "app.h"
#include "board.h"
#include "port.h"

int main(void)
{
    BOARD_RdcInit();
    BOARD_InitBootPins();
    BOARD_BootClockRUN();
    BOARD_InitMemory();
    if (app_create_task() != 0)
        return 1;
    vTaskStartScheduler();
    /* The scheduler returns only when no task is left. */
    return 1;
}
