/* Cortex-M4 platform: the one task, interrupt masking, registers, UART4 and GPT1/GPT2.
 *
 * This is not FreeRTOS. The firmware has a single task that never blocks or yields, so
 * xTaskCreate only records it and vTaskStartScheduler runs it on the main stack (sized in
 * the linker script) with interrupts on; there is no scheduler, tick or idle task. */
#include <stdint.h>

#include "m4_regs.h"
#include "port.h"
#include "uart.h"

/* ---- the task ---- */

static port_task_fn task_fn;
static void *task_param;

int xTaskCreate(port_task_fn fn, const char *name, uint32_t stack_words, void *param, uint32_t priority,
                void **handle)
{
    (void)name;
    (void)stack_words; /* the single task runs on the main stack, sized in the linker script */
    (void)priority;
    if (!fn || task_fn)
        return 0;
    task_fn = fn;
    task_param = param;
    if (handle)
        *handle = &task_fn;
    return PORT_PASS;
}

void vTaskStartScheduler(void)
{
    __asm volatile("cpsie i" ::: "memory");
    if (task_fn)
        task_fn(task_param);
}

void vTaskDelete(void *handle)
{
    (void)handle;
    for (;;)
        __asm volatile("wfi");
}

void port_task_round(void)
{
}

static volatile uint32_t critical_nesting;

void port_enter_critical(void)
{
    __asm volatile("cpsid i" ::: "memory");
    critical_nesting++;
}

void port_exit_critical(void)
{
    if (--critical_nesting == 0)
        __asm volatile("cpsie i" ::: "memory");
}

void port_reg_write32(uint32_t addr, uint32_t value)
{
    REG(addr) = value;
    __asm volatile("dsb" ::: "memory");
}

uint32_t port_reg_read32(uint32_t addr)
{
    return REG(addr);
}

static void nvic_enable(unsigned irq)
{
    REG(NVIC_ISER(irq / 32u)) = 1u << (irq % 32u);
}

/* ---- UART4 ---- */

static uint32_t gcd(uint32_t a, uint32_t b)
{
    while (b) {
        uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void port_uart_init(uint32_t bps)
{
    REG(UCR1) = 0;
    REG(UCR2) = 0; /* software reset */
    for (unsigned i = 0; i < 100000u && !(REG(UCR2) & UCR2_SRST); i++) {
    }
    REG(UCR3) = UCR3_RXDMUXSEL;
    REG(UCR4) = 0;
    /* Reference clock undivided, transmit threshold 2, receive threshold 1. */
    REG(UFCR) = UFCR_RFDIV_1 | UFCR_TXTL(2) | UFCR_RXTL(1);
    /* bps = clock / (16 * (UBMR + 1) / (UBIR + 1)) */
    uint32_t num = 16u * bps, den = UART4_CLOCK_HZ, g = gcd(num, den);
    num /= g;
    den /= g;
    while (num > 65536u || den > 65536u) {
        num >>= 1;
        den >>= 1;
    }
    REG(UBIR) = num - 1u;
    REG(UBMR) = den - 1u;
    REG(UCR2) = UCR2_SRST | UCR2_TXEN | UCR2_WS | UCR2_IRTS;
    REG(UCR1) = UCR1_UARTEN | UCR1_RRDYEN;
    nvic_enable(UART4_IRQn);
}

int port_uart_rx_ready(void)
{
    return (REG(USR2) & USR2_RDR) != 0;
}

uint8_t port_uart_read(uint8_t *errors)
{
    uint32_t v = REG(URXD);
    uint8_t e = 0;
    if (v & URXD_ERR) {
        if (v & URXD_OVRRUN)
            e |= PORT_UART_ERR_OVERRUN;
        if (v & URXD_FRMERR)
            e |= PORT_UART_ERR_FRAMING;
        if (v & URXD_PRERR)
            e |= PORT_UART_ERR_PARITY;
        if (!e)
            e = PORT_UART_ERR_FRAMING; /* break */
    }
    *errors = e;
    return (uint8_t)v;
}

int port_uart_tx_ready(void)
{
    return (REG(UTS) & UTS_TXFULL) == 0;
}

void port_uart_write(uint8_t byte)
{
    REG(UTXD) = byte;
}

int port_uart_tx_complete(void)
{
    return (REG(USR2) & USR2_TXDC) != 0;
}

void port_uart_rx_enable(int on)
{
    if (on)
        REG(UCR2) |= UCR2_RXEN | UCR2_CTS;
    else
        REG(UCR2) &= ~(UCR2_RXEN | UCR2_CTS);
}

void UART4_IRQHandler(void)
{
    uart_rx_isr();
}

/* ---- GPT1 and GPT2 ---- */

void port_gpt1_start(void)
{
    REG(GPT_CR(GPT1_BASE)) = GPT_CR_SWR;
    for (unsigned i = 0; i < 100000u && (REG(GPT_CR(GPT1_BASE)) & GPT_CR_SWR); i++) {
    }
    REG(GPT_PR(GPT1_BASE)) = 0;
    REG(GPT_CR(GPT1_BASE)) = GPT_CR_CLK_HIGHFREQ | GPT_CR_FRR | GPT_CR_ENMOD | GPT_CR_EN;
}

uint32_t port_gpt1_count(void)
{
    return REG(GPT_CNT(GPT1_BASE));
}

void port_gpt2_init(uint32_t compare_ticks)
{
    REG(GPT_CR(GPT2_BASE)) = 0;
    REG(GPT_PR(GPT2_BASE)) = 0;
    REG(GPT_OCR1(GPT2_BASE)) = compare_ticks ? compare_ticks : 1u;
    REG(GPT_SR(GPT2_BASE)) = GPT_OF1;
    REG(GPT_IR(GPT2_BASE)) = GPT_OF1;
    /* Restart mode: the counter returns to 0 at the compare value; enabling restarts it from 0. */
    REG(GPT_CR(GPT2_BASE)) = GPT_CR_CLK_HIGHFREQ | GPT_CR_ENMOD;
    nvic_enable(GPT2_IRQn);
}

void port_gpt2_restart(void)
{
    REG(GPT_CR(GPT2_BASE)) &= ~GPT_CR_EN;
    REG(GPT_CR(GPT2_BASE)) |= GPT_CR_EN;
}

void port_gpt2_stop(void)
{
    REG(GPT_CR(GPT2_BASE)) &= ~GPT_CR_EN;
}

void port_gpt2_clear_flag(void)
{
    REG(GPT_SR(GPT2_BASE)) = GPT_OF1;
}
