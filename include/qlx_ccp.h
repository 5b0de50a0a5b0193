/* qlx_ccp.h - co-processor library start-up, tear-down and device report.
 *
 * qlx_ccp_init brings the co-processor side of the library up once per
 * process (configuration, shared state, DMA memory, devices, queue pool,
 * burst area); qlx_ccp_destroy takes it down. Both may be called from any
 * thread at any time; qlx_ccp_state serialises them:
 *   low byte 0 not initialised, 1 start-up running, 2 ready, 3 tear-down;
 *   bits 8-15 set while a fork is between its prepare and parent/child
 *   handlers. Drivers proceed only when the word reads exactly 2.
 * A forked child always starts uninitialised and calls qlx_ccp_init again.
 *
 * A caller that finds another thread starting or tearing down waits for it
 * (polling every 100 microseconds). A failed start-up undoes its own steps
 * and leaves the state 0, so a later call tries again. Calling
 * qlx_ccp_destroy is optional: an exit handler tears down at process exit.
 * In simulation (QLX_SIM_ROOT) every device operation goes to the simulated
 * machine; a refused QLX_SIM_ROOT makes start-up fail. */
#ifndef QLX_CCP_H
#define QLX_CCP_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

QLX_EXPORT extern int32_t qlx_ccp_state;

/* qlx_ccp_init: |dma_size| bytes of DMA memory per device (0: default
 * 20 MiB). 0 when ready afterwards (or already, or deferred by a running
 * migration), else the negative result of the failing step. */
QLX_EXPORT int qlx_ccp_init(uint64_t dma_size);
/* qlx_ccp_destroy: tears down; returns at once when not initialised. */
QLX_EXPORT void qlx_ccp_destroy(void);

/* One record of the device report (168 bytes, little-endian). */
typedef struct qlx_ccp_queue_info {
  uint8_t status;        /* status register bits 7-9 */
  uint8_t dma_err_src;   /* DMA status bits 16-18 */
  uint16_t dma_err_code; /* DMA status bits 10-15 */
  uint16_t dma_err_desc; /* DMA status bits 0-9 */
  uint16_t reserved;
  uint32_t dma_read_status;
  uint32_t dma_write_status;
} qlx_ccp_queue_info;

typedef struct qlx_ccp_device_info {
  char bdf[32];            /* "%u:%02x:%02x.%01x" */
  uint8_t present;         /* 1 when the slot holds a device */
  uint8_t dev_index;
  uint8_t q_count;
  uint8_t busy_queues;     /* queues whose lock word is non-zero */
  uint16_t version_hi;     /* version register >> 19 */
  uint16_t lsb_slots_used; /* set bits of the queues' private LSB maps */
  uint32_t cmd_timeout;    /* register 0x010 */
  int32_t alg_info[11];    /* copy of the algorithm-support block */
  qlx_ccp_queue_info queues[5];
} qlx_ccp_device_info;

/* qlx_get_ccp_device_info: fills |info[i]| for device slot i (i < |count|);
 * the caller owns the array (no allocation; slots without a device are
 * reported with present 0).
 * The length of the last reported device's address text, 0 when none, -1
 * on a NULL array or an unreadable device. */
QLX_EXPORT int qlx_get_ccp_device_info(qlx_ccp_device_info *info, int count);

QLX_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(qlx_ccp_queue_info) == 16, "report layout");
static_assert(offsetof(qlx_ccp_device_info, present) == 32, "report layout");
static_assert(offsetof(qlx_ccp_device_info, version_hi) == 36, "report layout");
static_assert(offsetof(qlx_ccp_device_info, cmd_timeout) == 40, "report layout");
static_assert(offsetof(qlx_ccp_device_info, alg_info) == 44, "report layout");
static_assert(offsetof(qlx_ccp_device_info, queues) == 88, "report layout");
static_assert(sizeof(qlx_ccp_device_info) == 168, "report layout");
#endif

#endif
