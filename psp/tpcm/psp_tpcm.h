/* psp_tpcm.h - the firmware's trusted platform control module: a firmware
 * update or an information read (PSP command 0x130) and one measurement
 * test (PSP command 0x90). Every block taken is freed before return; on
 * failure nothing is copied back to the caller's record.
 *
 * Results: psp_dispatch_cmd's; -2 a NULL record, or an update with a NULL
 * image and a non-zero length ("input param is NULL"); -10 no DMA memory;
 * -14 an unknown operation (no message, no command). */
#ifndef QLX_PSP_TPCM_PSP_TPCM_H
#define QLX_PSP_TPCM_PSP_TPCM_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

#define TPCM_OP_UPDATE_FW 0
#define TPCM_OP_GET_INFO 1
#define TPCM_INFO_LEN 56
#define TPCM_MEASURE_CMD_LEN 44
#define TPCM_MEASURE_RESP_LEN 12

typedef struct {
  uint32_t operation;      /* TPCM_OP_UPDATE_FW or TPCM_OP_GET_INFO */
  uint32_t update_param;   /* handed to the firmware with an update */
  const void *image;       /* update: the firmware image */
  uint32_t image_len;      /* update: its length in bytes */
  uint8_t info[TPCM_INFO_LEN]; /* information read: bytes 20 to 75 of the answer */
} tpcm_manage_param;

typedef struct {
  uint8_t MeasureCmd[TPCM_MEASURE_CMD_LEN];       /* sent unchanged */
  uint8_t MeasureResponse[TPCM_MEASURE_RESP_LEN]; /* filled on success */
} tpcm_test_param;

QLX_EXPORT int tpcm_manage(tpcm_manage_param *param);
QLX_EXPORT int tpcm_test(tpcm_test_param *param);

QLX_END_DECLS

#endif
