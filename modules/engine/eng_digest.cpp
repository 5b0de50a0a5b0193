// eng_digest.cpp - the engine's SM3, SHA-256 and SHA-512 (EVP_MD methods).
//
// A context holds one DigestCtx in OpenSSL's md_data (zeroed by OpenSSL
// when it is allocated and after every final). init picks the backend, and
// releases what an earlier init of the same context left; copy (HMAC and
// EVP_MD_CTX_copy) gives the copy engine parts of its own; cleanup frees
// them and leaves a zero record.
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "modules/engine/eng_async.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"
#include "qlx_single.h"
#include "qlx_sm3.h"
#include "qlx_sm_frontend.h"
#include "ccp/alg/sm3/sm3_ccp.h"
#include "ccp/alg/sm3/sm3_ccp_ctx.h"

namespace qlx::eng {
namespace {

// Supplies OpenSSL's digest callbacks for SM3, SHA-256 and SHA-512, running each context on the
// co-processor, the SM3 front end or software. Init stores the chosen backend in the context's
// record, and the other callbacks switch on it, so a stream stays on one backend until the next
// Init. Only SM3 on the co-processor goes through RunRequest. CreateDigests must fill the shared
// table array before Digests can hand out a method; FreeDigests empties it.
enum class Alg { kSm3, kSha256, kSha512 };

struct DigestCtx {
  Backend backend;
  // Digest and backend together decide which member is live: sm3 for SM3 on any backend, sha2 for
  // SHA-2 on kCcp, s256 or s512 for SHA-2 in software.
  union {
    QLX_SM3_DIGEST_CTX sm3;
    QLX_SHA2_DIGEST_CTX sha2;
    SHA256_CTX s256;
    SHA512_CTX s512;
  } u;
};

// The asynchronous fields of an SM3 context on the co-processor.
AsyncFields Sm3Fields(QLX_SM3_DIGEST_CTX *c) {
  auto *drv = static_cast<__sm3_ccp_digest_ctx *>(c->ccp_ctx);
  return {&c->async, &c->task_pause, &c->ccp_async_ctx_idx, drv != nullptr ? &drv->actx : nullptr};
}

DigestCtx *Ctx(EVP_MD_CTX *ctx) { return static_cast<DigestCtx *>(EVP_MD_CTX_md_data(ctx)); }

Alg AlgOf(const EVP_MD_CTX *ctx) {
  switch (EVP_MD_CTX_type(ctx)) {
    case NID_sha256:
      return Alg::kSha256;
    case NID_sha512:
      return Alg::kSha512;
    default:
      return Alg::kSm3;
  }
}

// Frees the engine parts of |d| and zeroes it.
void Release(DigestCtx *d, Alg alg) {
  // SM3 may own contexts on each real backend, SHA-2 only on kCcp; software SHA states sit inside
  // the union and need just the wipe.
  if (alg == Alg::kSm3) {
    switch (d->backend) {
      case Backend::kCcp:
        if (d->u.sm3.ccp_ctx != nullptr) (void)qlx_ccp_sm3_digest_cleanup(&d->u.sm3);
        break;
      case Backend::kFront:
        if (d->u.sm3.ccp_ctx != nullptr || d->u.sm3.sw_ctx != nullptr) (void)qlx_sm3_digest_cleanup(&d->u.sm3);
        break;
      case Backend::kSw:
        if (d->u.sm3.sw_ctx != nullptr) (void)qlx_sw_sm3_digest_cleanup(&d->u.sm3);
        break;
      case Backend::kNone:
        break;
    }
  } else if (d->backend == Backend::kCcp && d->u.sha2.ctx != nullptr) {
    (void)qlx_sha2_digest_cleanup(&d->u.sha2);
  }
  // The wipe also nulls the pointers, so a second Release finds nothing to free.
  OPENSSL_cleanse(d, sizeof(*d));
}

int Init(EVP_MD_CTX *ctx) {
  DigestCtx *d = Ctx(ctx);
  const Alg alg = AlgOf(ctx);
  Release(d, alg);
  int rc = 0;
  if (alg == Alg::kSm3) {
    d->backend = PickBackend(CCP_SM3, true);
    switch (d->backend) {
      case Backend::kCcp:
        rc = qlx_ccp_sm3_digest_init(&d->u.sm3);
        break;
      case Backend::kFront:
        rc = qlx_sm3_digest_init(&d->u.sm3);
        break;
      default:
        rc = qlx_sw_sm3_digest_init(&d->u.sm3);
        break;
    }
  } else {
    // Any choice but kCcp is set up in software here, yet Update and Final reach the SHA functions
    // only under kSw, so the pick must be one of those two.
    d->backend = PickBackend(alg == Alg::kSha256 ? CCP_SHA2_256 : CCP_SHA2_512, false);
    if (d->backend == Backend::kCcp)
      rc = qlx_sha2_digest_init(&d->u.sha2, alg == Alg::kSha256 ? CCP_SHA2_TYPE_256 : CCP_SHA2_TYPE_512);
    else
      rc = (alg == Alg::kSha256 ? SHA256_Init(&d->u.s256) : SHA512_Init(&d->u.s512)) == 1 ? 0 : -1;
  }
  if (rc != 0) {
    ENG_LOG(ENG_LOG_ERR, "digest init failed %d\n", rc);
    Release(d, alg);
    return 0;
  }
  return 1;
}

int Update(EVP_MD_CTX *ctx, const void *data, size_t count) {
  // An empty update succeeds before the record is looked at, so data may be null then.
  if (count == 0) return 1;
  DigestCtx *d = Ctx(ctx);
  const Alg alg = AlgOf(ctx);
  // Stays in place for kNone, so updating a context with no backend fails.
  int rc = -22;
  switch (d->backend) {
    case Backend::kCcp:
      // SM3 may pause the job inside RunRequest, and the finish function must be the one paired
      // with the driver call. SHA-2 calls its driver directly, inside a job or not.
      rc = alg == Alg::kSm3 ? RunRequest(
                                  Sm3Fields(&d->u.sm3), [&] { return qlx_ccp_sm3_digest_update(&d->u.sm3, data, count); },
                                  qlx_ccp_sm3_digest_update_finish)
                            : qlx_sha2_digest_update(&d->u.sha2, static_cast<const uint8_t *>(data), count);
      break;
    case Backend::kFront:
      rc = qlx_sm3_digest_update(&d->u.sm3, data, count);
      break;
    case Backend::kSw:
      if (alg == Alg::kSm3) rc = qlx_sw_sm3_digest_update(&d->u.sm3, data, count);
      else if (alg == Alg::kSha256) rc = SHA256_Update(&d->u.s256, data, count) == 1 ? 0 : -1;
      else rc = SHA512_Update(&d->u.s512, data, count) == 1 ? 0 : -1;
      break;
    case Backend::kNone:
      break;
  }
  if (rc != 0) ENG_LOG(ENG_LOG_ERR, "digest update failed %d\n", rc);
  return rc == 0 ? 1 : 0;
}

// Engine parts outlive this call: OpenSSL runs Cleanup after final, before it wipes the record.
int Final(EVP_MD_CTX *ctx, unsigned char *md) {
  DigestCtx *d = Ctx(ctx);
  const Alg alg = AlgOf(ctx);
  int rc = -22;
  switch (d->backend) {
    case Backend::kCcp:
      rc = alg == Alg::kSm3 ? RunRequest(
                                  Sm3Fields(&d->u.sm3), [&] { return qlx_ccp_sm3_digest_final(&d->u.sm3, md); },
                                  qlx_ccp_sm3_digest_final_finish)
                            : qlx_sha2_digest_final(&d->u.sha2, md);
      break;
    case Backend::kFront:
      rc = qlx_sm3_digest_final(&d->u.sm3, md);
      break;
    case Backend::kSw:
      if (alg == Alg::kSm3) rc = qlx_sw_sm3_digest_final(&d->u.sm3, md);
      else if (alg == Alg::kSha256) rc = SHA256_Final(md, &d->u.s256) == 1 ? 0 : -1;
      else rc = SHA512_Final(md, &d->u.s512) == 1 ? 0 : -1;
      break;
    case Backend::kNone:
      break;
  }
  if (rc != 0) ENG_LOG(ENG_LOG_ERR, "digest final failed %d\n", rc);
  return rc == 0 ? 1 : 0;
}

// OpenSSL has copied the record byte for byte into |to|; give the copy its
// own engine parts (a failure leaves |to| with none).
int Copy(EVP_MD_CTX *to, const EVP_MD_CTX *from) {
  DigestCtx *dst = Ctx(to);
  DigestCtx *src = static_cast<DigestCtx *>(EVP_MD_CTX_md_data(from));
  if (dst == nullptr || src == nullptr) return 1;
  const Alg alg = AlgOf(from);
  int rc = 0;
  if (alg == Alg::kSm3) {
    // The byte copy made these point at the source's contexts. They are cleared before duplicating
    // so that, if that fails, Release cannot free what the source still uses.
    dst->u.sm3.ccp_ctx = nullptr;
    dst->u.sm3.sw_ctx = nullptr;
    switch (src->backend) {
      case Backend::kCcp:
        if (src->u.sm3.ccp_ctx != nullptr) rc = qlx_ccp_sm3_digest_dupctx(&dst->u.sm3, &src->u.sm3);
        break;
      case Backend::kFront:
        rc = qlx_sm3_digest_dupctx(&dst->u.sm3, &src->u.sm3);
        break;
      case Backend::kSw:
        if (src->u.sm3.sw_ctx != nullptr) rc = qlx_sw_sm3_digest_dupctx(&dst->u.sm3, &src->u.sm3);
        break;
      case Backend::kNone:
        break;
    }
  } else if (src->backend == Backend::kCcp) {
    // Same aliasing here; software SHA states hold no pointers, so for them the byte copy is
    // already complete.
    dst->u.sha2.ctx = nullptr;
    if (src->u.sha2.ctx != nullptr) rc = qlx_sha2_digest_dupctx(&dst->u.sha2, &src->u.sha2);
  }
  if (rc != 0) {
    ENG_LOG(ENG_LOG_ERR, "digest copy failed %d\n", rc);
    Release(dst, alg);
    return 0;
  }
  return 1;
}

int Cleanup(EVP_MD_CTX *ctx) {
  if (DigestCtx *d = Ctx(ctx); d != nullptr) Release(d, AlgOf(ctx));
  return 1;
}

struct DigestDef {
  int nid;
  int size;
  int block;
};
// Sizes are in bytes. The order is shared with kDigestNids and g_mds, and index 0 must stay SM3
// because EngineSm3 returns g_mds[0].
constexpr DigestDef kDefs[] = {{NID_sm3, 32, 64}, {NID_sha256, 32, 64}, {NID_sha512, 64, 128}};
constexpr int kDigestNids[] = {NID_sm3, NID_sha256, NID_sha512};
EVP_MD *g_mds[3] = {};

}  // namespace

bool CreateDigests() {
  for (size_t i = 0; i < 3; ++i) {
    EVP_MD *md = EVP_MD_meth_new(kDefs[i].nid, NID_undef);
    if (md == nullptr || EVP_MD_meth_set_result_size(md, kDefs[i].size) != 1 ||
        EVP_MD_meth_set_input_blocksize(md, kDefs[i].block) != 1 ||
        EVP_MD_meth_set_app_datasize(md, sizeof(DigestCtx)) != 1 || EVP_MD_meth_set_init(md, Init) != 1 ||
        EVP_MD_meth_set_update(md, Update) != 1 || EVP_MD_meth_set_final(md, Final) != 1 ||
        EVP_MD_meth_set_copy(md, Copy) != 1 || EVP_MD_meth_set_cleanup(md, Cleanup) != 1) {
      // This table is not in g_mds yet, so it needs its own free; FreeDigests then drops those
      // built in earlier rounds.
      EVP_MD_meth_free(md);
      FreeDigests();
      return false;
    }
    g_mds[i] = md;
  }
  return true;
}

void FreeDigests() {
  for (EVP_MD *&md : g_mds) {
    EVP_MD_meth_free(md);
    // Nulling lets this run twice or after a partial CreateDigests, and makes Digests refuse the
    // nid.
    md = nullptr;
  }
}

const EVP_MD *EngineSm3() { return g_mds[0]; }

// OpenSSL asks in two ways: with md null it wants the nid list and its length, otherwise one
// method. NID_sha512 matches at index 2 and gets g_mds[2]; an unknown nid, or one whose table is
// null, gets null and 0.
int Digests(ENGINE *, const EVP_MD **md, const int **nids, int nid) {
  if (md == nullptr) {
    *nids = kDigestNids;
    return 3;
  }
  for (size_t i = 0; i < 3; ++i) {
    if (kDefs[i].nid == nid && g_mds[i] != nullptr) {
      *md = g_mds[i];
      return 1;
    }
  }
  *md = nullptr;
  return 0;
}

}  // namespace qlx::eng
