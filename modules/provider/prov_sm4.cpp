// prov_sm4.cpp - the ciphers SM4-ECB, -CBC, -CTR, -CFB (CFB-128) and -OFB
// (OFB-128) in the three implementation modes (prov.h), with the default
// provider's names, lengths, padding rules and context parameters.
//
// ECB and CBC are block ciphers to EVP: whole blocks go to the engine, a
// partial block waits in the context for the next update, PKCS#7 padding
// (on by default) is added on encryption, and with padding on decryption
// keeps the last whole block back until final strips the padding. CTR, CFB
// and OFB are streams of block size 1: every byte goes to the engine, which
// keeps the position inside the current block.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/proverr.h>

#include <cstring>
#include <initializer_list>
#include <new>

#include "modules/provider/prov.h"
#include "modules/provider/prov_sm4_engine.h"

namespace qlx::prov {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kKeyLen = 16;
// Largest piece handed to an engine at once (whole blocks; engines take
// at most 4 GiB - 1 per call).
constexpr size_t kPiece = size_t{1} << 30;

struct ModeInfo {
  int alg;          // qlx_crypto_cipher_algorithm
  unsigned evp_mode;
  size_t block;     // 16 for ECB and CBC, 1 for the streams
  size_t ivlen;
};

constexpr ModeInfo kEcb{QLX_CRYPTO_CIPHER_SM4_ECB, EVP_CIPH_ECB_MODE, 16, 0};
constexpr ModeInfo kCbc{QLX_CRYPTO_CIPHER_SM4_CBC, EVP_CIPH_CBC_MODE, 16, 16};
constexpr ModeInfo kCtr{QLX_CRYPTO_CIPHER_SM4_CTR, EVP_CIPH_CTR_MODE, 1, 16};
constexpr ModeInfo kCfb{QLX_CRYPTO_CIPHER_SM4_CFB, EVP_CIPH_CFB_MODE, 1, 16};
constexpr ModeInfo kOfb{QLX_CRYPTO_CIPHER_SM4_OFB, EVP_CIPH_OFB_MODE, 1, 16};

struct Sm4Ctx {
  ProvCtx *prov;
  const ModeInfo *info;
  Mode mode;      // the requested implementation
  Mode run;       // what runs: sw when the co-processor side is not up
  bool decided;   // run is set (first init)
  bool keyed;     // the engine has a key
  bool pad;
  int enc;
  size_t bufsz;   // bytes waiting in buf (ECB, CBC)
  uint8_t buf[kBlock];
  uint8_t iv[kBlock];   // the chaining value the engine updates
  uint8_t oiv[kBlock];  // the IV as given
  bool iv_set;          // oiv holds an IV
  uint8_t key[kKeyLen]; // kept for a new IV or direction on the same key
  QLX_SM4_CIPHER_CTX c;
};

void Wipe(Sm4Ctx *d) {
  OPENSSL_cleanse(d->buf, sizeof d->buf);
  OPENSSL_cleanse(d->key, sizeof d->key);
  OPENSSL_cleanse(d->iv, sizeof d->iv);
}

template <const ModeInfo *I, Mode M>
void *NewCtx(void *provctx) {
  auto *d = new (std::nothrow) Sm4Ctx{};
  if (d == nullptr) return nullptr;
  d->prov = static_cast<ProvCtx *>(provctx);
  d->info = I;
  d->mode = M;
  d->run = Mode::kSw;
  d->pad = true;
  return d;
}

void FreeCtx(void *vctx) {
  auto *d = static_cast<Sm4Ctx *>(vctx);
  if (d == nullptr) return;
  Sm4FreeParts(&d->c);
  Wipe(d);
  delete d;
}

void *DupCtx(void *vsrc) {
  auto *d = new (std::nothrow) Sm4Ctx(*static_cast<Sm4Ctx *>(vsrc));
  if (d == nullptr) return nullptr;
  if (Sm4CopyParts(&d->c) != 0) {
    Wipe(d);
    delete d;
    return nullptr;
  }
  return d;
}

// Runs the engine over whole pieces; 1 or 0.
int Run(Sm4Ctx *d, uint8_t *out, const uint8_t *in, size_t len) {
  const Sm4Engine &e = Sm4EngineFor(d->run);
  while (len > 0) {
    const size_t n = len < kPiece ? len : kPiece;
    if (e.run(&d->c, out, d->iv, in, n) != 0) return 0;
    out += n;
    in += n;
    len -= n;
  }
  return 1;
}

int SetCtxParams(void *vctx, const OSSL_PARAM params[]);

int Init(Sm4Ctx *d, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
         const OSSL_PARAM params[], int enc) {
  if (!d->decided) {
    d->run = d->mode == Mode::kSw || !DeviceReady() ? Mode::kSw : d->mode;
    d->decided = true;
  }
  d->enc = enc;
  d->bufsz = 0;
  if (iv != nullptr && d->info->ivlen != 0) {
    if (ivlen != d->info->ivlen) {
      ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_IV_LENGTH);
      return 0;
    }
    std::memcpy(d->iv, iv, kBlock);
    std::memcpy(d->oiv, iv, kBlock);
    d->iv_set = true;
  } else if (d->iv_set && d->info->evp_mode != EVP_CIPH_CTR_MODE) {
    // Started again without an IV: CBC, CFB and OFB start again at the IV
    // as given, as OpenSSL's default provider does (CTR goes on with its
    // counter).
    std::memcpy(d->iv, d->oiv, kBlock);
  }
  if (key != nullptr) {
    if (keylen != kKeyLen) {
      ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
      return 0;
    }
    std::memcpy(d->key, key, kKeyLen);
  }
  // A new key, a new IV (the stream starts at a block boundary again) or
  // a new direction: the engine is set up afresh.
  if (key != nullptr || d->keyed) {
    d->keyed = false;
    if (Sm4EngineFor(d->run).init(&d->c, d->key, d->info->alg, enc) != 0) return 0;
    d->keyed = true;
  }
  return SetCtxParams(d, params);
}

