/*
 * Runs one station of the bus as master, slave or monitor, one round per TAVUL_loop call. A master
 * round sends at most one message from Linux and then gives the next enabled slave its turn; a
 * slave or monitor round takes at most one frame from the UART and steps the state machine kept in
 * slave_state. Received payloads are unescaped straight into the mailbox buffer of
 * incoming_message and passed on by deliver, while next_message keeps a slave's answer until the
 * following poll. TAVUL_init derives the time-outs and resets the state these paths share, so it
 * has to come first.
 */
#include "tavul.h"

#include <string.h>

#include "mailbox.h"
#include "tavul_frame.h"
#include "tavul_records.h"
#include "timer.h"
#include "uart.h"

struct tavul_cfg tavul_cfg;

uint32_t interchar_timeout_us;
uint32_t polling_timeout_us;
uint32_t answer_timeout_us;
struct tavul_slave_data slaves_data[32];

/* Addresses of the enabled slaves, packed into the first enabled_slaves_count entries in rising
   order. */
static uint8_t enabled_slaves[TAVUL_SLAVES];
static uint8_t enabled_slaves_count;
static uint8_t next_slave_idx_to_poll;

static uint8_t slave_state;
/* The other station last seen polled. Answers carry no address, so a monitor names this one as
   their source. */
static uint8_t current_slave;
static struct tavul_message next_message;
/* 1 while next_message holds an answer that was sent but not yet confirmed by a further poll; the
   buffer must stay held until then, as the master may ask for a repeat. */
static uint8_t next_message_status;
static uint8_t next_cnt;
static uint32_t last_polling;

/* Reserved ahead of reception and kept over rounds that bring no data. */
static struct tavul_message incoming_message;

static uint8_t tx_frame[TAVUL_FRAME_MAX];

static void send_frame(const uint8_t *f, size_t n)
{
    UART_write_buffer(f, (uint32_t)n);
}

/* A failed reservation is tolerated: the callers then parse with a null payload and deliver counts
   the loss. */
static void ensure_receive_holder(void)
{
    if (!incoming_message.buffer)
        MAILBOX_alloc_message(&incoming_message);
}

/* Hands the receive holder's bytes to Linux; without a holder the message is lost. */
static void deliver(uint8_t source, uint8_t destination)
{
    if (!incoming_message.buffer) {
        tavul_stats.message_drop++;
        return;
    }
    on_message_from_tavul(source, destination, &incoming_message);
}

int TAVUL_init(const uint8_t *cfg)
{
    /* A bad rate is refused before anything changes, so the running set-up stays whole. */
    if (cfg[2] >= UART_BAUD_COUNT)
        return 1;
    memcpy(&tavul_cfg, cfg, sizeof tavul_cfg);
    /* Master and monitor have fixed addresses that replace the configured one; a slave keeps its
       own. */
    if (tavul_cfg.mode == TAVUL_MODE_MASTER)
        tavul_cfg.own_address = TAVUL_MASTER_ADDRESS;
    else if (tavul_cfg.mode == TAVUL_MODE_MONITOR)
        tavul_cfg.own_address = TAVUL_MONITOR_ADDRESS;

    enabled_slaves_count = 0;
    for (uint8_t a = 0; a < TAVUL_SLAVES; a++) {
        if (tavul_cfg.slave_enabled[a])
            enabled_slaves[enabled_slaves_count++] = a;
        slaves_data[a].skip = 0;
        slaves_data[a].backoff = 0;
    }

    if (UART_init(tavul_cfg.baud_index) != 0)
        return 1;

    next_slave_idx_to_poll = 0;
    slave_state = SLAVE_IDLE;
    current_slave = 0;
    uint32_t ct = UART_char_tx_time(tavul_cfg.baud_index);
    interchar_timeout_us = UART_idle_time_us(tavul_cfg.baud_index);
    polling_timeout_us = 6u * ct + 500u;
    /* The mask rounds down to a multiple of 512. A character time of 1000 us gives 3500 * 4 / 10 =
       1400, cut to 1024, so the answer time-out is 10240 us; the poll time-out above is then 6500
       us. */
    uint32_t t = ((ct + 2500u) * 4u / 10u) & ~511u;
    answer_timeout_us = 10u * (t > 1u ? t : 1u);

    /* An answer still waiting for its confirming poll is given up here, and the receive buffer
       goes back unsent. */
    if (next_message.buffer)
        MAILBOX_free_message(&next_message);
    next_message_status = 0;
    MAILBOX_release_alloc(&incoming_message);
    return 0;
}

/* ---------------------------------------------------------------- master */

