/*
 * Receives and sends bus frames. The receive interrupt appends bytes to the current slot of a ring
 * and restarts the idle timer; when the line stays silent for the idle time, the timer interrupt
 * marks the slot ready and moves to the next. The reader takes slots in the same ring order and
 * must release them, since a ready slot that comes round again makes incoming frames drop. Once
 * initialised, the interrupts own the write position and the task owns the read position, so the
 * two sides meet in the slot states.
 */
#include "uart.h"

#include "port.h"
#include "tavul_records.h"
#include "timer.h"

const uint32_t baudrate_enum_to_bps[UART_BAUD_COUNT] = {
    19200, 38400, 57600, 125000, 250000, 500000, 1000000, 2000000,
};

struct uart_frame frames[UART_FRAME_SLOTS];
static struct uart_frame *frame_ptr = &frames[0];
static uint8_t frame_index;
static uint8_t next_ready_frame_index;
/* Set by the first bad byte and kept until the idle gap, so that the tail of a damaged frame is
   not taken for a new one. */
static volatile uint8_t drop_next_frame;
/* Extra wait for a slot that is still receiving. At index 6 the idle time is 20 us, which gives
   517 * 20 / 2 + 20 = 5190 us. */
static uint32_t read_receiving_limit_ticks;

uint32_t UART_char_tx_time(uint8_t baud_index)
{
    return 10u * (1000000u / baudrate_enum_to_bps[baud_index]);
}

uint32_t UART_idle_time_us(uint8_t baud_index)
{
    uint32_t bps = baudrate_enum_to_bps[baud_index];
    uint32_t ct = UART_char_tx_time(baud_index);
    if (ct == 0) /* the integer formula gives 0 above 1 Mbit/s: round the real time up */
        ct = (10u * 1000000u + bps - 1u) / bps;
    return 2u * ct;
}

int UART_init(uint8_t baud_index)
{
    if (baud_index >= UART_BAUD_COUNT)
        return 1;
    uint32_t bps = baudrate_enum_to_bps[baud_index];
    port_uart_rx_enable(0);
    port_uart_init(bps);
    uint32_t idle_us = UART_idle_time_us(baud_index);
    port_gpt2_init(TIMER_us_to_ticks(idle_us));

    /* A frame that keeps receiving is waited for no longer than the longest frame plus its gap. */
    read_receiving_limit_ticks = TIMER_us_to_ticks(((UART_SLOT_BYTES + 1u) * idle_us) / 2u + idle_us);

    port_enter_critical();
    for (unsigned i = 0; i < UART_FRAME_SLOTS; i++) {
        frames[i].state = FRAME_FREE;
        frames[i].length = 0;
    }
    frame_index = 0;
    frame_ptr = &frames[0];
    next_ready_frame_index = 0;
    drop_next_frame = 0;
    port_exit_critical();

    port_uart_rx_enable(1);
    return 0;
}

int UART_write_buffer(const uint8_t *bytes, uint32_t count)
{
    port_uart_rx_enable(0);
    for (uint32_t i = 0; i < count; i++) {
        while (!port_uart_tx_ready()) {
        }
        port_uart_write(bytes[i]);
    }
    /* The last byte is still leaving after it was written; reception stays off until it is out. */
    while (!port_uart_tx_complete()) {
    }
    port_uart_rx_enable(1);
    return 0;
}

static uint8_t slot_state(const struct uart_frame *f)
{
    port_enter_critical();
    uint8_t s = f->state;
    port_exit_critical();
    return s;
}

int UART_read_frame(uint32_t timeout_us, struct uart_frame **frame)
{
    uint32_t start = TIMER_get_ticks();
    uint32_t limit = TIMER_us_to_ticks(timeout_us);
    for (;;) {
        struct uart_frame *f = &frames[next_ready_frame_index];
        uint8_t state = slot_state(f);
        if (state == FRAME_READY) {
            /* The read position moves here, but the slot stays ready, and so closed to the
               interrupt, until it is released. */
            next_ready_frame_index = (uint8_t)((next_ready_frame_index + 1u) % UART_FRAME_SLOTS);
            *frame = f;
            return 0;
        }
        uint32_t elapsed = TIMER_get_ticks() - start;
        if (state == FRAME_RECEIVING) {
            /* A frame under way is waited for past the time-out, but a line that
             * never falls silent must not hold the task. */
            if (elapsed >= limit + read_receiving_limit_ticks)
                return -2;
            continue;
        }
        if (elapsed >= limit)
            return -2;
    }
}

void UART_release_frame(struct uart_frame *frame)
{
    port_enter_critical();
    frame->state = FRAME_FREE;
    port_exit_critical();
}

void uart_rx_isr(void)
{
    while (port_uart_rx_ready()) {
        uint8_t errors = 0;
        uint8_t b = port_uart_read(&errors);
        struct uart_frame *f = frame_ptr;
        if (errors & PORT_UART_ERR_OVERRUN)
            tavul_stats.uart_overflow++;
        if (errors) {
            drop_next_frame = 1;
        } else if (f->state == FRAME_READY) {
            /* Reached for each byte, not once per frame: three bytes meeting a full ring add 3 to
               frame_busy. The reader's data stays untouched. */
            drop_next_frame = 1;
            tavul_stats.frame_busy++;
        } else if (f->state == FRAME_RECEIVING && f->length >= UART_SLOT_BYTES && !drop_next_frame) {
            /* No valid frame is longer: it is dropped rather than written past the slot. */
            drop_next_frame = 1;
            tavul_stats.frame_too_long++;
        }
        if (drop_next_frame) {
            if (f->state != FRAME_READY) {
                f->state = FRAME_FREE;
                f->length = 0;
            }
        } else {
            if (f->state == FRAME_FREE)
                f->length = 0;
            f->state = FRAME_RECEIVING;
            f->data[f->length++] = b;
        }
    }
    port_gpt2_restart();
}

void uart_frame_timeout(void)
{
    /* The ring does not advance, so the next frame uses the same slot. One drop is counted per
       frame, however many of its bytes were bad. */
    if (drop_next_frame) {
        tavul_stats.frame_drop++;
        drop_next_frame = 0;
        return;
    }
    if (frame_ptr->state == FRAME_RECEIVING) {
        frame_ptr->state = FRAME_READY;
        frame_index = (uint8_t)((frame_index + 1u) % UART_FRAME_SLOTS);
        frame_ptr = &frames[frame_index];
    }
}

void GPT2_IRQHandler(void)
{
    port_gpt2_clear_flag();
    port_gpt2_stop();
    uart_frame_timeout();
}
