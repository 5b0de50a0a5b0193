/* ossl_compat.h - the OpenSSL interface level of the verification harness.
 *
 * The harness is compiled into programs for both OpenSSL generations: built
 * with QLX_OSSL11 it asks OpenSSL's headers for the 1.1.0 interface only
 * (the OpenSSL 1.1 build of the engine program), otherwise it keeps the
 * project's level. Either way the harness calls only what both generations
 * offer. Every harness file includes this header before any OpenSSL header. */
#ifndef QLX_TOOLS_TEST_UTIL_OSSL_COMPAT_H
#define QLX_TOOLS_TEST_UTIL_OSSL_COMPAT_H

#ifdef QLX_OSSL11
#undef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10100000L
#endif

#endif
