/* format_internal.h - the displays behind the failure reports (harness
 * internal). Each writes to the diagnostic stream and flushes it. */
#ifndef QLX_TOOLS_TEST_UTIL_FORMAT_INTERNAL_H
#define QLX_TOOLS_TEST_UTIL_FORMAT_INTERNAL_H

#include "tools/test_util/ossl_compat.h"

#include <stddef.h>

#include <openssl/bn.h>

/* harness_text_width: characters per line of a text display at the current
 * indentation: (68 - indentation) / 16 * 16, kept within 16..80. */
size_t harness_text_width(void);

/* The side-by-side displays of two texts, two byte strings and two big
 * numbers (absent values allowed), with the "--- left" / "+++ right"
 * heading when they differ. */
void harness_string_display(const char *left, const char *right, const char *m1, size_t l1,
                            const char *m2, size_t l2);
void harness_memory_display(const char *left, const char *right, const unsigned char *m1, size_t l1,
                            const unsigned char *m2, size_t l2);
void harness_bignum_display(const char *left, const char *right, const BIGNUM *bn1,
                            const BIGNUM *bn2);

#endif