int EncInit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
            const OSSL_PARAM params[]) {
  return Init(static_cast<Sm4Ctx *>(vctx), key, keylen, iv, ivlen, params, 1);
}

int DecInit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
            const OSSL_PARAM params[]) {
  return Init(static_cast<Sm4Ctx *>(vctx), key, keylen, iv, ivlen, params, 0);
}

int StreamUpdate(Sm4Ctx *d, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                 size_t inl) {
  if (outsize < inl) {
    ERR_raise(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    return 0;
  }
  if (Fault("carry")) Sm4ForgetPosition(&d->c);
  if (!Run(d, out, in, inl)) return 0;
  *outl = inl;
  return 1;
}

// Whole blocks to the engine, the rest into the context's block; with
// padding on, decryption holds the last whole block back for final.
int BlockUpdate(Sm4Ctx *d, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                size_t inl) {
  if (Fault("carry")) std::memset(d->buf, 0, d->bufsz);  // the carried bytes' values are lost
  size_t done = 0;
  if (d->bufsz != 0) {
    const size_t take = inl < kBlock - d->bufsz ? inl : kBlock - d->bufsz;
    std::memcpy(d->buf + d->bufsz, in, take);
    d->bufsz += take;
    in += take;
    inl -= take;
  }
  if (d->bufsz == kBlock && (d->enc || inl > 0 || !d->pad)) {
    if (outsize < kBlock) {
      ERR_raise(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
      return 0;
    }
    if (!Run(d, out, d->buf, kBlock)) return 0;
    d->bufsz = 0;
    done = kBlock;
  }
  size_t blocks = inl & ~(kBlock - 1);
  if (blocks != 0 && !d->enc && d->pad && blocks == inl) blocks -= kBlock;
  if (blocks != 0) {
    if (outsize - done < blocks) {
      ERR_raise(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
      return 0;
    }
    if (!Run(d, out + done, in, blocks)) return 0;
    done += blocks;
    in += blocks;
    inl -= blocks;
  }
  if (inl != 0) {
    // At most one block remains, and the context's block is empty here
    // unless the input ended inside it.
    if (d->bufsz + inl > kBlock) {
      ERR_raise(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
      return 0;
    }
    std::memcpy(d->buf + d->bufsz, in, inl);
    d->bufsz += inl;
  }
  *outl = done;
  return 1;
}

int Update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
  auto *d = static_cast<Sm4Ctx *>(vctx);
  if (!d->keyed) {
    ERR_raise(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
    return 0;
  }
  if (inl == 0) {
    *outl = 0;
    return 1;
  }
  if (in == nullptr || out == nullptr) return 0;
  return d->info->block == 1 ? StreamUpdate(d, out, outl, outsize, in, inl)
                             : BlockUpdate(d, out, outl, outsize, in, inl);
}

// PKCS#7: the pad length from the last byte (1..16), every pad byte equal
// to it. Decided without a branch on the plaintext; 1 good, 0 bad.
int Unpad(const uint8_t blk[kBlock], size_t *len) {
  const unsigned n = blk[kBlock - 1];
  unsigned bad = static_cast<unsigned>((n - 1u) >> 8);        // n == 0
  bad |= static_cast<unsigned>((16u - n) >> 8);               // n > 16
  for (unsigned i = 0; i < kBlock; ++i) {
    const unsigned in_pad = static_cast<unsigned>((kBlock - 1 - i - n) >> 8) & 1u;  // i >= 16 - n
    bad |= (in_pad * 0xFFu) & (blk[i] ^ n);
  }
  *len = kBlock - (n & 31u);
  return bad == 0;
}

int Final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
  auto *d = static_cast<Sm4Ctx *>(vctx);
  if (!d->keyed) {
    ERR_raise(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
    return 0;
  }
  *outl = 0;
  if (d->info->block == 1) return 1;
  if (d->enc) {
    if (!d->pad) {
      if (d->bufsz == 0) return 1;
      ERR_raise(ERR_LIB_PROV, PROV_R_WRONG_FINAL_BLOCK_LENGTH);
      return 0;
    }
    if (outsize < kBlock) {
      ERR_raise(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
      return 0;
    }
    const uint8_t n = static_cast<uint8_t>(kBlock - d->bufsz);
    std::memset(d->buf + d->bufsz, n, n);
    if (!Run(d, out, d->buf, kBlock)) return 0;
    d->bufsz = 0;
    *outl = kBlock;
    return 1;
  }
  if (d->bufsz != kBlock) {
    if (d->bufsz == 0 && !d->pad) return 1;
    ERR_raise(ERR_LIB_PROV, PROV_R_WRONG_FINAL_BLOCK_LENGTH);
    return 0;
  }
  if (!Run(d, d->buf, d->buf, kBlock)) return 0;
  d->bufsz = 0;
  size_t len = kBlock;
  if (d->pad && !Unpad(d->buf, &len)) {
    OPENSSL_cleanse(d->buf, kBlock);
    ERR_raise(ERR_LIB_PROV, PROV_R_BAD_DECRYPT);
    return 0;
  }
  if (outsize < len) {
    OPENSSL_cleanse(d->buf, kBlock);
    ERR_raise(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    return 0;
  }
  std::memcpy(out, d->buf, len);
  OPENSSL_cleanse(d->buf, kBlock);
  *outl = len;
  return 1;
}

// ---- parameters ------------------------------------------------------------

template <const ModeInfo *I>
int GetParams(OSSL_PARAM params[]) {
  OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, I->evp_mode)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kKeyLen)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, I->ivlen)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, I->block)) return 0;
  for (const char *flag : {OSSL_CIPHER_PARAM_AEAD, OSSL_CIPHER_PARAM_CUSTOM_IV, OSSL_CIPHER_PARAM_CTS,
                           OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, OSSL_CIPHER_PARAM_HAS_RAND_KEY}) {
    p = OSSL_PARAM_locate(params, flag);
    if (p != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
  }
  return 1;
}

const OSSL_PARAM kGettable[] = {OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
                                OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
                                OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
                                OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
                                OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
                                OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
                                OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
                                OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
                                OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
                                OSSL_PARAM_END};

const OSSL_PARAM kGettableCtx[] = {OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
                                   OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
                                   OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
                                   OSSL_PARAM_uint(OSSL_CIPHER_PARAM_NUM, nullptr),
                                   OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
                                   OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
                                   OSSL_PARAM_END};

const OSSL_PARAM kSettableCtx[] = {OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
                                   OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr), OSSL_PARAM_END};

const OSSL_PARAM *GettableParams(void *) { return kGettable; }
const OSSL_PARAM *GettableCtxParams(void *, void *) { return kGettableCtx; }
const OSSL_PARAM *SettableCtxParams(void *, void *) { return kSettableCtx; }

// An IV answer as a copy or as a pointer, whichever the caller asked for.
bool SetIv(OSSL_PARAM *p, const uint8_t *iv, size_t len) {
  if (p == nullptr) return true;
  if (p->data_type == OSSL_PARAM_OCTET_PTR) return OSSL_PARAM_set_octet_ptr(p, iv, len) != 0;
  return OSSL_PARAM_set_octet_string(p, iv, len) != 0;
}

int GetCtxParams(void *vctx, OSSL_PARAM params[]) {
  auto *d = static_cast<Sm4Ctx *>(vctx);
  OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kKeyLen)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, d->info->ivlen)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_PADDING);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, d->pad ? 1 : 0)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_NUM);
  const unsigned num = d->info->block == 1 && d->keyed ? Sm4Position(&d->c, d->info->alg) : 0;
  if (p != nullptr && !OSSL_PARAM_set_uint(p, num)) return 0;
  if (d->info->ivlen != 0) {
    if (!SetIv(OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IV), d->oiv, d->info->ivlen)) return 0;
    if (!SetIv(OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_UPDATED_IV), d->iv, d->info->ivlen)) return 0;
  }
  return 1;
}

