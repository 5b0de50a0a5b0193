// zor_aigis.cpp - Aigis (level 2) with firmware keys: public-key export
// (0x1125: a 16-byte head, entries inline, no address in the buffer) and
// signing (0x1126: a 28-byte head, the request area, per request a
// message and a signature area), each one command for the whole batch;
// verification in the library with the software Aigis behind the
// algorithm interface.
#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "psp/psp_lock.h"
#include "qlx_aigis.h"
#include "qlx_single.h"
#include "qlx_zor_aigis.h"

using namespace qlx::zor;

namespace {

// Runs Aigis batches in two ways: key export and signing each build one firmware command, send it
// and unpack the results from the same buffer, while verification stays in software and takes the
// requests one after another. Signing lays out a request area whose entries point at a message and
// a signature area, so these must be filled in before the command is sent, and signatures are read
// only after it returns. Errors of the call come back as the return value; a request's own outcome
// is in its status, which callers must read even when the call gives 0.
constexpr uint32_t kExpHead = 16, kExpEntry = 1584, kSignHead = 28, kSignEntry = 68, kAlign = ZOR_BATCH_ALIGN;
constexpr uint32_t kSigArea = ZOR_AIGIS_SIG_MAX, kLegacyParam = 4096;
constexpr int kVerifyFail = -ZOR_ERR_AIGIS_VERIFY;

// Dispatched: the dispatch, its failure logged.
int Dispatched(ZorCmd &c) {
  // The firmware's own status word serves the log line only; callers get just the dispatch result.
  uint32_t st = 0;
  const int r = c.Dispatch(&st);
  if (r != 0)
    ZOR_LOG(c.fn(), QLX_LOG_ERR, "psp_dispatch_cmd failed with ret: %d[%s], pspret: %u\n", r, get_zor_rc_str(-r), st);
  return r;
}

// SignCheck: request |i|'s message and signature pointers; 0, -2, -13, -6.
int SignCheck(const char *fn, const zor_aigis_sign_req &q, uint32_t i) {
  const char *msg = q.msg == nullptr                     ? "msg is null pointer"
                    : q.msg_len == 0                     ? "msg len is zero"
                    : q.msg_len > ZOR_AIGIS_MSG_MAX      ? "msg len is beyond of the max size"
                    : q.sign_data == nullptr             ? "sign data is null pointer"
                                                         : nullptr;
  if (msg == nullptr) return 0;
  ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] %s\n", i, msg);
  // Pointer errors win over length errors: a null msg gives -2 even with msg_len 0. A length in
  // range at this point means sign_data was the null one, so that is -2 too. What is left is a
  // length of 0 (-13) or one above the maximum (-6).
  if (q.msg == nullptr || (q.msg_len != 0 && q.msg_len <= ZOR_AIGIS_MSG_MAX)) return -2;
  return q.msg_len == 0 ? -13 : -6;
}

