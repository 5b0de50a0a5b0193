// prov_sm3.cpp - the digest "SM3" in the three implementation modes
// (prov.h): the software engine, the co-processor driver with a software
// rerun for a request that finds no free queue, and the balanced front-end.
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>
#include <new>

#include "ccp/alg/sm3/sm3_ccp.h"
#include "modules/provider/prov.h"
#include "qlx_sm3.h"
#include "qlx_sm_frontend.h"

namespace qlx::prov {
namespace {

constexpr size_t kDigestLen = 32;
constexpr size_t kBlockLen = 64;
constexpr int kNoQueue = -11;

struct Sm3Ctx {
  ProvCtx *prov;
  Mode mode;      // the requested implementation
  Mode run;       // what runs: sw when the co-processor side is not up
  bool decided;   // run is set (first init)
  QLX_SM3_DIGEST_CTX c;
};

void FreeParts(QLX_SM3_DIGEST_CTX *c) {
  if (c->ccp_ctx != nullptr) (void)qlx_ccp_sm3_digest_cleanup(c);
  if (c->sw_ctx != nullptr) (void)qlx_sw_sm3_digest_cleanup(c);
}

template <Mode M>
void *NewCtx(void *provctx) {
  auto *d = new (std::nothrow) Sm3Ctx{};
  if (d == nullptr) return nullptr;
  d->prov = static_cast<ProvCtx *>(provctx);
  d->mode = M;
  d->run = Mode::kSw;
  return d;
}

void FreeCtx(void *vctx) {
  auto *d = static_cast<Sm3Ctx *>(vctx);
  if (d == nullptr) return;
  FreeParts(&d->c);
  delete d;
}

// A copy that continues independently: the record's own fields by value,
// each engine part of the source duplicated by its engine.
void *DupCtx(void *vsrc) {
  auto *s = static_cast<Sm3Ctx *>(vsrc);
  auto *d = new (std::nothrow) Sm3Ctx(*s);
  if (d == nullptr) return nullptr;
  d->c.ccp_ctx = nullptr;
  d->c.sw_ctx = nullptr;
  int rc = 0;
  if (s->run == Mode::kAuto) {
    rc = qlx_sm3_digest_dupctx(&d->c, &s->c);
  } else {
    if (s->c.sw_ctx != nullptr) rc = qlx_sw_sm3_digest_dupctx(&d->c, &s->c);
    if (rc == 0 && s->c.ccp_ctx != nullptr) rc = qlx_ccp_sm3_digest_dupctx(&d->c, &s->c);
  }
  if (rc != 0) {
    FreeParts(&d->c);
    delete d;
    return nullptr;
  }
  return d;
}

int Init(void *vctx, const OSSL_PARAM[]) {
  auto *d = static_cast<Sm3Ctx *>(vctx);
  if (!d->decided) {
    d->run = d->mode == Mode::kSw || !DeviceReady() ? Mode::kSw : d->mode;
    d->decided = true;
  }
  switch (d->run) {
    case Mode::kSw:
      return qlx_sw_sm3_digest_init(&d->c) == 0;
    case Mode::kCcp:
      if (qlx_ccp_sm3_digest_init(&d->c) != 0) return 0;
      d->c.accel_meth = QLX_ACCEL_CCP;
      return 1;
    case Mode::kAuto:
      return qlx_sm3_digest_init(&d->c) == 0;
  }
  return 0;
}

int Update(void *vctx, const unsigned char *in, size_t inl) {
  auto *d = static_cast<Sm3Ctx *>(vctx);
  if (inl == 0) return 1;  // the engines refuse empty updates; nothing to add
  if (in == nullptr) return 0;
  switch (d->run) {
    case Mode::kSw:
      return qlx_sw_sm3_digest_update(&d->c, in, inl) == 0;
    case Mode::kCcp: {
      NoQueueWaits();
      // The software engine takes the stream over from the driver when
      // the device has no free queue; the driver takes it back next time.
      const int rc = qlx_ccp_sm3_digest_update(&d->c, in, inl);
      if (rc == kNoQueue) return qlx_sw_sm3_digest_update(&d->c, in, inl) == 0;
      return rc == 0;
    }
    case Mode::kAuto:
      return qlx_sm3_digest_update(&d->c, in, inl) == 0;
  }
  return 0;
}

int Final(void *vctx, unsigned char *out, size_t *outl, size_t outsz) {
  auto *d = static_cast<Sm3Ctx *>(vctx);
  if (out == nullptr || outsz < kDigestLen) return 0;
  int rc = -22;
  switch (d->run) {
    case Mode::kSw:
      rc = qlx_sw_sm3_digest_final(&d->c, out);
      break;
    case Mode::kCcp:
      NoQueueWaits();
      rc = qlx_ccp_sm3_digest_final(&d->c, out);
      if (rc == kNoQueue) rc = qlx_sw_sm3_digest_final(&d->c, out);
      break;
    case Mode::kAuto:
      rc = qlx_sm3_digest_final(&d->c, out);
      break;
  }
  if (rc != 0) return 0;
  *outl = kDigestLen;
  return 1;
}

const OSSL_PARAM kGettable[] = {OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_BLOCK_SIZE, nullptr),
                                OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_SIZE, nullptr),
                                OSSL_PARAM_int(OSSL_DIGEST_PARAM_XOF, nullptr),
                                OSSL_PARAM_int(OSSL_DIGEST_PARAM_ALGID_ABSENT, nullptr), OSSL_PARAM_END};

const OSSL_PARAM *GettableParams(void *) { return kGettable; }

int GetParams(OSSL_PARAM params[]) {
  OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kBlockLen)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kDigestLen)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_XOF);
  if (p != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_ALGID_ABSENT);
  if (p != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
  return 1;
}

#define QLX_FN(id, f) {id, reinterpret_cast<void (*)(void)>(f)}

template <Mode M>
const OSSL_DISPATCH kSm3Functions[] = {QLX_FN(OSSL_FUNC_DIGEST_NEWCTX, NewCtx<M>),
                                           QLX_FN(OSSL_FUNC_DIGEST_INIT, Init),
                                           QLX_FN(OSSL_FUNC_DIGEST_UPDATE, Update),
                                           QLX_FN(OSSL_FUNC_DIGEST_FINAL, Final),
                                           QLX_FN(OSSL_FUNC_DIGEST_FREECTX, FreeCtx),
                                           QLX_FN(OSSL_FUNC_DIGEST_DUPCTX, DupCtx),
                                           QLX_FN(OSSL_FUNC_DIGEST_GET_PARAMS, GetParams),
                                           QLX_FN(OSSL_FUNC_DIGEST_GETTABLE_PARAMS, GettableParams),
                                           {0, nullptr}};

#undef QLX_FN

constexpr char kSm3Names[] = "SM3:1.2.156.10197.1.401";

}  // namespace

// The software implementation comes first: a fetch without "qlx.mode"
// gets it, and it never touches a device.
const OSSL_ALGORITHM kDigests[] = {
    {kSm3Names, "provider=qlx,qlx.mode=sw", kSm3Functions<Mode::kSw>, "SM3, software engine"},
    {kSm3Names, "provider=qlx,qlx.mode=ccp", kSm3Functions<Mode::kCcp>, "SM3, co-processor driver"},
    {kSm3Names, "provider=qlx,qlx.mode=auto", kSm3Functions<Mode::kAuto>, "SM3, balanced front-end"},
    {nullptr, nullptr, nullptr, nullptr}};

}  // namespace qlx::prov
