/* Board bring-up of the Cortex-M4: resource domains, pins, clocks and memory protection. */
#ifndef TAVUL_BOARD_H
#define TAVUL_BOARD_H

#include <stdint.h>

/* Registers the bring-up writes (i.MX 8M Mini). */
#define RDC_BASE 0x303D0000u
#define RDC_STAT (RDC_BASE + 0x24u)
#define RDC_STAT_DID_VALID (1u << 8)
/* One 32-bit register per bus master: master 1 is at 0x303D0204. */
#define RDC_MDA(n) (RDC_BASE + 0x200u + 4u * (n))
#define RDC_MASTER_M4 1u
#define RDC_M4_DOMAIN 1u

#define CCM_BASE 0x30380000u
/* Gates are 0x10 bytes apart, so gate 27 is at 0x303841B0. */
#define CCM_CCGR(n) (CCM_BASE + 0x4000u + 0x10u * (n))
#define CCM_PLL_CTRL(n) (CCM_BASE + 0x800u + 0x10u * (n))
/* Roots are 0x80 bytes apart, so root 97 is at 0x3038B080. */
#define CCM_TARGET_ROOT(n) (CCM_BASE + 0x8000u + 0x80u * (n))
#define CCM_ROOT_ENABLE (1u << 28)
#define CCM_ROOT_MUX(x) (((uint32_t)(x) & 7u) << 24)
/* Takes a divider of 1 to 8. A 0 would wrap and be stored as 7, which divides by 8. */
#define CCM_ROOT_PRE(div) ((((uint32_t)(div) - 1u) & 7u) << 16)
/* Takes a divider of 1 to 64, stored minus one. */
#define CCM_ROOT_POST(div) (((uint32_t)(div) - 1u) & 0x3Fu)
#define CCM_GATE_IOMUX 27u
#define CCM_ALL_DOMAINS 0x3333u
#define CCM_ROOT_M4 1u
#define CCM_ROOT_AHB 32u
#define CCM_ROOT_AUDIO_AHB 34u
#define CCM_ROOT_UART4 97u
#define CCM_ROOT_GPT1 107u
#define CCM_ROOT_GPT2 108u

#define ANATOP_BASE 0x30360000u
#define AUDIO_PLL1_GEN_CTRL (ANATOP_BASE + 0x00u)
#define AUDIO_PLL2_GEN_CTRL (ANATOP_BASE + 0x14u)
/* Offsets from a PLL's own control register, so the same macros serve both audio PLLs. */
#define PLL_FDIV_CTL0(gen) ((gen) + 0x04u)
#define PLL_FDIV_CTL1(gen) ((gen) + 0x08u)
#define PLL_GEN_RST (1u << 9)
#define PLL_GEN_CLKE (1u << 13)
#define PLL_GEN_LOCK (1u << 31)
/* The main and pre dividers are stored as they are, post as a power of two: PLL_DIVS(262, 2, 3) is
   0x106023. */
#define PLL_DIVS(main, pre, post) ((((uint32_t)(main) & 0x3FFu) << 12) | (((uint32_t)(pre) & 0x3Fu) << 4) | ((uint32_t)(post) & 7u))

#define IOMUXC_UART4_RXD_MUX 0x30330204u
#define IOMUXC_UART4_TXD_MUX 0x30330208u
#define IOMUXC_UART4_CTS_MUX 0x3033020Cu
#define IOMUXC_UART4_RTS_MUX 0x30330210u
#define IOMUXC_UART4_RXD_SELECT 0x30330508u
#define IOMUXC_UART4_CTS_SELECT 0x3033050Cu

#define MPU_CTRL 0xE000ED94u
/* Selects the region that MPU_RBAR and MPU_RASR then refer to. */
#define MPU_RNR 0xE000ED98u
#define MPU_RBAR 0xE000ED9Cu
#define MPU_RASR 0xE000EDA0u
#define MPU_CTRL_ENABLE 1u
#define MPU_CTRL_PRIVDEFENA 4u

#define SRC_M4_STATUS 0x303E0218u
#define M4_MEMORY_CTRL 0x32504044u

void BOARD_RdcInit(void);
void BOARD_InitBootPins(void);
void BOARD_BootClockRUN(void);
void BOARD_InitMemory(void);

#endif