// Verify: the software verification of one request; 0 or -71 (logged
// under the verifier's name).
int Verify(const zor_aigis_verify_req &q) {
  const char *fn = "AigisVerifySig";
  // The shift turns bits into whole bytes, so 1 to 7 bits count as 0 and are refused as zero, and
  // a count with the top bit set becomes negative.
  const int32_t sig_len = static_cast<int32_t>(q.sig->bits) >> 3;
  const int32_t key_len = static_cast<int32_t>(q.aigis_pub->bits) >> 3;
  if (sig_len == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "signedData is zero\n");
    return kVerifyFail;
  }
  // The record holds at most the firmware's signature area: a length
  // outside it (a negative one too) would read past the caller's record.
  if (sig_len < 0 || static_cast<uint32_t>(sig_len) > kSigArea) {
    ZOR_LOG(fn, QLX_LOG_ERR, "signedData length %d is beyond the signature record\n", sig_len);
    return kVerifyFail;
  }
  if (key_len == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "ulPubkeyLen is zero\n");
    return kVerifyFail;
  }
  if (key_len != QLX_AIGIS2_PK_BYTES) {
    ZOR_LOG(fn, QLX_LOG_ERR, "ulPubkeyLen %ld unsupport for level2\n", static_cast<long>(key_len));
    return kVerifyFail;
  }
  AIGIS_PKEY_CTX ctx{};
  int r = qlx_aigis_akcipher_init(&ctx, 0, 2);
  if (r != 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "qlx_aigis_akcipher_init failed with %d\n", r);
    return kVerifyFail;
  }
  const char *step = nullptr;
  // The verify call runs only when the key was accepted, and step remembers which call failed.
  // Cleanup follows on either path; its result is dropped so that r still holds the code to log.
  if ((r = qlx_aigis_akcipher_set_key(&ctx, nullptr, 0, q.aigis_pub->key, QLX_AIGIS2_PK_BYTES)) != 0)
    step = "qlx_aigis_akcipher_set_key";
  else if ((r = qlx_aigis_akcipher_verify(&ctx, q.msg, q.msg_len, q.sig->sig, static_cast<uint32_t>(sig_len))) != 0)
    step = "qlx_aigis_akcipher_verify";
  (void)qlx_aigis_akcipher_cleanup(&ctx);
  if (step == nullptr) return 0;
  ZOR_LOG(fn, QLX_LOG_ERR, "%s failed with %d\n", step, r);
  return kVerifyFail;
}

}  // namespace

extern "C" int zor_aigis_pubkey_export_batch(zor_aigis_pubkey_export_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = 0;
    if (reqs[i].aigis_pub == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].aigis_pub is null\n", i);
      return -2;
    }
  }
  ZorCmd c(fn);
  // For two requests this is 16 + 1584 x 2 = 3184 bytes.
  if ((r = c.Alloc(kExpHead + uint64_t{kExpEntry} * num, ZOR_SUB_AIGIS_PUBKEY_EXPORT_BATCH, kExpHead)) != 0) return r;
  Put32(c.buf() + 12, num);
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = c.buf() + kExpHead + size_t{kExpEntry} * i;
    memset(e, 0, kExpEntry);
    // An entry has its status at 0, the key at 4 and, from 8 on, the public key the firmware
    // writes.
    Put32(e + 4, reqs[i].key);
  }
  // Only a negative result ends the call here; any other is returned after the statuses have been
  // read.
  if ((r = Dispatched(c)) < 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = c.buf() + kExpHead + size_t{kExpEntry} * i;
    reqs[i].status = static_cast<int32_t>(Get32(e));
    if (reqs[i].status == 0) memcpy(reqs[i].aigis_pub, e + 8, sizeof(zor_aigis_pubkey));
  }
  return r;
}

