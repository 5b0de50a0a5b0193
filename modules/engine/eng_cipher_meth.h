/* eng_cipher_meth.h - building the engine's EVP_CIPHER method tables. */
#ifndef QLX_MODULES_ENGINE_ENG_CIPHER_METH_H
#define QLX_MODULES_ENGINE_ENG_CIPHER_METH_H

#include <stddef.h>

#include <openssl/evp.h>

namespace qlx::eng {

struct CipherDef {
  int nid;
  int block;   // 16 for ECB and CBC, 1 for the stream modes and GCM
  int key_len;
  int iv_len;
  unsigned long flags;  // mode and behaviour flags
};

struct CipherFns {
  int (*init)(EVP_CIPHER_CTX *, const unsigned char *, const unsigned char *, int);
  int (*do_cipher)(EVP_CIPHER_CTX *, unsigned char *, const unsigned char *, size_t);
  int (*cleanup)(EVP_CIPHER_CTX *);
  int (*ctrl)(EVP_CIPHER_CTX *, int, int, void *);
  int ctx_size;
};

// MakeCipher: a new method table, NULL when OpenSSL refuses a setting.
EVP_CIPHER *MakeCipher(const CipherDef &def, const CipherFns &fns);

}  // namespace qlx::eng

#endif
