// labels: sim
// A refused step in the middle of a multi-part stream changes nothing the
// caller can see afterwards: over the families (symmetric, MAC, hash,
// HMAC, GCM) and the kinds of refusal (the firmware refuses the step, no
// session, no data, longer than the stream allows, the key destroyed),
// the stream then either continues to OpenSSL's (libgcrypt's for SM4-GCM)
// result with every later step SDR_OK, or refuses every later step;
// never a later SDR_OK with a wrong result.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <functional>

#include "tests/sim/sdf_gcm_support.h"
#include "tests/sim/sdf_keyed_crypt_support.h"

namespace {

using namespace qlx::test::sdf;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLen = 8192;  // the whole message
constexpr uint32_t kFirst = 10;  // the first step's bytes
constexpr uint32_t kMid = 4106;  // the refused step covers [kFirst, kMid)

const Bytes kKey = sym::Pattern(16, 41), kIv = sym::Pattern(16, 42), kGcmIv = sym::Pattern(12, 43);

// One family: its stream calls and its oracle over the whole message.
struct Family {
  const char *name;
  bool keyed;
  const char *fw_sub;  // the firmware sub-command of its steps, or null
  bool has_total;      // the stream declares its length at Init
  std::function<int(void *s, void *h)> init;
  std::function<int(void *s, const uint8_t *p, uint32_t n, Bytes *out)> update;
  std::function<int(void *s, Bytes *out)> final;
  std::function<Bytes(const Bytes &msg)> oracle;
};

// Room for a step's output of |n| bytes: memory that is only committed
// where it is written (a refused step of 4 GiB writes nothing).
class Room {
 public:
  explicit Room(size_t n) : n_(n) {
    void *p = mmap(nullptr, n_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    p_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
  }
  ~Room() {
    if (p_ != nullptr) munmap(p_, n_);
  }
  Room(const Room &) = delete;
  Room &operator=(const Room &) = delete;
  uint8_t *data() const { return p_; }

 private:
  size_t n_;
  uint8_t *p_;
};

Bytes Sm3(const Bytes &m) {
  Bytes d(32);
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sm3(), nullptr);
  return d;
}

std::vector<Family> Families() {
  std::vector<Family> f;
  f.push_back({"symmetric", true, "0x1110", false,
               [](void *s, void *h) { return SDF_EncryptInit(s, h, SGD_SM4_CTR, const_cast<uint8_t *>(kIv.data()), 16); },
               [](void *s, const uint8_t *p, uint32_t n, Bytes *out) {
                 Room o(size_t{n} + 32);
                 uint32_t k = 0;
                 const int rc = SDF_EncryptUpdate(s, const_cast<uint8_t *>(p), n, o.data(), &k);
                 if (rc == SDR_OK) out->insert(out->end(), o.data(), o.data() + k);
                 return rc;
               },
               [](void *s, Bytes *out) {
                 Bytes o(32);
                 uint32_t k = 0;
                 const int rc = SDF_EncryptFinal(s, o.data(), &k);
                 if (rc == SDR_OK) out->insert(out->end(), o.begin(), o.begin() + k);
                 return rc;
               },
               [](const Bytes &m) { return sym::Ossl(SGD_SM4, kKey, 0x20, kIv, m, true); }});
  f.push_back({"MAC", true, "0x1110", false,
               [](void *s, void *h) {
                 return SDF_CalculateMACInit(s, h, SGD_SM4_MAC, const_cast<uint8_t *>(kIv.data()), 16);
               },
               [](void *s, const uint8_t *p, uint32_t n, Bytes *) {
                 return SDF_CalculateMACUpdate(s, const_cast<uint8_t *>(p), n);
               },
               [](void *s, Bytes *out) {
                 Bytes o(16);
                 uint32_t k = 0;
                 const int rc = SDF_CalculateMACFinal(s, o.data(), &k);
                 if (rc == SDR_OK) out->insert(out->end(), o.begin(), o.begin() + k);
                 return rc;
               },
               [](const Bytes &m) {
                 const Bytes c = sym::Ossl(SGD_SM4, kKey, 0x02, kIv, m, true);
                 return Bytes(c.end() - 16, c.end());
               }});
  f.push_back({"hash", false, nullptr, false,
               [](void *s, void *) { return SDF_HashInit(s, SGD_SM3, nullptr, nullptr, 0); },
               [](void *s, const uint8_t *p, uint32_t n, Bytes *) {
                 return SDF_HashUpdate(s, const_cast<uint8_t *>(p), n);
               },
               [](void *s, Bytes *out) {
                 Bytes o(32);
                 uint32_t k = 0;
                 const int rc = SDF_HashFinal(s, o.data(), &k);
                 if (rc == SDR_OK) out->insert(out->end(), o.begin(), o.begin() + k);
                 return rc;
               },
               Sm3});
  f.push_back({"HMAC", true, "0x111F", false, [](void *s, void *h) { return SDF_HMACInit(s, h, 8); },
               [](void *s, const uint8_t *p, uint32_t n, Bytes *) {
                 return SDF_HMACUpdate(s, const_cast<uint8_t *>(p), n);
               },
               [](void *s, Bytes *out) {
                 Bytes o(32);
                 uint32_t k = 0;
                 const int rc = SDF_HMACFinal(s, o.data(), &k);
                 if (rc == SDR_OK) out->insert(out->end(), o.begin(), o.begin() + k);
                 return rc;
               },
               [](const Bytes &m) { return keyed::OsslHmac(false, kKey, m); }});
  f.push_back({"GCM", true, "0x111c", true,
               [](void *s, void *h) {
                 return SDF_AuthEncInit(s, h, SGD_SM4_GCM, const_cast<uint8_t *>(kGcmIv.data()), 12, nullptr, 0, kLen);
               },
               [](void *s, const uint8_t *p, uint32_t n, Bytes *out) {
                 Room o(size_t{n} + 32);
                 uint32_t k = 0;
                 const int rc = SDF_AuthEncUpdate(s, const_cast<uint8_t *>(p), n, o.data(), &k);
                 if (rc == SDR_OK) out->insert(out->end(), o.data(), o.data() + k);
                 return rc;
               },
               [](void *s, Bytes *out) {
                 Bytes o(32), tag(16);
                 uint32_t k = 0, tl = 0;
                 const int rc = SDF_AuthEncFinal(s, o.data(), &k, tag.data(), &tl);
                 if (rc == SDR_OK) {
                   out->insert(out->end(), o.begin(), o.begin() + k);
                   out->insert(out->end(), tag.begin(), tag.end());
                 }
                 return rc;
               },
               [](const Bytes &m) {
                 Bytes tag;
                 Bytes c = gcm::RefSm4(kKey, kGcmIv, {}, m, &tag);
                 c.insert(c.end(), tag.begin(), tag.end());
                 return c;
               }});
  return f;
}

// The kinds of refusal. |refuse| runs the refused step over [kFirst,
// kMid) and returns its result (it must not be SDR_OK).
struct Kind {
  const char *name;
  bool needs_fw, needs_key, needs_total;
  std::function<int(const Family &f, sym::SymMachine &m, void *s, void *h, const Bytes &msg, Bytes *out)> refuse;
};

std::vector<Kind> Kinds() {
  return {
      {"firmware refuses", true, false, false,
       [](const Family &f, sym::SymMachine &m, void *s, void *, const Bytes &msg, Bytes *out) {
         m.Ctl(std::string("psp km status ") + f.fw_sub + " 1 37");
         return f.update(s, msg.data() + kFirst, kMid - kFirst, out);
       }},
      {"no session", false, false, false,
       [](const Family &f, sym::SymMachine &, void *, void *, const Bytes &msg, Bytes *out) {
         return f.update(nullptr, msg.data() + kFirst, kMid - kFirst, out);
       }},
      {"no data", false, false, false,
       [](const Family &f, sym::SymMachine &, void *s, void *, const Bytes &, Bytes *out) {
         return f.update(s, nullptr, kMid - kFirst, out);
       }},
      // Longer than the stream allows: beyond the declared total (GCM), or
      // with the held-back bytes beyond what one step's output length can
      // say (symmetric); the data lies in reserved memory never touched.
      {"too long", false, false, true,
       [](const Family &f, sym::SymMachine &, void *s, void *, const Bytes &, Bytes *out) {
         const size_t big = size_t{UINT32_MAX} + 1;
         void *p = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
         if (p == MAP_FAILED) return 0;
         const uint32_t n = f.has_total ? kLen : UINT32_MAX - 8;
         const int rc = f.update(s, static_cast<const uint8_t *>(p), n, out);
         munmap(p, big);
         return rc;
       }},
      {"key destroyed", false, true, false,
       [](const Family &f, sym::SymMachine &, void *s, void *h, const Bytes &msg, Bytes *out) {
         SDF_DestroyKey(s, h);
         return f.update(s, msg.data() + kFirst, kMid - kFirst, out);
       }},
  };
}

TEST(SdfRefusedStep, LaterStepsContinueRightOrRefuse) {
  sym::SymMachine m(sym::SymConfig(false));
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              const Bytes msg = sym::Pattern(kLen, 44);
              std::string e;
              for (const Family &f : Families()) {
                for (const Kind &k : Kinds()) {
                  if ((k.needs_fw && f.fw_sub == nullptr) || (k.needs_key && !f.keyed)) continue;
                  if (std::string(k.name) == "too long" && std::string(f.name) != "symmetric" && !f.has_total) continue;
                  const std::string at = std::string(f.name) + " / " + k.name + ": ";
                  void *h = nullptr;
                  Bytes key = kKey;
                  if (f.keyed && SDF_ImportKey(s, key.data(), 16, &h) != SDR_OK) return at + "import";
                  Bytes out;
                  if (f.init(s, h) != SDR_OK || f.update(s, msg.data(), kFirst, &out) != SDR_OK) {
                    e += at + "start\n";
                    continue;
                  }
                  const int refused = k.refuse(f, m, s, h, msg, &out);
                  if (refused == SDR_OK) e += at + "the step was not refused\n";
                  // The rest: [kFirst, kMid), [kMid, kLen), Final.
                  std::vector<int> later = {f.update(s, msg.data() + kFirst, kMid - kFirst, &out),
                                            f.update(s, msg.data() + kMid, kLen - kMid, &out), f.final(s, &out)};
                  size_t ok = 0;
                  for (int rc : later) ok += rc == SDR_OK;
                  if (ok == later.size()) {
                    if (out != f.oracle(msg)) e += at + "SDR_OK with a wrong result\n";
                  } else if (ok != 0) {
                    e += at + "some later steps SDR_OK, others not:";
                    for (int rc : later) e += " " + std::to_string(rc);
                    e += "\n";
                  }
                  if (!k.needs_key && h != nullptr) SDF_DestroyKey(s, h);
                }
              }
              return e;
            }),
            "");
}

}  // namespace