extern "C" int zor_aigis_sign_batch(zor_aigis_sign_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  ZorCmd c(fn);
  // Offset mode sizes the buffer by the batch, such as 60 + 3242 x 2 = 6544 bytes for two
  // requests; otherwise a fixed 4096 is asked for.
  const uint64_t param = cmd_is_offset_mode() != 0 ? 60 + uint64_t{3242} * num : kLegacyParam;
  if ((r = c.Alloc(param, ZOR_SUB_AIGIS_SIGN_BATCH, kSignHead, 0x120, ZOR_CMD_ALIGN)) != 0) return r;
  uint8_t *b = c.buf();
  Put32(b + 12, num);
  const uint32_t alen = kSignEntry * num;
  uint8_t *area = c.Sub(alen, kAlign, "x2p_re malloc failed");
  if (area == nullptr) return -10;
  // The entries hold only the locations meant for the firmware, so the addresses the signatures
  // are copied from later are kept here.
  uint8_t *sigs[MAX_BATCH_NUMS];
  // Request 0 is checked before the loop and request i + 1 at the end of round i, so each request
  // has passed before its message is copied. An error drops the whole batch, as nothing has been
  // sent yet.
  if ((r = SignCheck(fn, reqs[0], 0)) != 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    const zor_aigis_sign_req &q = reqs[i];
    uint8_t *e = area + size_t{kSignEntry} * i;
    Put32(e, 0);
    Put32(e + 4, q.key);
    uint8_t *m = c.Sub(q.msg_len, kAlign);
    if (m == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] msg data malloc failed\n", i);
      return -10;
    }
    memcpy(m, q.msg, q.msg_len);
    PutLoc(e + 44, c.Loc(m), q.msg_len);
    memcpy(e + 8, &q.auth, sizeof q.auth);
    if ((sigs[i] = c.Sub(kSigArea, kAlign)) == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] sign data malloc failed\n", i);
      return -10;
    }
    // The length word of this pair lies at 64: it goes out as the size of the area and comes back
    // as the signature's real length.
    PutLoc(e + 56, c.Loc(sigs[i]), kSigArea);
    if (i + 1 < num && (r = SignCheck(fn, reqs[i + 1], i + 1)) != 0) return r;
  }
  PutLoc(b + 16, c.Loc(area), alen);
  // In a guest in legacy mode the transport translates only the fields a
  // map table names: the request area and each message and signature.
  const uint64_t apa = Get64(b + 16);
  const HeadPair pair{16, kAlign, "\t&req_location  : 0x%p, req_location  : 0x%lx, req_len   : 0x%x\n", alen};
  r = Send(c, &pair, 1, false, 2 * num, [&](ZorCmd &mc) {
    int e = 0;
    for (uint32_t i = 0; i < num && e == 0; ++i) {
      // Offsets count from the start of the request area: for request 1 the message pair is at 68
      // + 44 = 112 and the signature pair at 68 + 56 = 124. Two fields per request give the 2 *
      // num passed to Send.
      e = mc.MapFill(apa, alen, kSignEntry * i + 44, reqs[i].msg_len, kAlign);
      if (e == 0) e = mc.MapFill(apa, alen, kSignEntry * i + 56, kSigArea, kAlign);
    }
    return e;
  });
  if (r < 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = area + size_t{kSignEntry} * i;
    reqs[i].status = static_cast<int32_t>(Get32(e));
    if (reqs[i].status != 0) continue;
    const uint32_t n = Get32(e + 64);
    if (n > kSigArea) {  // more than the signature area holds
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] signature length %u is beyond its buffer\n", i, n);
      // Only this request is marked; the others are still delivered and the call's return value
      // does not change.
      reqs[i].status = ZOR_ERR_BEYOND_BOUNDARY;
      continue;
    }
    reqs[i].sign_data->bits = 8 * n;
    qlx_dma_memcpy(reqs[i].sign_data->sig, sigs[i], n);
  }
  return r;
}

extern "C" int zor_aigis_verify_batch(zor_aigis_verify_req *reqs, uint32_t num) {
  const char *fn = __func__;
  const int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  // Checks and verification share one loop, so a bad request ends the call with the earlier ones
  // verified and the later ones untouched. A signature that does not verify only sets its status.
  for (uint32_t i = 0; i < num; ++i) {
    zor_aigis_verify_req &q = reqs[i];
    q.status = 0;
    const char *miss = q.aigis_pub == nullptr ? ".aigis_pub is null"
                       : q.msg == nullptr     ? ".msg is null"
                       : q.sig == nullptr     ? ".sig is null"
                       : q.msg_len == 0       ? " msg len is zero"
                       : q.msg_len > ZOR_AIGIS_MSG_MAX ? " msg len is beyond of the max size"
                                                       : nullptr;
    if (miss != nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u]%s\n", i, miss);
      // Only the null-pointer messages begin with a dot, so the first character selects -2;
      // changing those texts changes the return code.
      return miss[0] == '.' ? -2 : q.msg_len == 0 ? -13 : -6;
    }
    q.status = Verify(q);
  }
  return 0;
}
