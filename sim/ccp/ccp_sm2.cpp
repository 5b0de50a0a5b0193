// ccp_sm2.cpp - the SM2/ECC engine: descriptor forms, operands, k list
// (see ccp_sm2.h).
#include "sim/ccp/ccp_sm2.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "sim/ccp/ccp_hw.h"
#include "sim/ccp/ccp_sm2_math.h"

namespace qlx::sim::ccp {
namespace {

// Runs one elliptic-curve operation per descriptor: verify, point multiply, key generation or
// sign. Run decodes one of two descriptor forms, chosen by device registers, and gathers the
// operands into a common 160-byte image, so the arithmetic does not depend on the form. Draw
// supplies the scalar k for signing and random key generation, from a list that Control fills or
// else at random; a mutex guards that list. A result goes 32 bytes into the destination, followed
// by a status word at its start.
enum Mode : uint32_t { kVerify = 0, kLp = 1, kKg = 2, kSign = 3 };

// Source bytes the legacy form needs per mode (the whole command area).
constexpr uint32_t kLegacyLen[4] = {160, 96, 32, 64};
// Source bytes the key-information form reads per mode.
constexpr uint32_t kKeyInfoSrc[4] = {96, 32, 32, 32};
// Key bytes, and where they go in the command-area image.
constexpr uint32_t kKeyLen[4] = {64, 64, 0, 32};
// For verify, 96 source bytes fill image bytes 0-95 and the 64 key bytes land at 96, which gives
// the legacy 160-byte layout.
constexpr uint32_t kKeyAt[4] = {96, 32, 0, 32};

bool HexScalar(const std::string &s, std::array<uint8_t, 32> *out) {
  if (s.empty() || s.size() > 64) return false;
  out->fill(0);
  // Short input is padded with zeros on the left: "abc" starts at nibble 61, so the last two bytes
  // become 0x0a and 0xbc.
  size_t pos = 64 - s.size();  // nibble position of the first digit
  for (char ch : s) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else return false;
    (*out)[pos / 2] |= static_cast<uint8_t>(pos % 2 == 0 ? v << 4 : v);
    ++pos;
  }
  return true;
}

void Le32(uint32_t v, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool Sm2EccEngine::KeyInfo() const {
  const uint32_t ver = __atomic_load_n(reinterpret_cast<const uint32_t *>(regs_ + kRegVersion),
                                       __ATOMIC_ACQUIRE);
  const uint32_t f2 = __atomic_load_n(reinterpret_cast<const uint32_t *>(regs_ + kRegFeature2),
                                      __ATOMIC_ACQUIRE);
  // Either feature bits 21-22 equal to 2 or version bit 10 selects the key-information form.
  return ((f2 >> 21) & 3u) == 2u || ((ver >> 10) & 1u) != 0;
}

// Listed values are consumed in order and used as given, without a check against the curve order.
// The lock covers only the list, so random generation runs outside it.
void Sm2EccEngine::Draw(int curve, uint8_t k[32]) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!klist_.empty()) {
      std::memcpy(k, klist_.front().data(), 32);
      klist_.pop_front();
      return;
    }
  }
  uint8_t nb[32];
  EccOrder(curve, nb);
  BIGNUM *n = BN_bin2bn(nb, 32, nullptr), *v = BN_new();
  // The range is 0 to n-1, so zero is a possible draw, and the result is padded to 32 big-endian
  // bytes.
  if (n == nullptr || v == nullptr || BN_priv_rand_range(v, n) != 1 || BN_bn2binpad(v, k, 32) != 32)
    std::memset(k, 0, 32);  // reads as K_INVALID
  BN_clear_free(v);
  BN_free(n);
}

