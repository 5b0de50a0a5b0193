/* frame.h - the key-management command frame inside the library: the
 * public layouts and helpers (qlx_zor_frame.h) and the C++ builder pieces.
 *
 * A command is one buffer in the normal PSP DMA heap: the 12-byte
 * zor_cmd_head, the sub-command's fixed parameters, then (offset mode)
 * the parameter sub-buffers carved behind the fixed part, or (legacy
 * mode) location fields pointing at separate DMA blocks. A guest in
 * legacy mode sends a map table naming every location field with the
 * command. All layouts are little-endian and packed.
 *
 * Every builder follows one shape: argument checks, sizing
 * (zor_get_cmd_param_adaptive), allocation (ZorCmd, frame_cmd.h), fill, map table
 * in a guest in legacy mode, psp_dispatch_cmd, copy back, and release of
 * every DMA block with psp_cmd_release (sub-buffers and map table too).
 * Nothing here keeps state between calls; all functions are thread-safe. */
#ifndef QLX_LIB_ZOR_FRAME_H
#define QLX_LIB_ZOR_FRAME_H

#include "qlx_zor_frame.h"

#ifdef __cplusplus
#include "lib/zor/frame_cmd.h"
#include "lib/zor/frame_split.h"
#include "lib/zor/frame_direct.h"
#endif

#endif
