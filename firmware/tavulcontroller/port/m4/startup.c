/* Cortex-M4 start-up: vector table, reset handler (data copy, bss clear) and default handlers. */
#include <stdint.h>

#include "m4_regs.h"

/* Linker script symbols: only their addresses mean anything, never their contents. */
extern uint32_t _estack;
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;

int main(void);

void Reset_Handler(void);
void Default_Handler(void);

/* Each weak alias gives way to a normal function of the same name, as UART4_IRQHandler in
   m4_port.c and MU_M4_IRQHandler in m4_rpmsg.c do. */
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler(void) __attribute__((weak, alias("Default_Handler")));
void BusFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void UsageFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void DebugMon_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
void UART4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void GPT2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void MU_M4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));

typedef void (*vector_t)(void);

/* The core loads its stack pointer from entry 0 and starts at entry 1. Device interrupts follow
   the 16 core entries, so UART4 (29) sits in slot 45. */
__attribute__((section(".isr_vector"), used)) const vector_t vector_table[16 + IRQ_COUNT] = {
    [0] = (vector_t)(uintptr_t)&_estack,
    [1] = Reset_Handler,
    [2] = NMI_Handler,
    [3] = HardFault_Handler,
    [4] = MemManage_Handler,
    [5] = BusFault_Handler,
    [6] = UsageFault_Handler,
    [11] = SVC_Handler,
    [12] = DebugMon_Handler,
    [14] = PendSV_Handler,
    [15] = SysTick_Handler,
    [16 + UART4_IRQn] = UART4_IRQHandler,
    [16 + GPT2_IRQn] = GPT2_IRQHandler,
    [16 + MU_M4_IRQn] = MU_M4_IRQHandler,
};

void Reset_Handler(void)
{
    /* FPU on: CP10 and CP11 full access. */
    REG(SCB_CPACR) |= CPACR_CP10_CP11_FULL;
    /* The barriers make the new access rights take effect before any floating-point instruction
       runs. */
    __asm volatile("dsb\n isb" ::: "memory");

    /* Until both loops are done, static variables hold no defined values. They work in whole
       words, so the section bounds must be word-aligned. */
    uint32_t *src = &_sidata;
    for (uint32_t *dst = &_sdata; dst < &_edata;)
        *dst++ = *src++;
    for (uint32_t *dst = &_sbss; dst < &_ebss;)
        *dst++ = 0;

    /* Unused vector slots point to the default handler. */
    main();
    /* Reached only if main returns; the core then sleeps between interrupts. */
    for (;;)
        __asm volatile("wfi");
}

void Default_Handler(void)
{
    for (;;) {
    }
}
