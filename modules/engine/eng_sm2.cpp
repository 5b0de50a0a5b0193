// eng_sm2.cpp - the engine's SM2 public-key method (NID_sm2; OpenSSL 3.0
// types keys on the SM2 curve as SM2): key generation, sign and verify of
// 32-byte digests (DER signatures), DigestSign and DigestVerify with SM3
// and Z from the context's identity (the method hashes the message
// itself), encryption and decryption in DER.
//
// The method data is one flat OPENSSL_malloc block (Sm2Data and the
// identity behind it): whoever holds the context may free and detach it,
// and cleanup then finds NULL. Every operation takes the backend of the
// mode at its start (internal.h) and runs on a context of its own.
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "modules/common/sm2_forms.h"
#include "modules/engine/eng_async.h"
#include "modules/engine/eng_ec_key.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"
#include "qlx_sm2.h"
#include "qlx_sm_frontend.h"
#include "ccp/alg/sm2/ccp_sm2.h"

namespace qlx::eng {
namespace {

// The default identity of GM/T 0009 (16 bytes), used while none is set.
constexpr char kDefaultId[] = "1234567812345678";
// ENTL holds the identity's length in bits in 16 bits.
constexpr size_t kMaxIdLen = mod::kSm2MaxIdLen;

struct Sm2Data {
  const EVP_MD *md;
  size_t id_len;
  int id_set;
  int z_done;  // DigestSign/Verify: Z is in the message digest
  EVP_MD_CTX *start;  // DigestSign/Verify: SM3 to start here (init to MD ctrl)
  // id_len identity bytes follow the record.
};

uint8_t *IdOf(Sm2Data *d) { return reinterpret_cast<uint8_t *>(d + 1); }

using mod::Sm2Ops;
using mod::Sm2DerBound;
using mod::Sm2FromDer;
using mod::Sm2ToDer;

// The calling thread's software context of the last key it used: the
// software engine keeps per-key work in its record (the inverse that
// signing needs), and setting a record up costs more than a signature's
// arithmetic. Keyed by the public key (the same public key is the same
// private key); wiped and freed when the thread ends.
struct SwCache {
  QLX_SM2_AKCIPHER_CTX c;
  bool up = false;
  bool has_d = false;
  SwCache() { memset(&c, 0, sizeof c); }
  ~SwCache() {
    if (up) (void)qlx_sw_sm2_akcipher_cleanup(&c);
    OPENSSL_cleanse(&c, sizeof c);
  }
};
thread_local SwCache t_sw;

// One operation's library context, keyed from the context's key.
class Sm2Run {
 public:
  Sm2Run(EVP_PKEY_CTX *ctx, crypto_alg_type alg, bool need_priv) {
    memset(&own_, 0, sizeof own_);
    if (!CtxKeyBytes(ctx, NID_sm2, own_.e_key, need_priv ? own_.d_key : nullptr)) {
      ENG_LOG(ENG_LOG_ERR, "no SM2 key in the context\n");
      return;
    }
    const Backend b = PickBackend(alg, true);
    if (b == Backend::kSw) {
      UseCache(need_priv);
      return;
    }
    ops_ = b == Backend::kCcp ? &mod::kSm2CcpOps : &mod::kSm2FrontOps;
    c_ = &own_;
    if (const int rc = ops_->init(c_); rc != 0) {
      ENG_LOG(ENG_LOG_ERR, "SM2 init failed %d\n", rc);
      ops_ = nullptr;
    }
  }
  ~Sm2Run() {
    if (ops_ != nullptr && c_ == &own_) (void)ops_->cleanup(&own_);
    OPENSSL_cleanse(&own_, sizeof own_);
  }
  Sm2Run(const Sm2Run &) = delete;
  Sm2Run &operator=(const Sm2Run &) = delete;
  bool ok() const { return ops_ != nullptr; }
  const Sm2Ops &ops() const { return *ops_; }
  QLX_SM2_AKCIPHER_CTX *ctx() { return c_; }
  // Call: runs |call| (an operation on ctx()); a co-processor request
  // inside an ASYNC job pauses the job until |finish| can complete it.
  template <typename F>
  int Call(F &&call, FinishFn finish) {
    if (ops_ != &mod::kSm2CcpOps) return call();
    auto *drv = static_cast<__sm2_ccp_pkey_ctx *>(c_->ccp_ctx);
    const AsyncFields f{&c_->async, &c_->task_pause, &c_->ccp_async_ctx_idx, drv != nullptr ? &drv->actx : nullptr};
    return RunRequest(f, call, finish);
  }