static int wait_slave_acknowledge(uint32_t timeout_us)
{
    struct uart_frame *f;
    if (UART_read_frame(timeout_us, &f) != 0)
        return 0;
    /* Any other frame counts the same as silence. */
    int ok = f->length == 2 && f->data[0] == TAVUL_SLAVE_START && f->data[1] == TAVUL_ACK;
    UART_release_frame(f);
    return ok;
}

/* The data goes out only after the slave has acknowledged the select. A missing acknowledgement at
   either step returns -1, and a retry begins again with the select. */
static int send_message_to_slave(uint8_t d, const uint8_t *data_frame, size_t data_len)
{
    uint8_t select[4];
    usleep(interchar_timeout_us);
    send_frame(select, tavul_build_select(select, d));
    if (d != TAVUL_BROADCAST) {
        if (!wait_slave_acknowledge(polling_timeout_us))
            return -1;
    } else {
        /* Nobody acknowledges a broadcast, so fixed pauses stand in: four idle times before the
           data (three here, one below) and four after it. */
        usleep(3u * interchar_timeout_us);
    }
    usleep(interchar_timeout_us);
    send_frame(data_frame, data_len);
    if (d != TAVUL_BROADCAST)
        return wait_slave_acknowledge(answer_timeout_us) ? 0 : -1;
    usleep(4u * interchar_timeout_us);
    return 0;
}

/* With a null payload a data answer is only recognised, not checked, and n keeps its value. */
static enum tavul_answer read_answer(uint8_t *payload, uint8_t *n)
{
    struct uart_frame *f;
    if (UART_read_frame(polling_timeout_us, &f) != 0)
        return TAVUL_ANSWER_TIMEOUT;
    enum tavul_answer r = parse_slave_poll_answer(f->data, f->length, payload, n, 0);
    UART_release_frame(f);
    return r;
}

/* Polls once and asks for up to two repeats while the answer arrives damaged. A time-out ends the
   attempts at once, and the last attempt decides the result. */
static enum tavul_answer poll_slave_n(uint8_t slave)
{
    uint8_t poll[4];
    enum tavul_answer r = TAVUL_ANSWER_TIMEOUT;
    uint8_t *payload = incoming_message.buffer ? tavul_message_payload(&incoming_message) : NULL;
    uint8_t n = 0;
    for (int i = 0; i < 3; i++) {
        send_frame(poll, tavul_build_poll(poll, slave, i == 0 ? TAVUL_POLL : TAVUL_REPEAT));
        r = read_answer(payload, &n);
        if (r != TAVUL_ANSWER_CHECK_ERROR && r != TAVUL_ANSWER_MALFORMED)
            break;
    }
    if (r == TAVUL_ANSWER_DATA) {
        incoming_message.len = n;
        /* The next poll acknowledges the data; its answer is not kept. */
        send_frame(poll, tavul_build_poll(poll, slave, TAVUL_POLL));
        /* The answer still has to be read, or the next poll could take it for its own. */
        read_answer(NULL, &n);
    }
    return r;
}

static void slave_answered(uint8_t slave)
{
    tavul_status.slave_online[slave] = 1;
    slaves_data[slave].skip = 0;
    slaves_data[slave].backoff = 0;
}

/* Sets how many turns to pass over, then doubles the back-off: the first four time-outs give skip
   0, 2, 4, 8 and back-off 1, 2, 4, 8. The tenth brings the back-off to 512; the eleventh sets skip
   to 1024 and reports the slave offline. The skips take effect only with skip_silent set. */
static void slave_timed_out(uint8_t slave)
{
    struct tavul_slave_data *s = &slaves_data[slave];
    s->skip = (uint16_t)(2u * s->backoff);
    if (s->backoff >= TAVUL_BACKOFF_LIMIT)
        tavul_status.slave_online[slave] = 0;
    else /* starts at 1 so that a silent slave does reach the limit */
        s->backoff = s->backoff ? (uint16_t)(2u * s->backoff) : 1u;
}

