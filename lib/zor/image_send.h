/* image_send.h - the sending step shared by the key-image, backup and
 * restore commands (C++ only). */
#ifndef QLX_LIB_ZOR_IMAGE_SEND_H
#define QLX_LIB_ZOR_IMAGE_SEND_H

#include <initializer_list>

#include "lib/zor/frame.h"

namespace qlx::zor {

/* MapField: a location field of the command buffer (offset) and the length
 * of what it addresses; skipped when |used| is false. */
struct MapField {
  uint32_t offset;
  uint32_t size;
  bool used;
  const char *name; /* debug line label, e.g. "image" */
  const char *len_name;
};

/* SendImageCmd: on a guest in legacy mode a map table of |room| entries
 * (the used fields in order, parent the command buffer) and the debug
 * lines; then the dispatch. The dispatch's result or the table's. */
[[nodiscard]] int SendImageCmd(ZorCmd &c, uint32_t room, std::initializer_list<MapField> fields, uint32_t *pspret);

/* FitsBlock: a legacy-mode sub-buffer of |len| bytes fits one DMA block
 * (logged under |fn| when not). */
[[nodiscard]] bool FitsBlock(const char *fn, uint64_t len);

}  // namespace qlx::zor

#endif
