// eng_sm4.cpp - the engine's SM4 ECB, CBC, OFB, CFB-128 and CTR.
//
// OpenSSL keeps the running IV (EVP_CIPHER_CTX_iv_noconst) and hands the
// ECB and CBC modes whole blocks (padding is its own); the library updates
// the IV in place and keeps the stream position of the byte modes in its
// context. A context keeps its key so that an IV-only re-init restarts
// the stream.
#include <string.h>

#include <openssl/crypto.h>

#include "ccp/alg/sm4/ccp_sm4.h"
#include "modules/engine/eng_async.h"
#include "modules/engine/eng_cipher_meth.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"
#include "qlx_sm4.h"
#include "qlx_sm_frontend.h"

namespace qlx::eng {
namespace {

// Serves five SM4 modes to OpenSSL by passing each cipher context to one of three library
// backends. Init saves the key, picks a backend and builds its state in this record; DoCipher then
// follows the recorded backend, and Cleanup releases it. CreateSm4Ciphers builds one method table
// per row of kModes, and Sm4Cipher finds them by nid, so creation has to come before lookup. The
// tables are shared by the process, while keys and stream state belong to each context.
struct Sm4Ctx {
  Backend backend;
  int has_key;
  uint8_t key[16];
  QLX_SM4_CIPHER_CTX c;
};

struct Sm4Mode {
  int nid;
  qlx_crypto_cipher_algorithm alg;
  crypto_alg_type ccp_id;
  int block;
  unsigned long mode_flag;
};
// A row's index is also its slot in g_ciphers, which CreateSm4Ciphers and Sm4Cipher both rely on.
// The byte modes declare block size 1, so OpenSSL passes partial blocks through without padding.
constexpr Sm4Mode kModes[] = {
    {NID_sm4_ecb, QLX_CRYPTO_CIPHER_SM4_ECB, CCP_SM4_ECB, 16, EVP_CIPH_ECB_MODE},
    {NID_sm4_cbc, QLX_CRYPTO_CIPHER_SM4_CBC, CCP_SM4_CBC, 16, EVP_CIPH_CBC_MODE},
    {NID_sm4_ofb128, QLX_CRYPTO_CIPHER_SM4_OFB, CCP_SM4_OFB, 1, EVP_CIPH_OFB_MODE},
    {NID_sm4_cfb128, QLX_CRYPTO_CIPHER_SM4_CFB, CCP_SM4_CFB, 1, EVP_CIPH_CFB_MODE},
    {NID_sm4_ctr, QLX_CRYPTO_CIPHER_SM4_CTR, CCP_SM4_CTR, 1, EVP_CIPH_CTR_MODE},
};
EVP_CIPHER *g_ciphers[5] = {};

const Sm4Mode &ModeOf(const EVP_CIPHER_CTX *ctx) {
  const int nid = EVP_CIPHER_CTX_nid(ctx);
  for (const Sm4Mode &m : kModes)
    if (m.nid == nid) return m;
  return kModes[0];
}

Sm4Ctx *Ctx(EVP_CIPHER_CTX *ctx) { return static_cast<Sm4Ctx *>(EVP_CIPHER_CTX_get_cipher_data(ctx)); }

// Must run while backend still names the engine that built c, since each has its own cleanup. It
// leaves c wiped and backend at kNone, so a second call releases nothing. The saved key stays,
// because Init still needs it after this call.
void ReleaseParts(Sm4Ctx *s) {
  switch (s->backend) {
    case Backend::kCcp:
      if (s->c.ccp_ctx != nullptr) (void)qlx_ccp_sm4_cipher_cleanup(&s->c);
      break;
    case Backend::kFront:
      if (s->c.ccp_ctx != nullptr || s->c.sw_ctx != nullptr) (void)qlx_sm4_cipher_cleanup(&s->c);
      break;
    case Backend::kSw:
      if (s->c.sw_ctx != nullptr) (void)qlx_sw_sm4_cipher_cleanup(&s->c);
      break;
    case Backend::kNone:
      break;
  }
  OPENSSL_cleanse(&s->c, sizeof(s->c));
  s->backend = Backend::kNone;
}

int Init(EVP_CIPHER_CTX *ctx, const unsigned char *key, const unsigned char *, int) {
  Sm4Ctx *s = Ctx(ctx);
  if (key != nullptr) {
    memcpy(s->key, key, sizeof(s->key));
    s->has_key = 1;
  }
  if (!s->has_key) return 1;  // the key comes with a later init
  ReleaseParts(s);
  const Sm4Mode &m = ModeOf(ctx);
  const int enc = EVP_CIPHER_CTX_is_encrypting(ctx) ? 1 : 0;
  // Chosen again at each init that has a key, so a changed process mode reaches an existing
  // context only when it is next initialised.
  s->backend = PickBackend(m.ccp_id, true);
  int rc;
  switch (s->backend) {
    case Backend::kCcp:
      rc = qlx_ccp_sm4_cipher_init(&s->c, s->key, m.alg, enc);
      break;
    case Backend::kFront:
      rc = qlx_sm4_cipher_init(&s->c, s->key, m.alg, enc);
      break;
    default:
      rc = qlx_sw_sm4_cipher_init(&s->c, s->key, m.alg, static_cast<unsigned>(enc));
      break;
  }
  if (rc != 0) {
    ENG_LOG(ENG_LOG_ERR, "sm4 init failed %d\n", rc);
    // Drops whatever the failed init left behind but keeps key and has_key, so a later init
    // without a key tries again with the same one.
    ReleaseParts(s);
    return 0;
  }
  return 1;
}

int DoCipher(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
  // Comes before the backend switch, so an empty call succeeds even on a context that has no key
  // yet.
  if (len == 0) return 1;
  if (ActiveFault() == Fault::kFailUpdate) return 0;
  Sm4Ctx *s = Ctx(ctx);
  uint8_t *iv = ModeOf(ctx).alg == QLX_CRYPTO_CIPHER_SM4_ECB ? nullptr : EVP_CIPHER_CTX_iv_noconst(ctx);
  int rc = -22;
  switch (s->backend) {
    case Backend::kCcp: {
      auto *drv = static_cast<__sm4_ccp_cipher_ctx *>(s->c.ccp_ctx);
      const AsyncFields f{&s->c.async, &s->c.task_pause, &s->c.ccp_async_ctx_idx,
                          drv != nullptr ? &drv->actx : nullptr};
      rc = RunRequest(
          f, [&] { return qlx_ccp_sm4_cipher_do_cipher(&s->c, out, iv, in, len); },
          qlx_ccp_sm4_cipher_do_cipher_finish);
      break;
    }
    case Backend::kFront:
      rc = qlx_sm4_cipher_do_cipher(&s->c, out, iv, in, len);
      break;
    case Backend::kSw:
      rc = qlx_sw_sm4_cipher_do_cipher(&s->c, out, iv, in, len);
      break;
    case Backend::kNone:
      ENG_LOG(ENG_LOG_ERR, "sm4 context has no key\n");
      return 0;
  }
  if (rc != 0) {
    ENG_LOG(ENG_LOG_ERR, "sm4 cipher failed %d\n", rc);
    return 0;
  }
  if (ActiveFault() == Fault::kWrongDecrypt && !EVP_CIPHER_CTX_is_encrypting(ctx)) out[0] ^= 1;
  return 1;
}

int Cleanup(EVP_CIPHER_CTX *ctx) {
  if (Sm4Ctx *s = Ctx(ctx); s != nullptr) {
    ReleaseParts(s);
    // Also wipes the saved key, which ReleaseParts leaves in place.
    OPENSSL_cleanse(s, sizeof(*s));
  }
  return 1;
}

int Ctrl(EVP_CIPHER_CTX *, int type, int, void *ptr) {
  // OpenSSL takes -1 to mean that the control is not supported.
  if (type != EVP_CTRL_COPY) return -1;
  // OpenSSL copied the record byte for byte into the new context.
  Sm4Ctx *dst = Ctx(static_cast<EVP_CIPHER_CTX *>(ptr));
  // Without a backend there are no library parts to duplicate, and the byte copy is already
  // complete.
  if (dst == nullptr || dst->backend == Backend::kNone) return 1;
  const int rc = qlx_ccp_sm4_ctrl(&dst->c, CCP_CTRL_COPY);
  if (rc != 0) {
    ENG_LOG(ENG_LOG_ERR, "sm4 context copy failed %d\n", rc);
    // Wiping sets backend to kNone, which is 0, so a later Cleanup of the new context does not
    // release parts that the source still uses.
    OPENSSL_cleanse(dst, sizeof(*dst));  // the parts are the source's
    return 0;
  }
  return 1;
}

}  // namespace

const int kSm4Nids[5] = {NID_sm4_ecb, NID_sm4_cbc, NID_sm4_ofb128, NID_sm4_cfb128, NID_sm4_ctr};

bool CreateSm4Ciphers() {
  const CipherFns fns{Init, DoCipher, Cleanup, Ctrl, static_cast<int>(sizeof(Sm4Ctx))};
  for (size_t i = 0; i < 5; ++i) {
    const Sm4Mode &m = kModes[i];
    // The custom copy flag makes OpenSSL send EVP_CTRL_COPY to Ctrl when a context is copied. The
    // other flag makes it call Init even when no key is given, which the restart on an IV-only
    // init depends on.
    const unsigned long flags = m.mode_flag | EVP_CIPH_CUSTOM_COPY | EVP_CIPH_ALWAYS_CALL_INIT;
    g_ciphers[i] = MakeCipher({m.nid, m.block, 16, m.alg == QLX_CRYPTO_CIPHER_SM4_ECB ? 0 : 16, flags}, fns);
    if (g_ciphers[i] == nullptr) {
      // Slots not yet filled are null, which the free function accepts, so a first creation that
      // fails at row 2 frees rows 0 and 1.
      FreeSm4Ciphers();
      return false;
    }
  }
  return true;
}

void FreeSm4Ciphers() {
  for (EVP_CIPHER *&c : g_ciphers) {
    EVP_CIPHER_meth_free(c);
    c = nullptr;
  }
}

const EVP_CIPHER *Sm4Cipher(int nid) {
  for (size_t i = 0; i < 5; ++i)
    if (kModes[i].nid == nid) return g_ciphers[i];
  return nullptr;
}

}  // namespace qlx::eng
