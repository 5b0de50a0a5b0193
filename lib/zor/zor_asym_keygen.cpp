// zor_asym_keygen.cpp - asymmetric key generation (0x1103): a 52-byte
// header with three location pairs (request area, private-key area,
// public-key area), one command for the batch (one per request when an RSA
// request shares it with others). Every status comes back whatever the
// dispatch gave; keys and ids only after a successful one.
#include <stddef.h>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_zor_batch.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kHead = 52, kEntry = 148, kPriv = sizeof(zor_key_cipher), kPub = sizeof(zor_rsa_pubkey);
constexpr uint32_t kReqAlign = ZOR_BATCH_ALIGN;
constexpr const char *kFn = "zor_asym_keygen_sym_encrypt_batch";

constexpr HeadPair kPairs[] = {
    {16, kReqAlign, "\t&req_location: 0x%p, req_location: 0x%lx, req_len    : 0x%x\n"},
    {28, 0, "\t&privkey_location: 0x%p, privkey_location: 0x%lx, privkey_len: 0x%x\n"},
    {40, 0, "\t&pubkey_location : 0x%p, pubkey_location : 0x%lx, pubkey_len : 0x%x\n"},
};

// Entry: the request's first 148 bytes with status 0, the key word left
// for the firmware, padding 0 as 4 and an RSA exponent 0 as 65537.
void Entry(uint8_t *e, const zor_asym_keygen_req &q) {
  memcpy(e, &q, offsetof(zor_asym_keygen_req, key));
  memcpy(e + 112, &q.key_auth, sizeof q.key_auth);
  Put32(e, 0);
  if (q.padding == 0) Put32(e + 104, ZOR_PADDING_NONE);
  if (q.alg == ZOR_ASYM_ALG_RSA && q.exponent == 0) Put32(e + 24, ZOR_RSA_EXPONENT_DEFAULT);
}

int Generate(zor_asym_keygen_req *reqs, uint32_t num) {
  const uint64_t len = cmd_is_offset_mode() ? 84 + uint64_t{kEntry + kPriv + kPub} * num : ZOR_MIN_BUF_SIZE;
  ZorCmd c(kFn);
  int r = c.Alloc(len, ZOR_SUB_ASYM_KEYGEN_BATCH, kHead, 0x120, ZOR_CMD_ALIGN);
  if (r != 0) return r;
  uint8_t *b = c.buf();
  Put32(b + 12, num);
  uint8_t *area = c.Sub(uint64_t{kEntry} * num, kReqAlign, "x2p_re malloc failed");
  if (area == nullptr) return -10;
  for (uint32_t i = 0; i < num; ++i) {
    const zor_asym_keygen_req &q = reqs[i];
    if (!(q.flags & ZOR_KEYGEN_KEEP) && (q.priv_key == nullptr || q.pub_key == nullptr)) {
      ZOR_LOG(kFn, QLX_LOG_ERR, "reqs[%u] %s key is null pointer\n", i, q.priv_key == nullptr ? "priv" : "pub");
      return -2;
    }
    Entry(area + size_t{kEntry} * i, q);
  }
  uint8_t *priv = c.Sub(uint64_t{kPriv} * num, 0, "privkey malloc failed");
  if (priv == nullptr) return -10;
  uint8_t *pub = c.Sub(uint64_t{kPub} * num, 0, "pubkey malloc failed");
  if (pub == nullptr) return -10;
  PutLoc(b + 16, c.Loc(area), kEntry * num);
  PutLoc(b + 28, c.Loc(priv), kPriv * num);
  PutLoc(b + 40, c.Loc(pub), kPub * num);
  r = Send(c, kPairs, 3, true);
  for (uint32_t i = 0; c.sent() && i < num; ++i) reqs[i].status = static_cast<int32_t>(Get32(area + size_t{kEntry} * i));
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    zor_asym_keygen_req &q = reqs[i];
    if (q.status != 0) continue;
    if (q.flags & ZOR_KEYGEN_KEEP) {
      q.key = Get32(area + size_t{kEntry} * i + 108);
      continue;
    }
    qlx_dma_memcpy(q.priv_key, priv + size_t{kPriv} * i, kPriv);
    qlx_dma_memcpy(q.pub_key, pub + size_t{kPub} * i, q.alg == ZOR_ASYM_ALG_SM2 ? sizeof(zor_ecc_pubkey) : kPub);
  }
  return 0;
}

}  // namespace

extern "C" int zor_asym_keygen_sym_encrypt_batch(zor_asym_keygen_req *reqs, uint32_t num) {
  int r = zor_batch_check(kFn, reqs, num);
  if (r != 0) return r;
  bool rsa = false;
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = 0;
    rsa |= reqs[i].alg == ZOR_ASYM_ALG_RSA;
  }
  if (num > 1 && rsa) return OnePerCommand(reqs, num, [](zor_asym_keygen_req *q) { return Generate(q, 1); });
  return Generate(reqs, num);
}
