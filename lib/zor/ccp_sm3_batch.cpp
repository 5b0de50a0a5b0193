// ccp_sm3_batch.cpp - SM3 in three steps on states the caller keeps
// (ccp_sm3_init_batch, _update_batch, _final_batch), each step on a
// short-lived software context, and complete digests through the SM3
// front end (ccp_sm3_batch).
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "lib/zor/zor_helper_args.h"
#include "qlx_sm3.h"
#include "qlx_sm_frontend.h"
#include "qlx_zor_helpers.h"

namespace {

constexpr int kEinval = -22, kEnomem = -12;
constexpr uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

sm3_ctx_t *Sw(QLX_SM3_DIGEST_CTX &c) { return static_cast<sm3_ctx_t *>(c.sw_ctx); }

// Release: frees the working state if still held (wiped).
void Release(QLX_SM3_DIGEST_CTX &c) {
  if (c.sw_ctx == nullptr) return;
  OPENSSL_cleanse(c.sw_ctx, sizeof(sm3_ctx_t));
  std::free(c.sw_ctx);
  c.sw_ctx = nullptr;
}

// Failed: logs "<step> failed, ret %d" under |fn|, releases, returns |rc|.
int Failed(QLX_SM3_DIGEST_CTX &c, const char *fn, const char *step, int rc) {
  qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "%s failed, ret %d\n", step, rc);
  Release(c);
  return rc;
}

// Open: a zeroed context |c| over a fresh software state loaded from the
// caller's |st|; 0, -22 (a NULL state, or one whose pending count does
// not fit a block: nothing read), -12, or the init's failure.
int Open(QLX_SM3_DIGEST_CTX &c, const ccp_sm3_state *st, const char *fn) {
  std::memset(&c, 0, sizeof c);
  if (st == nullptr) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "ctx is NULL\n");
    return kEinval;
  }
  if (st->num >= sizeof st->block) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "state num %u illegal\n", st->num);
    return kEinval;
  }
  c.sw_ctx = std::calloc(1, sizeof(sm3_ctx_t));
  if (c.sw_ctx == nullptr) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "malloc failed: %s\n", std::strerror(errno));
    return kEnomem;
  }
  c.accel_meth = QLX_ACCEL_SW;
  const int rc = qlx_sw_sm3_digest_init(&c);
  if (rc != 0) return Failed(c, fn, "qlx_sm3_digest_init", rc);
  sm3_ctx_t *s = Sw(c);
  s->num = st->num;
  s->nblocks = st->total >> 6;
  std::memcpy(s->block, st->block, st->num);
  std::memcpy(s->digest, st->digest, sizeof s->digest);
  return 0;
}

// Absorb: |len| bytes of |data| into the working context; a missing piece
// is refused as the front end refuses it.
int Absorb(QLX_SM3_DIGEST_CTX &c, const uint8_t *data, uint32_t len, const char *fn) {
  const int rc = (data == nullptr || len == 0) ? kEinval : qlx_sw_sm3_digest_update(&c, data, len);
  return rc == 0 ? 0 : Failed(c, fn, "qlx_sm3_digest_update", rc);
}

int Close(QLX_SM3_DIGEST_CTX &c, const char *fn) {
  const int rc = qlx_sw_sm3_digest_cleanup(&c);
  return rc == 0 ? 0 : Failed(c, fn, "qlx_sm3_digest_cleanup", rc);
}

int UpdateOne(ccp_sm3_update_req &r, const char *fn) {
  QLX_SM3_DIGEST_CTX c;
  int rc = Open(c, r.state, fn);
  if (rc == 0) rc = Absorb(c, r.data, r.len, fn);
  if (rc != 0) return rc;
  const sm3_ctx_t *s = Sw(c);
  ccp_sm3_state &st = *r.state;
  std::memcpy(st.digest, s->digest, sizeof st.digest);
  st.total += r.len;
  st.num = s->num;
  std::memcpy(st.block, s->block, s->num);
  return Close(c, fn);
}

int FinalOne(ccp_sm3_final_req &r, const char *fn) {
  r.status = 0;
  QLX_SM3_DIGEST_CTX c;
  int rc = Open(c, r.state, fn);
  if (rc == 0 && r.len != 0) rc = Absorb(c, r.data, r.len, fn);
  if (rc != 0) return rc;
  rc = qlx_sw_sm3_digest_final(&c, r.md);
  if (rc != 0) return Failed(c, fn, "qlx_sm3_digest_final", rc);
  return Close(c, fn);
}

// DigestOne: one complete digest on the shared front-end context |c|.
int DigestOne(QLX_SM3_DIGEST_CTX &c, ccp_sm3_req &r, const char *fn) {
  r.status = 0;
  struct Step {
    const char *name;
    int rc;
  };
  Step s{"qlx_sm3_digest_init", qlx_sm3_digest_init(&c)};
  if (s.rc == 0) s = {"qlx_sm3_digest_update", qlx_sm3_digest_update(&c, r.data, r.len)};
  if (s.rc == 0) s = {"qlx_sm3_digest_final", qlx_sm3_digest_final(&c, r.md)};
  if (s.rc == 0) s = {"qlx_sm3_digest_cleanup", qlx_sm3_digest_cleanup(&c)};
  else (void)qlx_sm3_digest_cleanup(&c);
  if (s.rc != 0) qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "%s failed, ret %d\n", s.name, s.rc);
  return s.rc;
}

}  // namespace

extern "C" int ccp_sm3_init_batch(ccp_sm3_init_req *reqs, uint32_t num) {
  const int rc = qlx::zor::HelperArgs(reqs, num, __func__);
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < num; ++i) {
    ccp_sm3_state *st = reqs[i].state;
    if (st == nullptr) {
      reqs[i].status = kEinval;
      continue;
    }
    std::memset(st, 0, sizeof *st);
    std::memcpy(st->digest, kIv, sizeof kIv);
    reqs[i].status = 0;
  }
  return 0;
}

extern "C" int ccp_sm3_update_batch(ccp_sm3_update_req *reqs, uint32_t num) {
  int rc = qlx::zor::HelperArgs(reqs, num, __func__);
  for (uint32_t i = 0; rc == 0 && i < num; ++i) rc = UpdateOne(reqs[i], __func__);
  return rc;
}

extern "C" int ccp_sm3_final_batch(ccp_sm3_final_req *reqs, uint32_t num) {
  int rc = qlx::zor::HelperArgs(reqs, num, __func__);
  for (uint32_t i = 0; rc == 0 && i < num; ++i) rc = FinalOne(reqs[i], __func__);
  return rc;
}

extern "C" int ccp_sm3_batch(ccp_sm3_req *reqs, uint32_t num) {
  int rc = qlx::zor::HelperArgs(reqs, num, __func__);
  QLX_SM3_DIGEST_CTX c;
  std::memset(&c, 0, sizeof c);
  for (uint32_t i = 0; rc == 0 && i < num; ++i) rc = DigestOne(c, reqs[i], __func__);
  return rc;
}
