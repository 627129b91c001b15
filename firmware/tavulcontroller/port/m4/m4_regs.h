/* Registers and interrupt numbers of the i.MX 8M Mini's Cortex-M4 side that the M4 port uses.
 * (The board bring-up's registers are in src/board.h: the host tests check those writes.) */
#ifndef TAVUL_M4_REGS_H
#define TAVUL_M4_REGS_H

#include <stdint.h>

#define REG(addr) (*(volatile uint32_t *)(uintptr_t)(addr))

/* ---- Cortex-M4 core ---- */
#define NVIC_ISER(n) (0xE000E100u + 4u * (n))
#define SCB_CPACR 0xE000ED88u
#define CPACR_CP10_CP11_FULL (0xFu << 20)

/* ---- interrupt numbers ---- */
#define IRQ_COUNT 128u
#define UART4_IRQn 29u
#define GPT2_IRQn 54u
#define MU_M4_IRQn 97u

/* ---- UART4 ---- */
#define UART4_BASE 0x30A60000u
#define UART4_CLOCK_HZ 80000000u
#define URXD (UART4_BASE + 0x00u)
#define UTXD (UART4_BASE + 0x40u)
#define UCR1 (UART4_BASE + 0x80u)
#define UCR2 (UART4_BASE + 0x84u)
#define UCR3 (UART4_BASE + 0x88u)
#define UCR4 (UART4_BASE + 0x8Cu)
#define UFCR (UART4_BASE + 0x90u)
#define USR2 (UART4_BASE + 0x98u)
#define UBIR (UART4_BASE + 0xA4u)
#define UBMR (UART4_BASE + 0xA8u)
#define UTS (UART4_BASE + 0xB4u)

#define UCR1_UARTEN (1u << 0)
#define UCR1_RRDYEN (1u << 9)
#define UCR2_SRST (1u << 0)
#define UCR2_RXEN (1u << 1)
#define UCR2_TXEN (1u << 2)
#define UCR2_WS (1u << 5)
#define UCR2_CTS (1u << 13)
#define UCR2_IRTS (1u << 14)
#define UCR3_RXDMUXSEL (1u << 2)
#define UFCR_RXTL(n) ((uint32_t)(n) & 0x3Fu)
#define UFCR_RFDIV_1 (5u << 7)
#define UFCR_TXTL(n) (((uint32_t)(n) & 0x3Fu) << 10)
#define USR2_RDR (1u << 0)
#define USR2_TXDC (1u << 3)
#define UTS_TXFULL (1u << 4)
#define URXD_ERR (1u << 14)
#define URXD_OVRRUN (1u << 13)
#define URXD_FRMERR (1u << 12)
#define URXD_PRERR (1u << 10)

/* ---- GPT1 and GPT2 ---- */
#define GPT1_BASE 0x302D0000u
#define GPT2_BASE 0x302E0000u
#define GPT_CR(b) ((b) + 0x00u)
#define GPT_PR(b) ((b) + 0x04u)
#define GPT_SR(b) ((b) + 0x08u)
#define GPT_IR(b) ((b) + 0x0Cu)
#define GPT_OCR1(b) ((b) + 0x10u)
#define GPT_CNT(b) ((b) + 0x24u)
#define GPT_CR_EN (1u << 0)
#define GPT_CR_ENMOD (1u << 1)
#define GPT_CR_CLK_HIGHFREQ (2u << 6)
#define GPT_CR_FRR (1u << 9)
#define GPT_CR_SWR (1u << 15)
#define GPT_OF1 (1u << 0)
/* GPT1 counts at 100 MHz: ticks per millisecond. */
#define GPT1_TICKS_PER_MS 100000u

/* ---- messaging unit, M4 side ---- */
#define MU_BASE 0x30AB0000u
#define MU_TR1 (MU_BASE + 0x04u)
#define MU_RR1 (MU_BASE + 0x14u)
#define MU_SR (MU_BASE + 0x20u)
#define MU_CR (MU_BASE + 0x24u)
#define MU_SR_TE1 (1u << 22)
#define MU_SR_RF1 (1u << 26)
#define MU_CR_RIE1 (1u << 26)

#endif