int SetCtxParams(void *vctx, const OSSL_PARAM params[]) {
  auto *d = static_cast<Sm4Ctx *>(vctx);
  if (params == nullptr) return 1;
  const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_PADDING);
  if (p != nullptr) {
    unsigned pad = 0;
    if (!OSSL_PARAM_get_uint(p, &pad)) {
      ERR_raise(ERR_LIB_PROV, PROV_R_FAILED_TO_GET_PARAMETER);
      return 0;
    }
    d->pad = pad != 0;
  }
  p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN);
  if (p != nullptr) {
    size_t keylen = 0;
    if (!OSSL_PARAM_get_size_t(p, &keylen) || keylen != kKeyLen) {
      ERR_raise(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
      return 0;
    }
  }
  return 1;
}

#define QLX_FN(id, f) {id, reinterpret_cast<void (*)(void)>(f)}

template <const ModeInfo *I, Mode M>
const OSSL_DISPATCH kFunctions[] = {QLX_FN(OSSL_FUNC_CIPHER_NEWCTX, (NewCtx<I, M>)),
                                        QLX_FN(OSSL_FUNC_CIPHER_ENCRYPT_INIT, EncInit),
                                        QLX_FN(OSSL_FUNC_CIPHER_DECRYPT_INIT, DecInit),
                                        QLX_FN(OSSL_FUNC_CIPHER_UPDATE, Update),
                                        QLX_FN(OSSL_FUNC_CIPHER_FINAL, Final),
                                        QLX_FN(OSSL_FUNC_CIPHER_FREECTX, FreeCtx),
                                        QLX_FN(OSSL_FUNC_CIPHER_DUPCTX, DupCtx),
                                        QLX_FN(OSSL_FUNC_CIPHER_GET_PARAMS, GetParams<I>),
                                        QLX_FN(OSSL_FUNC_CIPHER_GET_CTX_PARAMS, GetCtxParams),
                                        QLX_FN(OSSL_FUNC_CIPHER_SET_CTX_PARAMS, SetCtxParams),
                                        QLX_FN(OSSL_FUNC_CIPHER_GETTABLE_PARAMS, GettableParams),
                                        QLX_FN(OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, GettableCtxParams),
                                        QLX_FN(OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, SettableCtxParams),
                                        {0, nullptr}};

