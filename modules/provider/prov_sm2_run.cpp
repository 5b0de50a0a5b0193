// prov_sm2_run.cpp - an SM2 context's library calls (see prov_sm2_run.h).
#include "modules/provider/prov_sm2_run.h"

#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sm2.h"

namespace qlx::prov {
namespace {

constexpr int kNoQueue = -11;

const mod::Sm2Ops &OpsOf(Mode m) {
  switch (m) {
    case Mode::kCcp:
      return mod::kSm2CcpOps;
    case Mode::kAuto:
      return mod::kSm2FrontOps;
    case Mode::kSw:
      break;
  }
  return mod::kSm2SwOps;
}

// The record parked with |key|, taken out of it (NULL: none parked).
void *TakeRecord(const Sm2Key *key) {
  auto *slot = const_cast<void **>(&key->sw_record);
  // acquire: pairs with the release of the park, so the record's contents
  // written by the runner that parked it are seen here.
  return __atomic_exchange_n(slot, nullptr, __ATOMIC_ACQ_REL);
}

// Parks |rec| with |key|; false when another record is parked already.
bool ParkRecord(const Sm2Key *key, void *rec) {
  auto *slot = const_cast<void **>(&key->sw_record);
  void *none = nullptr;
  // release: publishes the record's contents to the runner that takes it.
  return __atomic_compare_exchange_n(slot, &none, rec, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace

void Sm2KeyDropRecord(Sm2Key *key) {
  if (key == nullptr) return;
  QLX_SM2_AKCIPHER_CTX c;
  std::memset(&c, 0, sizeof c);
  c.sw_ctx = TakeRecord(key);
  if (c.sw_ctx != nullptr) (void)qlx_sw_sm2_akcipher_cleanup(&c);
}

Sm2Run::Sm2Run(Mode mode) : mode_(mode) { std::memset(&c_, 0, sizeof c_); }

Sm2Run::~Sm2Run() {
  Release();
  OPENSSL_cleanse(&c_, sizeof c_);
}

void Sm2Run::Release() {
  // A software record goes back to the key it signed with, keeping the
  // key's inverse for the next context; the parked record is wiped with
  // the key.
  if (main_up_ && run_ == Mode::kSw && park_ != nullptr && c_.sw_ctx != nullptr && ParkRecord(park_, c_.sw_ctx))
    c_.sw_ctx = nullptr;
  else if (main_up_) (void)OpsOf(run_).cleanup(&c_);
  if (sw_up_) (void)mod::kSm2SwOps.cleanup(&c_);
  main_up_ = sw_up_ = false;
}

bool Sm2Run::SetKey(const Sm2Key *key, bool with_priv) {
  if (key == nullptr || !key->has_pub || (with_priv && !key->has_priv)) return false;
  if (!key->pub_on_curve) {
    QLX_LOG(QLX_LOG_ERR, "SM2 public key not on the curve\n");
    return false;
  }
  std::memcpy(c_.e_key, key->pub, 64);
  if (with_priv) std::memcpy(c_.d_key, key->priv, 32);
  else OPENSSL_cleanse(c_.d_key, sizeof c_.d_key);
  park_ = with_priv ? key : nullptr;
  return true;
}

bool Sm2Run::Ready() {
  if (main_up_) return true;
  run_ = mode_ == Mode::kSw || !DeviceReady() ? Mode::kSw : mode_;
  // Software signing starts from the key's parked record when there is
  // one (init re-stamps an attached record and keeps its contents).
  if (run_ == Mode::kSw && park_ != nullptr && c_.sw_ctx == nullptr) c_.sw_ctx = TakeRecord(park_);
  const int rc = OpsOf(run_).init(&c_);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "SM2 context set-up failed (%d)\n", rc);
    return false;
  }
  main_up_ = true;
  return true;
}

bool Sm2Run::SwReady() {
  if (sw_up_) return true;
  sw_up_ = mod::kSm2SwOps.init(&c_) == 0;
  return sw_up_;
}

// The request on the mode's engine; in "ccp" a -11 reruns it in software.
template <typename Call>
int Sm2Run::Run(Call call) {
  if (!Ready()) return -22;
  if (run_ != Mode::kCcp) return call(OpsOf(run_));
  NoQueueWaits();
  const int rc = call(mod::kSm2CcpOps);
  if (rc != kNoQueue) return rc;
  return SwReady() ? call(mod::kSm2SwOps) : -22;
}

int Sm2Run::Sign(const uint8_t digest[32], uint8_t rs[64]) {
  return Run([&](const mod::Sm2Ops &o) {
    size_t len = 64;
    const int rc = o.sign(&c_, digest, 32, rs, &len);
    return rc == 0 && len != 64 ? -22 : rc;
  });
}

int Sm2Run::Verify(const uint8_t digest[32], const uint8_t rs[64]) {
  return Run([&](const mod::Sm2Ops &o) { return o.verify(&c_, digest, 32, rs, 64); });
}

int Sm2Run::Encrypt(const uint8_t *msg, size_t msg_len, uint8_t *out) {
  return Run([&](const mod::Sm2Ops &o) {
    size_t len = msg_len + 96;
    const int rc = o.encrypt(&c_, msg, msg_len, out, &len);
    return rc == 0 && len != msg_len + 96 ? -22 : rc;
  });
}

int Sm2Run::Decrypt(const uint8_t *ct, size_t ct_len, uint8_t *out) {
  return Run([&](const mod::Sm2Ops &o) {
    size_t len = ct_len - 96;
    const int rc = o.decrypt(&c_, ct, ct_len, out, &len);
    return rc == 0 && len != ct_len - 96 ? -22 : rc;
  });
}

}  // namespace qlx::prov
