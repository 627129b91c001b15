/* Registers as a recorder: writes are logged in order, reads give the last value written or a preset. */
#include <pthread.h>
#include <stdlib.h>

#include "board.h"
#include "host_port.h"
#include "port.h"

/* Keeps two views of the simulated registers under one mutex: a log of writes in order, and a map
   from address to the value a read returns. A write goes to both, while a preset changes only the
   map and so does not show up in the log. A reset empties both by setting their lengths to zero. */
#define REG_LOG_MAX 512
#define REG_MAP_MAX 256

static struct port_reg_write reg_log[REG_LOG_MAX];
static size_t reg_log_len;
static struct port_reg_write reg_map[REG_MAP_MAX];
static size_t reg_map_len;
static pthread_mutex_t reg_mutex = PTHREAD_MUTEX_INITIALIZER;

/* Linear search; the caller holds reg_mutex. With create set, an unknown address gets an entry of
   value 0; NULL means not found or a full map. */
static struct port_reg_write *find(uint32_t addr, int create)
{
    for (size_t i = 0; i < reg_map_len; i++)
        if (reg_map[i].addr == addr)
            return &reg_map[i];
    if (!create || reg_map_len >= REG_MAP_MAX)
        return NULL;
    reg_map[reg_map_len].addr = addr;
    reg_map[reg_map_len].value = 0;
    return &reg_map[reg_map_len++];
}

void port_reg_write32(uint32_t addr, uint32_t value)
{
    pthread_mutex_lock(&reg_mutex);
    /* The log keeps the value as passed in, without the lock bit added below; with 512 entries
       logged, later writes reach only the map. */
    if (reg_log_len < REG_LOG_MAX)
        reg_log[reg_log_len++] = (struct port_reg_write){addr, value};
    struct port_reg_write *r = find(addr, 1);
    if (r) {
        /* The simulated PLLs lock as soon as they leave reset. */
        if ((addr == AUDIO_PLL1_GEN_CTRL || addr == AUDIO_PLL2_GEN_CTRL) && (value & PLL_GEN_RST))
            value |= PLL_GEN_LOCK;
        r->value = value;
    }
    pthread_mutex_unlock(&reg_mutex);
}

uint32_t port_reg_read32(uint32_t addr)
{
    pthread_mutex_lock(&reg_mutex);
    struct port_reg_write *r = find(addr, 0);
    uint32_t v = r ? r->value : 0;
    pthread_mutex_unlock(&reg_mutex);
    return v;
}

size_t port_host_reg_log(const struct port_reg_write **log)
{
    *log = reg_log;
    return reg_log_len;
}

void port_host_reg_reset(void)
{
    pthread_mutex_lock(&reg_mutex);
    reg_log_len = 0;
    reg_map_len = 0;
    pthread_mutex_unlock(&reg_mutex);
}

void port_host_reg_preset(uint32_t addr, uint32_t value)
{
    pthread_mutex_lock(&reg_mutex);
    struct port_reg_write *r = find(addr, 1);
    if (r)
        r->value = value;
    pthread_mutex_unlock(&reg_mutex);
}