 private:
  void UseCache(bool need_priv) {
    SwCache &t = t_sw;
    if (!t.up) {
      if (const int rc = qlx_sw_sm2_akcipher_init(&t.c); rc != 0) {
        ENG_LOG(ENG_LOG_ERR, "SM2 init failed %d\n", rc);
        return;
      }
      t.up = true;
    }
    if (memcmp(t.c.e_key, own_.e_key, 64) != 0) {
      memcpy(t.c.e_key, own_.e_key, 64);
      OPENSSL_cleanse(t.c.d_key, 32);
      t.has_d = false;
    }
    if (need_priv && !t.has_d) {
      memcpy(t.c.d_key, own_.d_key, 32);
      t.has_d = true;
    }
    ops_ = &mod::kSm2SwOps;
    c_ = &t.c;
  }

  QLX_SM2_AKCIPHER_CTX own_;
  QLX_SM2_AKCIPHER_CTX *c_ = nullptr;
  const Sm2Ops *ops_ = nullptr;
};

Sm2Data *Data(EVP_PKEY_CTX *ctx) { return static_cast<Sm2Data *>(EVP_PKEY_CTX_get_data(ctx)); }

int Init(EVP_PKEY_CTX *ctx) {
  auto *d = static_cast<Sm2Data *>(OPENSSL_zalloc(sizeof(Sm2Data)));
  if (d == nullptr) return 0;
  EVP_PKEY_CTX_set_data(ctx, d);
  return 1;
}

void Cleanup(EVP_PKEY_CTX *ctx) {
  OPENSSL_free(Data(ctx));
  EVP_PKEY_CTX_set_data(ctx, nullptr);
}

int Copy(EVP_PKEY_CTX *dst, const EVP_PKEY_CTX *src) {
  Sm2Data *s = Data(const_cast<EVP_PKEY_CTX *>(src));
  auto *copy = static_cast<Sm2Data *>(s != nullptr ? OPENSSL_memdup(s, sizeof(Sm2Data) + s->id_len)
                                                   : OPENSSL_zalloc(sizeof(Sm2Data)));
  if (copy == nullptr) return 0;
  copy->start = nullptr;
  EVP_PKEY_CTX_set_data(dst, copy);
  return 1;
}

// A context whose data was freed and detached gets a fresh record.
Sm2Data *DataOrNew(EVP_PKEY_CTX *ctx) {
  if (Data(ctx) == nullptr && Init(ctx) != 1) return nullptr;
  return Data(ctx);
}

int SetId(EVP_PKEY_CTX *ctx, const void *id, int len) {
  if (len < 0 || static_cast<size_t>(len) > kMaxIdLen || (len > 0 && id == nullptr)) {
    ENG_LOG(ENG_LOG_ERR, "identity of %d bytes refused\n", len);
    return 0;
  }
  Sm2Data *d = DataOrNew(ctx);
  if (d == nullptr) return 0;
  auto *grown = static_cast<Sm2Data *>(OPENSSL_realloc(d, sizeof(Sm2Data) + static_cast<size_t>(len)));
  if (grown == nullptr) return 0;
  if (len > 0) memcpy(IdOf(grown), id, static_cast<size_t>(len));
  grown->id_len = static_cast<size_t>(len);
  grown->id_set = 1;
  EVP_PKEY_CTX_set_data(ctx, grown);
  return 1;
}

int SetMd(Sm2Data *d, const EVP_MD *md);

int Ctrl(EVP_PKEY_CTX *ctx, int type, int p1, void *p2) {
  Sm2Data *d = DataOrNew(ctx);
  if (d == nullptr) return 0;
  switch (type) {
    case EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID:
      if (p1 == NID_sm2) return 1;
      ENG_LOG(ENG_LOG_ERR, "curve %d is not the SM2 curve\n", p1);
      return 0;
    case EVP_PKEY_CTRL_MD:
      return SetMd(d, static_cast<const EVP_MD *>(p2));
    case EVP_PKEY_CTRL_GET_MD:
      *static_cast<const EVP_MD **>(p2) = d->md;
      return 1;
    case EVP_PKEY_CTRL_SET1_ID:
      return SetId(ctx, p2, p1);
    case EVP_PKEY_CTRL_GET1_ID:
      if (d->id_len > 0) memcpy(p2, IdOf(d), d->id_len);
      return 1;
    case EVP_PKEY_CTRL_GET1_ID_LEN:
      *static_cast<size_t *>(p2) = d->id_len;
      return 1;
    case EVP_PKEY_CTRL_DIGESTINIT:
      return 1;
    default:
      return -2;
  }
}

int KeyGen(EVP_PKEY_CTX *, EVP_PKEY *pkey) {
  uint8_t priv[32], pub[64];
  EC_KEY *key = EC_KEY_new_by_curve_name(NID_sm2);
  bool ok = key != nullptr && qlx_sw_sm2_gen_keypair(priv, sizeof priv, pub, sizeof pub) == 0 &&
            SetKeyBytes(key, priv, pub) && EVP_PKEY_assign_EC_KEY(pkey, key) == 1;
  OPENSSL_cleanse(priv, sizeof priv);
  if (!ok) {
    ENG_LOG(ENG_LOG_ERR, "SM2 key generation failed\n");
    EC_KEY_free(key);
  }
  return ok ? 1 : 0;
}

// The sign and verify inits: nothing to set up (each request reads the
// key when it runs); having them makes OpenSSL hand over the identity
// set before the init.
int OpInit(EVP_PKEY_CTX *ctx) {
  Sm2Data *d = DataOrNew(ctx);
  if (d == nullptr) return 0;
  d->start = nullptr;  // a plain operation starts no message digest
  return 1;
}

int Sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, const unsigned char *tbs, size_t tbslen) {
  if (sig == nullptr) return RawToDerSig(nullptr, nullptr, siglen) ? 1 : 0;
  if (tbs == nullptr || tbslen != 32) {
    ENG_LOG(ENG_LOG_ERR, "SM2 signs 32-byte digests, not %zu bytes\n", tbslen);
    return 0;
  }
  if (SignRefused()) return 0;
  Sm2Run run(ctx, CCP_SM2_SIGN, true);
  if (!run.ok()) return 0;
  uint8_t rs[64];
  size_t rs_len = sizeof rs;
  const int rc = run.Call([&] { return run.ops().sign(run.ctx(), tbs, tbslen, rs, &rs_len); },
                          qlx_ccp_sm2_akcipher_sign_finish);
  if (rc != 0 || rs_len != 64) {
    ENG_LOG(ENG_LOG_ERR, "SM2 sign failed %d\n", rc);
    return 0;
  }
  if (!RawToDerSig(rs, sig, siglen)) {
    ENG_LOG(ENG_LOG_ERR, "signature buffer of %zu bytes too small\n", *siglen);
    return 0;
  }
  return 1;
}

int Verify(EVP_PKEY_CTX *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
  if (sig == nullptr || tbs == nullptr || tbslen != 32) {
    ENG_LOG(ENG_LOG_ERR, "SM2 verifies 32-byte digests, not %zu bytes\n", tbslen);
    return -1;
  }
  uint8_t rs[64];
  if (!DerToRawSig(sig, siglen, rs)) return 0;
  Sm2Run run(ctx, CCP_SM2_SIGN, false);
  if (!run.ok()) return -1;
  const int rc = run.Call([&] { return run.ops().verify(run.ctx(), tbs, tbslen, rs, sizeof rs); },
                          qlx_ccp_sm2_akcipher_verify_finish);
  if (rc == 0) return 1;
  if (rc == -1 || rc == -74) return 0;
  ENG_LOG(ENG_LOG_ERR, "SM2 verify failed %d\n", rc);
  return -1;
}

int Encrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen, const unsigned char *in, size_t inlen) {
  if (in == nullptr || inlen == 0 || inlen >= (size_t{1} << 31)) {
    ENG_LOG(ENG_LOG_ERR, "SM2 encryption of %zu bytes refused\n", inlen);
    return 0;
  }
  if (out == nullptr) {
    *outlen = Sm2DerBound(inlen);
    return 1;
  }
  Sm2Run run(ctx, CCP_SM2_ENC, false);
  if (!run.ok()) return 0;
  size_t ct_len = inlen + 96;
  auto *ct = static_cast<uint8_t *>(OPENSSL_malloc(ct_len));
  if (ct == nullptr) return 0;
  const int rc = run.Call([&] { return run.ops().encrypt(run.ctx(), in, inlen, ct, &ct_len); },
                          qlx_ccp_sm2_akcipher_encrypt_finish);
  bool ok = rc == 0 && ct_len == inlen + 96;
  if (!ok) ENG_LOG(ENG_LOG_ERR, "SM2 encrypt failed %d\n", rc);
  if (ok && !Sm2ToDer(ct, ct_len, out, outlen)) {
    ENG_LOG(ENG_LOG_ERR, "ciphertext buffer of %zu bytes too small\n", *outlen);
    ok = false;
  }
  OPENSSL_free(ct);
  return ok ? 1 : 0;
}

