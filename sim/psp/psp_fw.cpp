// psp_fw.cpp - the simulated firmware's commands: the platform commands and
// the key-management frame (the firmware test command; the service proper
// plugs in as a KmService). Computes with OpenSSL only.
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"
#include "sim/shared/psp_sme_request.h"

namespace qlx::sim::psp {
namespace {

// Upper bounds for lengths read from guest parameters, checked before a buffer of that size is
// allocated.
constexpr uint32_t kMaxImage = 0x80000;
constexpr uint32_t kMaxBlob = 0x10000;  // id blocks and certificate parts

// Sm4EcbDecrypt: one block under |key|; false when OpenSSL refuses.
bool Sm4EcbDecrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0, m = 0;
  // Padding is switched off because the input is one bare block; with it on, OpenSSL would hold
  // the block back and check its end for PKCS#7 bytes.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_DecryptUpdate(ctx, out, &n, in, 16) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + n, &m) == 1 && n + m == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

// Counts down the entry set by the "status" control line and fires when the count reaches 0, once,
// after which the entry is gone. *status is written only when the result is true.
bool PspDevice::InjectedStatus(uint32_t id, uint16_t *status) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = inject_.find(id);
  if (it == inject_.end()) return false;
  if (--it->second.first > 0) return false;
  *status = it->second.second;
  // The status is copied out first, since erasing invalidates the iterator.
  inject_.erase(it);
  return true;
}

// RunCommand: one command on any path; traced with its result.
uint16_t PspDevice::RunCommand(const Cmd &c) {
  // An injected status replaces execution, so the command has no effect and its trace line shows
  // sub and size 0.
  uint32_t sub = 0, size = 0;
  uint16_t status;
  if (InjectedStatus(c.id, &status)) {
    Bump("injected");
  } else {
    status = Execute(c, &sub, &size);
  }
  // Counted from the final status, so an injected address, size or boundary status counts too.
  if (status == kStAddr || status == kStSize || status == kStBoundary) Bump("bad_buffers");
  Trace(c, sub, size, status);
  return status;
}

// The order of the tests matters: an id marked unsupported is refused even under null firmware,
// and null firmware answers success without reading or writing the command's memory.
uint16_t PspDevice::Execute(const Cmd &c, uint32_t *sub, uint32_t *size) {
  bool null_fw, unsupported;
  {
    // The lock covers only the reading of the knobs. It must be released before the dispatch,
    // because Platform takes mu_ again in several commands.
    std::lock_guard<std::mutex> g(mu_);
    null_fw = cfg_.settings.null_fw;
    auto it = unsupported_.find(c.id);
    unsupported = it != unsupported_.end() && it->second;
  }
  if (unsupported) return kStUnsupported;
  if (null_fw) return kStOk;
  if (c.id == kCmdKm || c.id == kCmdKmExt || c.id == kCmdKmOffset) return KeyManagement(c, sub, size);
  uint16_t st;
  if (Periphery(c, &st)) return st;
  return Platform(c);
}

uint16_t PspDevice::Platform(const Cmd &c) {
  uint8_t b[0x20] = {};
  switch (c.id) {
    case kCmdInit:
      // The 20 bytes are read only to check that the address is readable; their content is not
      // used.
      if (!Phys(c.pa, b, 20, false)) return kStAddr;
      __atomic_store_n(&platform_state_, 1, __ATOMIC_RELAXED);
      return kStOk;
    case kCmdShutdown:
      __atomic_store_n(&platform_state_, 0, __ATOMIC_RELAXED);
      return kStOk;
    case kCmdStatus: {
      b[0] = 1;  // API major
      b[1] = 0;  // API minor
      b[2] = __atomic_load_n(&platform_state_, __ATOMIC_RELAXED);
      // The build goes into bytes 4-7; bytes 8-11 of the reply stay zero.
      Put<uint32_t>(b, 4, cfg_.settings.fw_build);
      return Phys(c.pa, b, 12, true) ? kStOk : kStAddr;
    }
    case kCmdDownload: {
      if (!Phys(c.pa, b, 12, false)) return kStAddr;
      const uint64_t at = Get<uint64_t>(b, 0);
      const uint32_t len = Get<uint32_t>(b, 8);
      if (len == 0 || len > kMaxImage) return kStSize;
      std::vector<uint8_t> image(len);
      // The image is read whole so that a bad address anywhere in it is reported, but it is only
      // counted, not kept or run.
      if (!Phys(at, image.data(), len, false)) return kStAddr;
      std::lock_guard<std::mutex> g(mu_);
      counters_["download_bytes"] += len;
      ++counters_["downloads"];
      return kStOk;
    }
    case kCmdGetId: {
      if (!Phys(c.pa, b, 12, false)) return kStAddr;
      const uint64_t at = Get<uint64_t>(b, 0);
      const uint32_t len = Get<uint32_t>(b, 8);
      if (len == 0 || len > kMaxBlob) return kStSize;
      // The reply always fills the requested length: a shorter request gets a truncated id, a
      // longer one is padded with zeros.
      std::vector<uint8_t> id(len, 0);
      std::memcpy(id.data(), cfg_.settings.chip_id.data(), std::min<size_t>(len, cfg_.settings.chip_id.size()));
      return Phys(at, id.data(), len, true) ? kStOk : kStAddr;
    }
    case kCmdDecryptIkek: {
      uint8_t in[16], out[16];
      if (!Phys(c.pa, in, 16, false)) return kStAddr;
      bool ok = Sm4EcbDecrypt(cfg_.settings.ikek.data(), in, out);
      // The plaintext overwrites the ciphertext at the same address, and only if decryption
      // succeeded. Either failure is reported as kStAddr, and both local blocks are wiped in every
      // case.
      ok = ok && Phys(c.pa, out, 16, true);
      OPENSSL_cleanse(out, sizeof out);
      OPENSSL_cleanse(in, sizeof in);
      return ok ? kStOk : kStAddr;
    }
    case kCmdCertImport: {
      if (!Phys(c.pa, b, 0x1C, false)) return kStAddr;
      // Two address and length pairs: the first at 0 and 8, the second at 0x10 and 0x18.
      const uint32_t l1 = Get<uint32_t>(b, 8), l2 = Get<uint32_t>(b, 0x18);
      if (l1 == 0 || l1 > kMaxBlob || l2 == 0 || l2 > kMaxBlob) return kStSize;
      // One buffer of the larger length serves both parts, the second read over the first. Their
      // content is not checked; readable parts are enough to set cert_, which SmeState and
      // GetState require.
      std::vector<uint8_t> part(std::max(l1, l2));
      if (!Phys(Get<uint64_t>(b, 0), part.data(), l1, false) || !Phys(Get<uint64_t>(b, 0x10), part.data(), l2, false))
        return kStAddr;
      OPENSSL_cleanse(part.data(), part.size());
      std::lock_guard<std::mutex> g(mu_);
      cert_ = true;
      return kStOk;
    }
    case kCmdSmeState: {
      if (!Phys(c.pa, b, 8, false)) return kStAddr;
      if (Get<uint32_t>(b, 0) != PSP_SME_REQUEST_WORD) return kStSize;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!cert_) return kStNoCert;
      }
      Put<uint32_t>(b, 4, cfg_.settings.sme ? 1 : 2);
      // Only the answer word at offset 4 is written; the request word is left as it was.
      return Phys(c.pa + 4, b + 4, 4, true) ? kStOk : kStAddr;
    }
    case kCmdGetState: {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!cert_) return kStNoCert;
      }
      Put<uint32_t>(b, 0, __atomic_load_n(&platform_state_, __ATOMIC_RELAXED));
      Put<uint32_t>(b, 4, cfg_.settings.fw_build);
      Put<uint32_t>(b, 8, cfg_.settings.sme ? 1 : 2);
      Put<uint32_t>(b, 12, cfg_.settings.offset_mode ? 1 : 0);
      Put<uint32_t>(b, 16, 1);  // certificate present
      // Five words are filled in; bytes 20-27 go out as zeros.
      return Phys(c.pa, b, 28, true) ? kStOk : kStAddr;
    }
    default:
      return kStUnsupported;  // TPM, TPCM, logs and fuses are not modelled here
  }
}

