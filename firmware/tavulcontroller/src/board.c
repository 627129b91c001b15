/*
 * Sets up the chip for the M4 through port_reg_write32 and port_reg_read32: resource domain, UART4
 * pins, clocks and memory protection. The clock roots chosen here must agree with the rates that
 * the UART and timer code assumes. Each function stands alone and keeps no state in memory.
 */
#include "board.h"

#include "port.h"

void BOARD_RdcInit(void)
{
    /* The domain assignment is written only when the status register marks its domain ID as valid;
       otherwise it stays as found. */
    if (port_reg_read32(RDC_STAT) & RDC_STAT_DID_VALID)
        port_reg_write32(RDC_MDA(RDC_MASTER_M4), RDC_M4_DOMAIN);
}

void BOARD_InitBootPins(void)
{
    port_reg_write32(IOMUXC_UART4_RXD_MUX, 1u);
    port_reg_write32(IOMUXC_UART4_TXD_MUX, 1u);
    port_reg_write32(IOMUXC_UART4_CTS_MUX, 1u);
    port_reg_write32(IOMUXC_UART4_RTS_MUX, 1u);
    port_reg_write32(IOMUXC_UART4_RXD_SELECT, 1u);
    port_reg_write32(IOMUXC_UART4_CTS_SELECT, 0u);
}

/* Dividers are given as real values from 1 up; the macros store them minus one. */
static void set_root(uint32_t root, uint32_t mux, uint32_t pre, uint32_t post)
{
    port_reg_write32(CCM_TARGET_ROOT(root), CCM_ROOT_ENABLE | CCM_ROOT_MUX(mux) | CCM_ROOT_PRE(pre) | CCM_ROOT_POST(post));
}

/* Fractional PLL: f = 24 MHz * (main + frac / 65536) / (pre * 2^post). */
static void init_audio_pll(uint32_t gen, uint32_t main_div, uint32_t frac, uint32_t pre, uint32_t post)
{
    uint32_t ctrl = port_reg_read32(gen);
    /* The reset bit is cleared while the dividers change and set again afterwards to start the PLL
       with them. */
    port_reg_write32(gen, ctrl & ~PLL_GEN_RST);
    port_reg_write32(PLL_FDIV_CTL0(gen), PLL_DIVS(main_div, pre, post));
    port_reg_write32(PLL_FDIV_CTL1(gen), frac);
    port_reg_write32(gen, (ctrl & ~PLL_GEN_RST) | PLL_GEN_RST);
    /* Bounded: a PLL that never locks must not stop the start. */
    for (unsigned i = 0; i < 100000u && !(port_reg_read32(gen) & PLL_GEN_LOCK); i++) {
    }
    /* The output is opened only after the lock wait, so users do not normally see an unsettled
       clock. */
    port_reg_write32(gen, port_reg_read32(gen) | PLL_GEN_CLKE);
}

void BOARD_BootClockRUN(void)
{
    static const uint8_t plls[] = {16, 25, 34, 35, 36, 37};
    port_reg_write32(CCM_CCGR(CCM_GATE_IOMUX), CCM_ALL_DOMAINS);
    for (unsigned i = 0; i < sizeof plls; i++)
        port_reg_write32(CCM_PLL_CTRL(plls[i]), CCM_ALL_DOMAINS);

    set_root(CCM_ROOT_M4, 4, 1, 2);        /* system PLL1 800 MHz / 2 = 400 MHz */
    set_root(CCM_ROOT_AHB, 1, 1, 1);
    set_root(CCM_ROOT_AUDIO_AHB, 2, 1, 2);

    /* 24 MHz * (262 + 9437 / 65536) / (2 * 2^3) gives 393.216 MHz; the last argument is an
       exponent, not a divider. */
    init_audio_pll(AUDIO_PLL1_GEN_CTRL, 262, 9437, 2, 3);  /* 393.216 MHz */
    init_audio_pll(AUDIO_PLL2_GEN_CTRL, 361, 17511, 3, 3); /* 361.2672 MHz */

    /* Must match UART4_CLOCK_HZ, from which port_uart_init derives the baud rate. */
    set_root(CCM_ROOT_UART4, 1, 1, 1);     /* system PLL1 / 10 = 80 MHz */
    /* GPT1_TICKS_PER_MS relies on this rate. */
    set_root(CCM_ROOT_GPT1, 2, 1, 4);      /* 100 MHz */
    set_root(CCM_ROOT_GPT2, 2, 1, 4);
}

/* RASR: execute-never, full access, shareable device memory, sub-regions, size 2^(log2 bytes). */
static uint32_t rasr_device(uint32_t log2_size, uint32_t subregions_off, int exec_never)
{
    /* The size field holds log2 minus one: 29 is stored as 28 and means 512 MB. Region 0 below
       comes out as 0x13050339. */
    return (exec_never ? (1u << 28) : 0u) | (3u << 24) | (1u << 18) | (1u << 16) |
           ((subregions_off & 0xFFu) << 8) | ((log2_size - 1u) << 1) | 1u;
}

static void mpu_region(uint32_t n, uint32_t base, uint32_t rasr)
{
    /* The region number must be written first, because it selects which region the next two writes
       change. */
    port_reg_write32(MPU_RNR, n);
    port_reg_write32(MPU_RBAR, base);
    port_reg_write32(MPU_RASR, rasr);
}

void BOARD_InitMemory(void)
{
    port_reg_write32(MPU_CTRL, 0);
    /* Each of the eight sub-regions covers 64 MB, so this region takes effect from 0x28000000
       upwards. */
    mpu_region(0, 0x20000000u, rasr_device(29, 0x03u, 1)); /* 512 MB, first two sub-regions off */
    mpu_region(1, 0x40000000u, rasr_device(30, 0, 0));
    mpu_region(2, 0x80000000u, rasr_device(30, 0, 0));
    /* With PRIVDEFENA, privileged accesses outside the regions use the default memory map instead
       of faulting. */
    port_reg_write32(MPU_CTRL, MPU_CTRL_ENABLE | MPU_CTRL_PRIVDEFENA);
    if (!(port_reg_read32(SRC_M4_STATUS) & (1u << 2)))
        port_reg_write32(M4_MEMORY_CTRL, port_reg_read32(M4_MEMORY_CTRL) | (1u << 1));
}