static void master_loop(void)
{
    uint8_t destination;
    struct tavul_message msg;
    if (MAILBOX_get_message(&destination, &msg) == 0) {
        int sent = 0;
        /* Addresses above the broadcast address are refused without a select: no station
         * answers them, and 224 would go on the wire as the broadcast address. */
        size_t len = destination <= TAVUL_BROADCAST
                         ? tavul_build_master_data(tx_frame, sizeof tx_frame, destination,
                                                   tavul_message_payload(&msg), msg.len)
                         : 0;
        /* A length of 0, from a refused address or a payload that does not fit the frame, skips
           the attempts and is counted as a send error. */
        for (int i = 0; len && i < 3 && !sent; i++)
            sent = send_message_to_slave(destination, tx_frame, len) == 0;
        if (!sent)
            tavul_stats.protocol_send_errors++;
        MAILBOX_free_message(&msg);
    }

    if (enabled_slaves_count == 0)
        return;
    if (next_slave_idx_to_poll >= enabled_slaves_count)
        next_slave_idx_to_poll = 0;
    uint8_t slave = enabled_slaves[next_slave_idx_to_poll];
    /* Moves on before the poll, so a silent or skipped slave does not hold its place. */
    next_slave_idx_to_poll = (uint8_t)((next_slave_idx_to_poll + 1u) % enabled_slaves_count);

    /* A skipped turn ends the round; no other slave is polled in its stead. */
    if (tavul_cfg.skip_silent && slaves_data[slave].skip) {
        slaves_data[slave].skip--;
        return;
    }

    ensure_receive_holder();
    switch (poll_slave_n(slave)) {
    case TAVUL_ANSWER_DATA:
        slave_answered(slave);
        deliver(slave, TAVUL_MASTER_ADDRESS);
        break;
    case TAVUL_ANSWER_NULL:
        slave_answered(slave);
        break;
    /* A failed check still proves that the slave is there, so it clears the back-off. A malformed
       answer reports it offline and leaves the back-off alone. */
    case TAVUL_ANSWER_CHECK_ERROR:
        slave_answered(slave);
        tavul_stats.protocol_recv_crc_errors++;
        break;
    case TAVUL_ANSWER_MALFORMED:
        tavul_status.slave_online[slave] = 0;
        tavul_stats.protocol_recv_errors++;
        break;
    case TAVUL_ANSWER_TIMEOUT:
        slave_timed_out(slave);
        break;
    }
}

/* ---------------------------------------------------------------- slave and monitor */

static int is_slave(void)
{
    return tavul_cfg.mode == TAVUL_MODE_SLAVE;
}

static void send_null_answer_if_wanted(void)
{
    if (tavul_cfg.null_answer) {
        uint8_t f[3];
        send_frame(f, tavul_build_null_answer(f));
    }
}

/* Sends the pending message as a data answer carrying seq. */
static void send_data_answer(uint8_t seq)
{
    size_t len = tavul_build_slave_data(tx_frame, sizeof tx_frame, tavul_message_payload(&next_message),
                                        next_message.len, seq);
    if (len)
        send_frame(tx_frame, len);
}

/* Acts on one parsed master frame and returns the next slave_state. A format error from
   parse_master_poll ends in the default case. */
static uint8_t handle_master_poll(int control, uint8_t address)
{
    /* Only a slave speaks on the bus; a monitor listens whatever the address. */
    int to_me = is_slave() && address == tavul_cfg.own_address;
    if (control == TAVUL_POLL_CHECK_ERROR) {
        tavul_stats.protocol_recv_crc_errors++;
        return SLAVE_IDLE;
    }
    switch (control) {
    case TAVUL_SELECT:
        if (to_me) {
            uint8_t f[2];
            send_frame(f, tavul_build_ack(f));
            return SLAVE_DATA_EXPECTED;
        }
        /* A broadcast is not acknowledged, so its data comes next; for another station the
           acknowledgement comes first. */
        return address == TAVUL_BROADCAST ? SLAVE_DATA_EXPECTED : SLAVE_OTHER_SELECTED;
    case TAVUL_POLL:
        if (!to_me) {
            current_slave = address;
            return SLAVE_OTHER_POLLED;
        }
        /* Only a poll to this station renews the time, not a select or a repeat. */
        last_polling = TIMER_get_ticks();
        tavul_status.polled = 1;
        /* A new poll instead of a repeat confirms that the last answer arrived. The message is
           freed and this poll gets at most a null answer, so the next message waits for the poll
           after it; poll_slave_n sends just such an extra poll after data. */
        if (next_message_status) {
            MAILBOX_free_message(&next_message);
            next_message_status = 0;
            send_null_answer_if_wanted();
            return SLAVE_IDLE;
        }
        /* Goes past messages that are too long, so that the same poll can still carry the first
           one that fits. */
        for (;;) {
            uint8_t destination;
            if (MAILBOX_get_message(&destination, &next_message) != 0) {
                send_null_answer_if_wanted();
                break;
            }
            if (next_message.len > TAVUL_SLAVE_PAYLOAD_MAX) {
                /* 254 or 255 bytes do not fit the answer's length byte. */
                tavul_stats.frame_too_long++;
                MAILBOX_free_message(&next_message);
                continue;
            }
            send_data_answer(next_cnt++);
            next_message_status = 1;
            break;
        }
        return SLAVE_IDLE;
    case TAVUL_REPEAT:
        if (!to_me) {
            current_slave = address;
            return SLAVE_OTHER_POLLED;
        }
        /* With no answer pending, a repeat is met with silence. */
        if (next_message_status)
            send_data_answer(next_cnt);
        return SLAVE_IDLE;
    default:
        tavul_stats.protocol_recv_errors++;
        return SLAVE_IDLE;
    }
}