#undef QLX_FN

constexpr char kSw[] = "provider=qlx,qlx.mode=sw";
constexpr char kCcp[] = "provider=qlx,qlx.mode=ccp";
constexpr char kAuto[] = "provider=qlx,qlx.mode=auto";

// The default provider's names and aliases.
constexpr char kEcbNames[] = "SM4-ECB:1.2.156.10197.1.104.1";
constexpr char kCbcNames[] = "SM4-CBC:SM4:1.2.156.10197.1.104.2";
constexpr char kCtrNames[] = "SM4-CTR:1.2.156.10197.1.104.7";
constexpr char kCfbNames[] = "SM4-CFB:SM4-CFB128:1.2.156.10197.1.104.4";
constexpr char kOfbNames[] = "SM4-OFB:SM4-OFB128:1.2.156.10197.1.104.3";

}  // namespace

#define QLX_SM4_ALGS(names, info)                                                      \
  {names, kSw, kFunctions<&info, Mode::kSw>, "SM4, software engine"},                 \
      {names, kCcp, kFunctions<&info, Mode::kCcp>, "SM4, co-processor driver"},       \
      {names, kAuto, kFunctions<&info, Mode::kAuto>, "SM4, balanced front-end"}

// Software first in each group: a fetch without "qlx.mode" gets it.
const OSSL_ALGORITHM kCiphers[] = {QLX_SM4_ALGS(kEcbNames, kEcb),
                                   QLX_SM4_ALGS(kCbcNames, kCbc),
                                   QLX_SM4_ALGS(kCtrNames, kCtr),
                                   QLX_SM4_ALGS(kCfbNames, kCfb),
                                   QLX_SM4_ALGS(kOfbNames, kOfb),
                                   {nullptr, nullptr, nullptr, nullptr}};

#undef QLX_SM4_ALGS

}  // namespace qlx::prov