EngineStatus Sm2EccEngine::Run(EngineCall &call) {
  const Descriptor &d = call.desc;
  const bool ki = KeyInfo();
  uint32_t mode, curve;
  const bool random = (d.function & 1u) != 0;
  if (ki) {
    // Only bit 0 and bits 11-14 may be set. Function 0x5801, for example, gives mode 3 (sign),
    // curve 1 and the random bit.
    if ((d.function & ~0x7801u) != 0) return EngineStatus::Error(kErrIllegalFunction);
    mode = (d.function >> 11) & 7u;
    curve = (d.function >> 14) & 1u;
  } else {
    if ((d.function & ~0x7001u) != 0) return EngineStatus::Error(kErrIllegalFunction);
    mode = (d.function >> 12) & 7u;
    curve = 0;
  }
  // The three-bit mode field can hold up to 7, so this check must precede the lookups in the
  // four-entry tables.
  if (mode > kSign) return EngineStatus::Error(kErrIllegalFunction);
  // The command-area image: scalar/digest at 0, point/key/signature at 32,
  // public key at 96.
  uint8_t in[160] = {};
  // Random key generation takes no source operand, yet the length checks below still apply to it.
  const bool read_src = !(mode == kKg && random);
  if (ki) {
    if (d.length < kKeyInfoSrc[mode]) return EngineStatus::Error(kErrLength);
    if (read_src) {
      EngineStatus s = call.Read(d.src, d.src_mem, in, kKeyInfoSrc[mode], kAccSrc);
      if (!s.ok()) return s;
    }
    if (kKeyLen[mode] != 0) {
      // Keys are read from memory space 0 only, so another key space is rejected rather than
      // ignored.
      if (d.key_mem != 0) return EngineStatus::Error(kErrReservedBits);
      EngineStatus s = call.Read(d.key, 0, in + kKeyAt[mode], kKeyLen[mode], kAccKey);
      if (!s.ok()) return s;
    }
  } else {
    if (d.length < kLegacyLen[mode]) return EngineStatus::Error(kErrLength);
    if (read_src) {
      EngineStatus s = call.Read(d.src, d.src_mem, in, kLegacyLen[mode], kAccSrc);
      if (!s.ok()) return s;
    }
  }
  uint8_t out[96] = {};  // result at + 32 (64 bytes), drawn k at + 96
  size_t out_len = 0;
  uint8_t k[32];
  uint32_t status;
  switch (mode) {
    case kVerify:
      status = EccVerify(static_cast<int>(curve), in, in + 32, in + 96);
      break;
    case kLp:
      status = EccLp(static_cast<int>(curve), in, in + 32, out);
      out_len = 64;
      break;
    case kKg:
      if (random) Draw(static_cast<int>(curve), k);
      else std::memcpy(k, in, 32);
      status = EccKg(static_cast<int>(curve), k, out);
      out_len = 64;
      // The caller needs the drawn scalar as its private key, so it follows the 64-byte point,
      // making 96 bytes in total.
      if (random) {
        std::memcpy(out + 64, k, 32);
        out_len = 96;
      }
      break;
    default:
      Draw(static_cast<int>(curve), k);
      status = EccSign(static_cast<int>(curve), in, in + 32, k, out);
      out_len = 64;
      break;
  }
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(in, sizeof in);
  // When the arithmetic reports a nonzero status, no result is written, only the status word.
  if (status == 0 && out_len != 0) {
    EngineStatus s = call.Write(d.dst + 32, d.dst_mem, out, out_len, kAccDst);
    OPENSSL_cleanse(out, sizeof out);
    if (!s.ok()) return s;
  }
  uint8_t st[4];
  Le32(status, st);
  // Written last, so the status word never precedes its result. An arithmetic failure is reported
  // here while the descriptor itself still succeeds; the returned EngineStatus covers only this
  // write.
  return call.Write(d.dst, d.dst_mem, st, 4, kAccDst);
}

int Sm2EccEngine::Control(const std::vector<std::string> &a, std::string *reply) {
  if (a.size() < 2 || a[0] != "k") return -EINVAL;
  if (a[1] == "clear" && a.size() == 2) {
    std::lock_guard<std::mutex> g(mu_);
    klist_.clear();
    *reply = "ok\n";
    return 0;
  }
  if (a[1] == "count" && a.size() == 2) {
    std::lock_guard<std::mutex> g(mu_);
    *reply = std::to_string(klist_.size()) + "\n";
    return 0;
  }
  // All scalars are parsed before the list is touched, so one malformed argument leaves it
  // unchanged. Valid ones are appended behind those still waiting.
  std::vector<std::array<uint8_t, 32>> ks;
  for (size_t i = 1; i < a.size(); ++i) {
    std::array<uint8_t, 32> k;
    if (!HexScalar(a[i], &k)) return -EINVAL;
    ks.push_back(k);
  }
  std::lock_guard<std::mutex> g(mu_);
  klist_.insert(klist_.end(), ks.begin(), ks.end());
  *reply = "ok\n";
  return 0;
}

}  // namespace qlx::sim::ccp