int Decrypt(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *outlen, const unsigned char *in, size_t inlen) {
  size_t ct_len = 0;
  uint8_t *ct = in != nullptr ? Sm2FromDer(in, inlen, &ct_len) : nullptr;
  if (ct == nullptr) {
    ENG_LOG(ENG_LOG_ERR, "not an SM2 ciphertext (%zu bytes)\n", inlen);
    return 0;
  }
  const size_t msg_len = ct_len - 96;
  bool ok = true;
  if (out == nullptr) {
    *outlen = msg_len;
  } else if (*outlen < msg_len) {
    ENG_LOG(ENG_LOG_ERR, "plaintext buffer of %zu bytes, %zu needed\n", *outlen, msg_len);
    ok = false;
  } else {
    Sm2Run run(ctx, CCP_SM2_ENC, true);
    size_t got = msg_len;
    const int rc = run.ok() ? run.Call([&] { return run.ops().decrypt(run.ctx(), ct, ct_len, out, &got); },
                                       qlx_ccp_sm2_akcipher_decrypt_finish)
                            : -22;
    ok = rc == 0 && got == msg_len;
    if (ok) *outlen = got;
    else ENG_LOG(ENG_LOG_ERR, "SM2 decrypt failed %d\n", rc);
  }
  OPENSSL_free(ct);
  return ok ? 1 : 0;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), hashed with the
