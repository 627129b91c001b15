/* Firmware side of the RPMsg link "rpmsg-tavul". */
#ifndef TAVUL_MAILBOX_H
#define TAVUL_MAILBOX_H

#include <stdint.h>

#include "tavul_records.h"

#define TAVUL_CHANNEL_NAME "rpmsg-tavul"
#define TAVUL_SHMEM_BASE 0x58000000u
#define TAVUL_LINK_ID 0u

#define MSG_TYPE_DATA 0u
#define MSG_TYPE_COMMAND 1u
#define MSG_TYPE_RECEIPT 0xFEu

#define MAILBOX_COMMAND_MAX 44u
#define MAILBOX_RESULT_BYTES 72u
/* Longest wait for a transmit buffer: a stalled Linux side must not stop the network. */
#define MAILBOX_TX_WAIT_MS 50u

int MAILBOX_init(void);
int MAILBOX_get_message(uint8_t *destination, struct tavul_message *holder);
int MAILBOX_free_message(struct tavul_message *holder);
int MAILBOX_alloc_message(struct tavul_message *holder);
/* Gives back a reserved transmit buffer that is no longer wanted. */
int MAILBOX_release_alloc(struct tavul_message *holder);
int MAILBOX_put_message(uint8_t source, uint8_t destination, struct tavul_message *holder);
/* Copies up to 44 bytes after the type byte into buffer and their count into length. */
int MAILBOX_get_command(uint8_t *buffer, uint32_t *length);
int MAILBOX_send_command_result(const uint8_t *result);
int rpmsg_rx_callback(void *payload, uint32_t payload_len, uint32_t src, void *priv);

/* Address every message to Linux goes to. */
uint32_t MAILBOX_remote_address(void);

void on_message_from_tavul(uint8_t source, uint8_t destination, struct tavul_message *holder);
void drop_outgoing_message(void);

#endif
