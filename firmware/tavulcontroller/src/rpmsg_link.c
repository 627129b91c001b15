/* The parts of the RPMsg remote side that the link's protocol fixes rather than the hardware:
 * endpoint addresses, copying sends and the name-service announcement. Both ports provide
 * the buffers (reserve, send in place, give back); these build on them. */
#include <string.h>

#include "commands.h"
#include "port.h"

void rpmsg_ept_setup(struct rpmsg_lite_endpoint *ept, uint32_t addr, rl_ept_rx_cb_t cb, void *priv)
{
    /* The firmware has one endpoint: "any address" takes the first one outside the reserved range. */
    ept->addr = addr == RL_ADDR_ANY ? RL_RESERVED_ADDRESSES : addr;
    ept->cb = cb;
    ept->priv = priv;
}

uint32_t rpmsg_lite_ept_addr(const struct rpmsg_lite_endpoint *ept)
{
    return ept->addr;
}

int rpmsg_lite_send(struct rpmsg_lite_instance *rl, struct rpmsg_lite_endpoint *ept, uint32_t dst, const void *data,
                    uint32_t len, uint32_t timeout_ms)
{
    uint32_t size = 0;
    void *buf = rpmsg_lite_alloc_tx_buffer(rl, &size, timeout_ms);
    if (!buf)
        return -1;
    if (len > size) {
        rpmsg_lite_release_tx_buffer(rl, buf);
        return -1;
    }
    memcpy(buf, data, len);
    if (rpmsg_lite_send_nocopy(rl, ept, dst, buf, len) != RL_SUCCESS) {
        rpmsg_lite_release_tx_buffer(rl, buf);
        return -1;
    }
    return RL_SUCCESS;
}

/* Name-service record: the channel name (zero-padded), the endpoint address and the flags, little-endian. */
int rpmsg_ns_announce(struct rpmsg_lite_instance *rl, struct rpmsg_lite_endpoint *ept, const char *name,
                      uint32_t flags)
{
    uint8_t msg[RL_NS_NAME_SIZE + 8u];
    memset(msg, 0, sizeof msg);
    strncpy((char *)msg, name, RL_NS_NAME_SIZE - 1u);
    write_u32_le(msg + RL_NS_NAME_SIZE, ept->addr);
    write_u32_le(msg + RL_NS_NAME_SIZE + 4u, flags);
    return rpmsg_lite_send(rl, ept, RL_NS_EPT_ADDR, msg, sizeof msg, RL_BLOCK);
}
