/* rootkey_image.h - internals of the root-key image file (the public calls
 * are in qlx_zor.h). */
#ifndef QLX_LIB_ZOR_ROOTKEY_IMAGE_H
#define QLX_LIB_ZOR_ROOTKEY_IMAGE_H

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* zor_rootkey_path: the image file of this process (system path). */
const char *zor_rootkey_path(void);

/* Test hook, called by zor_save_rootkey_image at these points (null: none):
 * ZOR_SAVE_WAITING once while the lock is held by another saver (also
 * in zor_load_rootkey_image, whose read lock waits the same way),
 * ZOR_SAVE_FETCHED after the image was fetched (lock held),
 * ZOR_SAVE_HALF_WRITTEN with half of the image in the temporary file. */
enum { ZOR_SAVE_WAITING = 1, ZOR_SAVE_FETCHED = 2, ZOR_SAVE_HALF_WRITTEN = 3 };
extern void (*zor_save_hook_for_test)(int point);

QLX_END_DECLS

#endif
