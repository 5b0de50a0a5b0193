/* ossl_compat.h - the OpenSSL interface level of the verification harness.
 *
 * The harness is compiled into programs for both OpenSSL generations: built
 * with QLX_OSSL11 it asks OpenSSL's headers for the 1.1.0 interface only
 * (the OpenSSL 1.1 build of the engine program), otherwise it keeps the
 * project's level. Either way the harness calls only what both generations
 * offer. Every harness file includes this header before any OpenSSL header.
 *
 * The few calls whose spelling differs between the generations are written
 * once here, behind the same switch:
 *   QLX_CIPHER_MODE(c)        the cipher's mode (1.1: the flags masked)
 *   QLX_MD_SIZE(md)           the digest size in bytes
 *   QLX_PKEY_CTX_SET1_ID      the SM2 identifier of a key context
 *   QLX_DIGEST_SIGN_UPDATE,   the update of DigestSign / DigestVerify (1.1:
 *   QLX_DIGEST_VERIFY_UPDATE  the plain digest update)
 *   qlx_pkey_set_alias_type   marks a key as the given type. OpenSSL 3 has
 *                             no such call and types SM2-curve keys as SM2
 *                             already: there it confirms that the key has
 *                             the asked type (1) and fails otherwise (0). */
#ifndef QLX_TOOLS_TEST_UTIL_OSSL_COMPAT_H
#define QLX_TOOLS_TEST_UTIL_OSSL_COMPAT_H

#ifdef QLX_OSSL11
#undef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10100000L
#endif

#include <openssl/evp.h>
#include <openssl/opensslv.h>

/* The mode bits of a cipher's flags (EVP_CIPH_MODE). */
#define QLX_CIPHER_MODE_MASK 0xF0007

#ifdef QLX_OSSL11
#define QLX_CIPHER_MODE(c) ((int)(EVP_CIPHER_flags(c) & QLX_CIPHER_MODE_MASK))
#define QLX_MD_SIZE(md) EVP_MD_size(md)
#define QLX_PKEY_CTX_SET1_ID(ctx, id, len) \
  EVP_PKEY_CTX_ctrl((ctx), -1, -1, EVP_PKEY_CTRL_SET1_ID, (int)(len), (void *)(id))
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
/* 1.1 declares these two as macros of the plain update, so the spelling is
 * 1.1's too; a 3.0 libcrypto needs them: its plain update skips an
 * engine method's per-message start (the SM2 Z value). */
#define QLX_DIGEST_SIGN_UPDATE(ctx, d, n) EVP_DigestSignUpdate((ctx), (d), (n))
#define QLX_DIGEST_VERIFY_UPDATE(ctx, d, n) EVP_DigestVerifyUpdate((ctx), (d), (n))
#else
#define QLX_DIGEST_SIGN_UPDATE(ctx, d, n) EVP_DigestUpdate((ctx), (d), (n))
#define QLX_DIGEST_VERIFY_UPDATE(ctx, d, n) EVP_DigestUpdate((ctx), (d), (n))
#endif
#else
#define QLX_CIPHER_MODE(c) EVP_CIPHER_get_mode(c)
#define QLX_MD_SIZE(md) EVP_MD_get_size(md)
#define QLX_PKEY_CTX_SET1_ID(ctx, id, len) EVP_PKEY_CTX_set1_id((ctx), (id), (len))
#define QLX_DIGEST_SIGN_UPDATE(ctx, d, n) EVP_DigestSignUpdate((ctx), (d), (n))
#define QLX_DIGEST_VERIFY_UPDATE(ctx, d, n) EVP_DigestVerifyUpdate((ctx), (d), (n))
#endif

#if defined(QLX_OSSL11) && OPENSSL_VERSION_NUMBER >= 0x30000000L
static inline int qlx_pkey_set_alias_type(EVP_PKEY *pkey, int type) {
  return pkey != NULL && EVP_PKEY_get_id(pkey) == type ? 1 : 0;
}
#elif defined(QLX_OSSL11)
static inline int qlx_pkey_set_alias_type(EVP_PKEY *pkey, int type) { return EVP_PKEY_set_alias_type(pkey, type); }
#endif

#endif
