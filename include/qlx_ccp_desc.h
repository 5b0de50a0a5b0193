/* qlx_ccp_desc.h - the 32-byte co-processor command descriptor: eight
 * little-endian words in the hardware's format (the word layouts of each
 * device version are with the code that writes them). */
#ifndef QLX_CCP_DESC_H
#define QLX_CCP_DESC_H

#include <stdint.h>

typedef struct ccp_desc {
  uint32_t dw[8];
} ccp_desc;

#endif