static uint8_t handle_idle(const struct uart_frame *f)
{
    uint8_t address = 0;
    int control = parse_master_poll(f->data, f->length, &address);
    return handle_master_poll(control, address);
}

static int is_acknowledge(const struct uart_frame *f)
{
    return f->length == 2 && f->data[0] == TAVUL_SLAVE_START && f->data[1] == TAVUL_ACK;
}

static void slave_loop(void)
{
    /* After more than 5 seconds without a poll, outgoing messages are dropped. The monitor role
       does not set polled, so with the flag clear its outgoing messages are dropped too. */
    if (tavul_status.polled &&
        TIMER_ticks_to_us(TIMER_get_ticks() - last_polling) > TAVUL_POLLED_TIMEOUT_US)
        tavul_status.polled = 0;
    if (!tavul_status.polled)
        drop_outgoing_message();

    struct uart_frame *f;
    if (UART_read_frame(0, &f) != 0)
        return;
    ensure_receive_holder();

    /* A message to another station leads through SLAVE_OTHER_SELECTED, SLAVE_DATA_EXPECTED and
       SLAVE_OTHER_DATA back to SLAVE_IDLE. A frame that does not fit the state is parsed as a new
       poll or select, which brings the station back into step after a missed frame. */
    switch (slave_state) {
    case SLAVE_OTHER_SELECTED:
        if (is_acknowledge(f)) {
            slave_state = SLAVE_DATA_EXPECTED;
        } else {
            tavul_stats.protocol_recv_unexpected_message++;
            slave_state = handle_idle(f);
        }
        break;
    case SLAVE_DATA_EXPECTED: {
        uint8_t address = 0, n = 0;
        uint8_t *payload = incoming_message.buffer ? tavul_message_payload(&incoming_message) : NULL;
        enum tavul_master_data r = parse_master_message(f->data, f->length, &address, payload, &n);
        /* A poll or select always lands here: it has 4 bytes, while the shortest data frame has 6. */
        if (r == TAVUL_MDATA_MALFORMED) {
            tavul_stats.protocol_recv_unexpected_message++;
            slave_state = handle_idle(f);
            break;
        }
        /* Without an acknowledgement the master's wait runs out. The state stays, and a new select
           is then handled by the malformed branch above. */
        if (r == TAVUL_MDATA_CHECK_ERROR)
            break;
        int to_me = is_slave() && address == tavul_cfg.own_address;
        if (to_me) {
            uint8_t ack[2];
            send_frame(ack, tavul_build_ack(ack));
            slave_state = SLAVE_IDLE;
        } else if (address == TAVUL_BROADCAST) {
            slave_state = SLAVE_IDLE;
        } else {
            slave_state = SLAVE_OTHER_DATA;
        }
        if (to_me || address == TAVUL_BROADCAST || tavul_cfg.mode == TAVUL_MODE_MONITOR) {
            incoming_message.len = n;
            deliver(TAVUL_MASTER_ADDRESS, address);
        }
        break;
    }
    case SLAVE_OTHER_DATA:
        if (is_acknowledge(f)) {
            slave_state = SLAVE_IDLE;
        } else {
            tavul_stats.protocol_recv_unexpected_message++;
            slave_state = handle_idle(f);
        }
        break;
    case SLAVE_OTHER_POLLED: {
        int monitor = tavul_cfg.mode == TAVUL_MODE_MONITOR;
        uint8_t n = 0;
        uint8_t *payload = incoming_message.buffer ? tavul_message_payload(&incoming_message) : NULL;
        /* A slave sets accept_all, as it needs to know only that the polled station answered. */
        enum tavul_answer r = parse_slave_poll_answer(f->data, f->length, payload, &n, !monitor);
        if (r == TAVUL_ANSWER_MALFORMED) {
            /* A silent station leaves this state waiting, so the frame may well be the master's
               next poll; it is not counted as unexpected. */
            slave_state = handle_idle(f);
            break;
        }
        if (monitor && r == TAVUL_ANSWER_DATA) {
            incoming_message.len = n;
            deliver(current_slave, TAVUL_MASTER_ADDRESS);
        }
        slave_state = SLAVE_IDLE;
        break;
    }
    default:
        slave_state = handle_idle(f);
        break;
    }
    /* The cases leave by break, not return, so that the frame is given back here. */
    UART_release_frame(f);
}

void TAVUL_loop(void)
{
    if (!tavul_cfg.enable)
        return;
    if (tavul_cfg.mode == TAVUL_MODE_MASTER)
        master_loop();
    else if (tavul_cfg.mode == TAVUL_MODE_SLAVE || tavul_cfg.mode == TAVUL_MODE_MONITOR)
        slave_loop();
}
