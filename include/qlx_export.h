/* qlx_export.h - visibility and linkage of the library's C interface.
 *
 * The library is compiled with hidden visibility; every name that belongs to
 * the exported C API is declared with QLX_EXPORT. QLX_BEGIN_DECLS and
 * QLX_END_DECLS give the declarations C linkage when read by C++. */
#ifndef QLX_EXPORT_H
#define QLX_EXPORT_H

#define QLX_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define QLX_BEGIN_DECLS extern "C" {
#define QLX_END_DECLS }
#else
#define QLX_BEGIN_DECLS
#define QLX_END_DECLS
#endif

#endif
