/* version_cmp.h - numeric comparison of dotted version texts.
 *
 * qlx_version_cmp: compares |a| and |b| component by component, each
 * component a decimal number ("0.10" > "0.6", "1.2" == "1.2.0"); a
 * component's trailing non-digits ("0.6-rc1") are ignored, a missing
 * component counts as 0. Returns <0, 0 or >0. NULL counts as "0".
 * Pure function, thread-safe. */
#ifndef QLX_FOUNDATION_VERSION_CMP_H
#define QLX_FOUNDATION_VERSION_CMP_H

#include "qlx_export.h"

QLX_BEGIN_DECLS
int qlx_version_cmp(const char *a, const char *b);
QLX_END_DECLS

#endif
