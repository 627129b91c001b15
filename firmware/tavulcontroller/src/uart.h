/* UART4 framing: the receive interrupt fills a ring of frames, the idle timer ends them. */
#ifndef TAVUL_UART_H
#define TAVUL_UART_H

#include <stdint.h>

#include "tavul_frame.h"

#define UART_FRAME_SLOTS 5
/* A slot holds the longest valid frame; a longer one is dropped and counted in frame_too_long. */
#define UART_SLOT_BYTES TAVUL_FRAME_MAX
#define UART_BAUD_COUNT 8

enum { FRAME_FREE = 0, FRAME_RECEIVING = 1, FRAME_READY = 2 };

struct uart_frame {
    volatile uint8_t state;
    uint16_t length;
    uint8_t data[UART_SLOT_BYTES];
};

extern const uint32_t baudrate_enum_to_bps[UART_BAUD_COUNT];
extern struct uart_frame frames[UART_FRAME_SLOTS];

/* Character time in us as the protocol computes it (0 at the highest rate). */
uint32_t UART_char_tx_time(uint8_t baud_index);
/* The idle time that ends a frame: two character times, never less than one real character. */
uint32_t UART_idle_time_us(uint8_t baud_index);

int UART_init(uint8_t baud_index);
int UART_write_buffer(const uint8_t *bytes, uint32_t count);
/* 0 and the next ready frame, or -2 when none arrived within timeout_us. */
int UART_read_frame(uint32_t timeout_us, struct uart_frame **frame);
void UART_release_frame(struct uart_frame *frame);

/* Interrupt handlers. */
void uart_rx_isr(void);
void uart_frame_timeout(void);
void GPT2_IRQHandler(void);

#endif
