/* prov_sm2_run.h - the library side of one SM2 signature or cipher context
 * of the provider: a front-end context record keyed from the provider's
 * key, and the calls of the context's implementation mode (prov.h) on it.
 *
 * "sw" runs the software engine; "ccp" the co-processor driver, rerunning a
 * request in software when the driver finds no free queue or (encryption,
 * decryption) its engine fails (-11); "auto" the balanced front-end. Without
 * the co-processor side "ccp" and "auto" run in software. The engine parts
 * are made on the first request and kept for the life of the context, so a
 * context that signs many times pays their set-up once. Results are the
 * library's (0 success). The record's private key is wiped when the key
 * changes and when the runner ends. One thread at a time. */
#ifndef QLX_MODULES_PROVIDER_PROV_SM2_RUN_H
#define QLX_MODULES_PROVIDER_PROV_SM2_RUN_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "modules/common/sm2_forms.h"
#include "modules/provider/prov.h"
#include "modules/provider/prov_sm2_key.h"

namespace qlx::prov {

class Sm2Run {
 public:
  explicit Sm2Run(Mode mode);
  ~Sm2Run();
  Sm2Run(const Sm2Run &) = delete;
  Sm2Run &operator=(const Sm2Run &) = delete;

  /* SetKey: the key later requests use (its public point, and d when
   * |with_priv| and the key has one). false when a needed part is missing
   * or the public point is not on the curve. With |with_priv|, software
   * signing takes the record parked with the key when there is one, and
   * parks its record there when the runner ends: the key's (1 + d)^-1 is
   * computed by its first software signature only, not by every fresh
   * context. A record is used by one runner at a time (a runner that
   * finds none parked makes its own); the library checks the kept inverse
   * against d at every signature, so a record never gives a wrong result.
   * The key must outlive the runner (OpenSSL frees an operation's context
   * before its key). */
  bool SetKey(const Sm2Key *key, bool with_priv);

  int Sign(const uint8_t digest[32], uint8_t rs[64]);
  int Verify(const uint8_t digest[32], const uint8_t rs[64]);
  /* out: msg_len + 96 bytes. */
  int Encrypt(const uint8_t *msg, size_t msg_len, uint8_t *out);
  /* ct: ct_len >= 97 bytes, out: ct_len - 96 bytes. */
  int Decrypt(const uint8_t *ct, size_t ct_len, uint8_t *out);

 private:
  // Makes the parts of the mode that runs: false when that fails.
  bool Ready();
  bool SwReady();
  void Release();
  template <typename Call>
  int Run(Call call);

  Mode mode_;
  Mode run_ = Mode::kSw;
  const Sm2Key *park_ = nullptr;  // the key whose parked record signing takes
  bool main_up_ = false;  // the parts of run_ are made
  bool sw_up_ = false;    // ccp: the software part for reruns is made
  QLX_SM2_AKCIPHER_CTX c_;
};

/* Sm2KeyDropRecord: wipes and frees the software record parked with
 * |key|, if any (the key is being freed: no runner uses it). */
void Sm2KeyDropRecord(Sm2Key *key);

}  // namespace qlx::prov

#endif
