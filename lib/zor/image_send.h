/* image_send.h - the sending step shared by the key-image, backup and
 * restore commands (C++ only). */
#ifndef QLX_LIB_ZOR_IMAGE_SEND_H
#define QLX_LIB_ZOR_IMAGE_SEND_H

#include "lib/zor/frame.h"

namespace qlx::zor {

/* SendImageCmd: sends an image load or save command whose image
 * location sits at offset 12; on a guest in legacy mode with a one-entry
 * map table (the image of |size| bytes) and the debug lines. The dispatch's
 * result or the table's. */
[[nodiscard]] int SendImageCmd(ZorCmd &c, uint32_t size, uint32_t *pspret);

/* FitsBlock: a legacy-mode sub-buffer of |len| bytes fits one DMA block
 * (logged under |fn| when not). */
[[nodiscard]] bool FitsBlock(const char *fn, uint64_t len);

}  // namespace qlx::zor

#endif
