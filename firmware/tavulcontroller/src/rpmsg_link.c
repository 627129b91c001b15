/* The parts of the RPMsg remote side that the link's protocol fixes rather than the hardware:
 * endpoint addresses and the name-service announcement. Both ports build on them. */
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
