/* prov_sm4_engine.h - the SM4 engines behind the provider's ciphers, one
 * row per implementation mode (prov.h), over a QLX_SM4_CIPHER_CTX that the
 * cipher context owns (zeroed before its first init).
 *
 * init: key (16 bytes), alg (qlx_crypto_cipher_algorithm), enc 1/0; may
 *   run again on the same context (new key, direction or IV start).
 * run: len bytes from in to out (may be equal) with the 16-byte chaining
 *   value iv, updated in place; ECB and CBC whole blocks only, CTR, CFB and
 *   OFB any length (the engine keeps the position inside a block).
 * Both return 0 or the engine's negative errno value.
 *
 * "ccp" keeps a software part beside the driver's: a request that finds no
 * free queue (-11) runs in software, with the stream position handed over
 * and back. */
#ifndef QLX_MODULES_PROVIDER_PROV_SM4_ENGINE_H
#define QLX_MODULES_PROVIDER_PROV_SM4_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "modules/provider/prov.h"

namespace qlx::prov {

struct Sm4Engine {
  int (*init)(QLX_SM4_CIPHER_CTX *c, const uint8_t *key, int alg, int enc);
  int (*run)(QLX_SM4_CIPHER_CTX *c, uint8_t *out, uint8_t *iv, const uint8_t *in, size_t len);
};

/* Sm4EngineFor: the row of |run| (never kCcp/kAuto without a running
 * co-processor side: the cipher context picks kSw then). */
const Sm4Engine &Sm4EngineFor(Mode run);

/* Sm4FreeParts: releases whichever engine parts |c| holds. */
void Sm4FreeParts(QLX_SM4_CIPHER_CTX *c);

/* Sm4CopyParts: |dst| holds a byte copy of a context; gives it its own
 * engine parts. 0, or -12 with dst's part pointers cleared. */
int Sm4CopyParts(QLX_SM4_CIPHER_CTX *dst);

/* Sm4Position: bytes of the current block already used by a CTR, CFB or
 * OFB stream (OpenSSL's "num"), 0..15. */
unsigned Sm4Position(const QLX_SM4_CIPHER_CTX *c, int alg);

/* Sm4ForgetPosition: drops the position inside a block (test copy only). */
void Sm4ForgetPosition(QLX_SM4_CIPHER_CTX *c);

}  // namespace qlx::prov

#endif