// KeyManagement: the frame's head is bounded, the whole frame read, the
// sub-command run and the frame written back when it changed.
uint16_t PspDevice::KeyManagement(const Cmd &c, uint32_t *sub, uint32_t *size) {
  if (c.id == kCmdKmOffset && !cfg_.settings.offset_mode) return kStUnsupported;
  uint8_t head[kKmHead];
  if (!Phys(c.pa, head, sizeof head, false)) return kStAddr;
  *size = Get<uint32_t>(head, 0);
  *sub = Get<uint32_t>(head, 8);
  const uint32_t length = Get<uint32_t>(head, 4);
  // The size comes from the guest, so it is bounded on both sides before the frame is allocated;
  // the inner length may equal it but not exceed it.
  if (*size < kKmHead || *size > kKmMaxSize || length > *size) return kStSize;
  std::vector<uint8_t> frame(*size);
  if (!Phys(c.pa, frame.data(), frame.size(), false)) return kStAddr;
  uint16_t status;
  bool write_back = false;
  if (*sub == 0) {
    // The firmware test command: the u32 at 12 comes back one higher, so
    // a command run twice shows it.
    if (*size < 16) return kStSize;
    // Unsigned arithmetic, so 7 comes back as 8 and 0xFFFFFFFF as 0.
    Put<uint32_t>(frame.data(), 12, Get<uint32_t>(frame.data(), 12) + 1);
    write_back = true;
    status = kStOk;
  } else if (km_) {
    status = km_->Run(KmRequest{c.id, c.pa, c.vid, &frame, &write_back});
  } else {
    status = kStUnsupportedSub;
  }
  // A failed write back replaces even a successful status, since the caller would not see the
  // result. An unchanged frame is not written at all.
  if (write_back && !Phys(c.pa, frame.data(), frame.size(), true)) status = kStAddr;
  // Frames can carry key values, so the copy is wiped before its memory is freed.
  OPENSSL_cleanse(frame.data(), frame.size());
  return status;
}

}  // namespace qlx::sim::psp