// engine's own SM3.
bool ComputeZ(const uint8_t pub[64], const uint8_t *id, size_t id_len, uint8_t z[32]) {
  uint8_t entl[2];
  mod::Sm2Entl(id_len, entl);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  const bool ok = md != nullptr && EVP_DigestInit_ex(md, EngineSm3(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, entl, 2) == 1 && (id_len == 0 || EVP_DigestUpdate(md, id, id_len) == 1) &&
                  EVP_DigestUpdate(md, mod::kSm2ZCurve, sizeof mod::kSm2ZCurve) == 1 &&
                  EVP_DigestUpdate(md, pub, 64) == 1 && EVP_DigestFinal_ex(md, z, nullptr) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// DigestSign and DigestVerify. The method hashes the message itself
// (EVP_PKEY_FLAG_SIGCTX_CUSTOM): its init (with the digest control that
// follows it) starts SM3 on the caller's EVP_MD_CTX and puts its own
// update step there, which hashes Z (from the key and the identity set
// by then) before the first message bytes. Every way a caller feeds the
// message reaches that step - EVP_DigestSignUpdate, EVP_DigestUpdate and
// an md BIO (as "openssl dgst -sign" does) - so the digest signed is
// always SM3(Z || M). The final hashes Z for an empty message, finishes a
// copy of the digest and signs or verifies it.

// Hashes Z into |mctx| unless |ctx|'s message has it; false on a failure
// (logged).
bool AddZ(EVP_PKEY_CTX *ctx, EVP_MD_CTX *mctx) {
  Sm2Data *d = DataOrNew(ctx);
  if (d == nullptr) return false;
  if (d->z_done) return true;
  const uint8_t *id = d->id_set ? IdOf(d) : reinterpret_cast<const uint8_t *>(kDefaultId);
  const size_t id_len = d->id_set ? d->id_len : sizeof(kDefaultId) - 1;
  uint8_t pub[64], z[32];
  auto update = EVP_MD_meth_get_update(EVP_MD_CTX_md(mctx));
  if (!CtxKeyBytes(ctx, NID_sm2, pub, nullptr) || !ComputeZ(pub, id, id_len, z) || update == nullptr ||
      update(mctx, z, sizeof z) != 1) {
    ENG_LOG(ENG_LOG_ERR, "SM2 digest signatures need an SM2 key (Z digest failed)\n");
    return false;
  }
  d->z_done = 1;
  return true;
}

// The update step the init puts on the caller's EVP_MD_CTX.
int DigestUpdate(EVP_MD_CTX *mctx, const void *data, size_t count) {
  EVP_PKEY_CTX *ctx = EVP_MD_CTX_get_pkey_ctx(mctx);
  auto update = EVP_MD_meth_get_update(EVP_MD_CTX_md(mctx));
  if (ctx == nullptr || update == nullptr || !AddZ(ctx, mctx)) return 0;
  return count == 0 ? 1 : update(mctx, data, count);
}

// The init runs the plain sign or verify init first, which hands over what
// the caller set on the context before any init (OpenSSL 3.0 keeps such an
// identity and gives it to the method's control at the end of an init that
// the method has; a DigestSign init of a method that hashes the message
// itself ends before that point). It then only notes |mctx|: the message
// digest is started by the signature-digest control OpenSSL sends right
// after the init (SetMd), once the context is in its digest-sign or
// digest-verify operation.
int DigestInit(EVP_PKEY_CTX *ctx, EVP_MD_CTX *mctx, bool sign) {
  if ((sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) <= 0) return 0;
  Sm2Data *d = DataOrNew(ctx);
  if (d == nullptr) return 0;
  d->z_done = 0;
  d->start = mctx;
  return 1;
}
int DigestSignInit(EVP_PKEY_CTX *ctx, EVP_MD_CTX *mctx) { return DigestInit(ctx, mctx, true); }
int DigestVerifyInit(EVP_PKEY_CTX *ctx, EVP_MD_CTX *mctx) { return DigestInit(ctx, mctx, false); }

// EVP_PKEY_CTRL_MD: SM3 only; after a DigestSign/Verify init it starts SM3
// on the caller's EVP_MD_CTX with the update step above. 1 or 0 (logged).
int SetMd(Sm2Data *d, const EVP_MD *md) {
  EVP_MD_CTX *mctx = d->start;
  d->start = nullptr;
  if (mctx == nullptr) {
    d->md = md;
    return 1;
  }
  if (md != nullptr && EVP_MD_type(md) != NID_sm3) {
    ENG_LOG(ENG_LOG_ERR, "SM2 digest signatures use SM3 only\n");
    return 0;
  }
  d->md = md;
  if (EVP_DigestInit_ex(mctx, EngineSm3(), nullptr) != 1) {
    ENG_LOG(ENG_LOG_ERR, "SM2 digest signature set-up failed\n");
    return 0;
  }
  EVP_MD_CTX_set_update_fn(mctx, DigestUpdate);
  return 1;
}

// e = SM3(Z || M) from a copy of |mctx| (the caller may go on with it).
bool DigestValue(EVP_PKEY_CTX *ctx, EVP_MD_CTX *mctx, uint8_t e[32]) {
  Sm2Data *d = DataOrNew(ctx);
  if (d == nullptr || (d->md != nullptr && EVP_MD_type(d->md) != NID_sm3)) {
    ENG_LOG(ENG_LOG_ERR, "SM2 digest signatures use SM3 only\n");
    return false;
  }
  EVP_MD_CTX *t = EVP_MD_CTX_new();
  unsigned n = 0;
  const bool ok = t != nullptr && EVP_MD_CTX_copy_ex(t, mctx) == 1 && AddZ(ctx, t) &&
                  EVP_DigestFinal_ex(t, e, &n) == 1 && n == 32;
  EVP_MD_CTX_free(t);
  if (!ok) ENG_LOG(ENG_LOG_ERR, "SM2 message digest failed\n");
  return ok;
}

int DigestSignFinal(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, EVP_MD_CTX *mctx) {
  if (sig == nullptr) return RawToDerSig(nullptr, nullptr, siglen) ? 1 : 0;
  uint8_t e[32];
  return DigestValue(ctx, mctx, e) ? Sign(ctx, sig, siglen, e, sizeof e) : 0;
}

int DigestVerifyFinal(EVP_PKEY_CTX *ctx, const unsigned char *sig, int siglen, EVP_MD_CTX *mctx) {
  uint8_t e[32];
  if (siglen < 0 || !DigestValue(ctx, mctx, e)) return -1;
  return Verify(ctx, sig, static_cast<size_t>(siglen), e, sizeof e);
}

}  // namespace

EVP_PKEY_METHOD *NewSm2Method() {
  EVP_PKEY_METHOD *m = EVP_PKEY_meth_new(NID_sm2, EVP_PKEY_FLAG_SIGCTX_CUSTOM);
  if (m == nullptr) return nullptr;
  EVP_PKEY_meth_set_init(m, Init);
  EVP_PKEY_meth_set_copy(m, Copy);
  EVP_PKEY_meth_set_cleanup(m, Cleanup);
  EVP_PKEY_meth_set_ctrl(m, Ctrl, nullptr);
  EVP_PKEY_meth_set_keygen(m, nullptr, KeyGen);
  EVP_PKEY_meth_set_sign(m, OpInit, Sign);
  EVP_PKEY_meth_set_verify(m, OpInit, Verify);
  EVP_PKEY_meth_set_encrypt(m, nullptr, Encrypt);
  EVP_PKEY_meth_set_decrypt(m, nullptr, Decrypt);
  EVP_PKEY_meth_set_signctx(m, DigestSignInit, DigestSignFinal);
  EVP_PKEY_meth_set_verifyctx(m, DigestVerifyInit, DigestVerifyFinal);
  return m;
}

}  // namespace qlx::eng
