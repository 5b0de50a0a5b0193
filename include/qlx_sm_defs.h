/* qlx_sm_defs.h - the software SM2/SM3/SM4 and post-quantum interface.
 * Includes each algorithm family's public header. */
#ifndef QLX_SM_DEFS_H
#define QLX_SM_DEFS_H

#include "azn.h"
#if __has_include("qlx_sm3.h")
#include "qlx_sm3.h"
#endif
#if __has_include("qlx_sm4.h")
#include "qlx_sm4.h"
#endif
#if __has_include("qlx_sm2.h")
#include "qlx_sm2.h"
#endif
#if __has_include("qlx_aigis.h")
#include "qlx_aigis.h"
#endif
#if __has_include("qlx_ctru.h")
#include "qlx_ctru.h"
#endif

#endif
