// km_ukey.cpp - the USB-key commands (0x800-0x806) and the virtual
// key-manager instances (0x900-0x903).
//
// The model's USB-key protocol (its own reading; no token exists here):
// the first certificate import sets the USB-key password (its SHA-256 is
// kept); a login token is SM3(nonce || uid) over the last nonce; the
// agreement key is SM3 over the firmware's agreement private keys, both
// sides' public keys and the two ids (first 16 bytes); cipher data are
// SM4-CTR under that key with the IV given, checked by SM3 of the plain
// data against the data hash.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

// Runs the USB-key exchange and the table of virtual instances; each command reads its fields at
// fixed frame offsets and answers in the same frame. USB-key state sits in the store entry of
// c.vid and lasts between commands: 0x801 sets the password hash that 0x802 to 0x806 rely on,
// 0x800 leaves the nonce that 0x802 uses up, and 0x803, 0x804 and 0x805 must run in that order,
// since each needs key material from the one before. 0x806 drops it all. Instances are held under
// ids that 0x900 hands out and 0x901 frees together with what else is kept under the id.
constexpr uint32_t kMaxInstances = 64;
constexpr size_t kAllRec = 328;

// Hashes the parts as one stream, with no lengths or separators between them. A failed step gives
// an empty vector, not a partial digest, so 0x802 and 0x805 compare the size before the bytes.
std::vector<uint8_t> Sm3(std::initializer_list<std::pair<const uint8_t *, size_t>> parts) {
  std::vector<uint8_t> d(32);
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  unsigned int n = 0;
  bool ok = c && EVP_DigestInit_ex(c, EVP_sm3(), nullptr) == 1;
  for (const auto &[p, len] : parts) ok = ok && EVP_DigestUpdate(c, p, len) == 1;
  ok = ok && EVP_DigestFinal_ex(c, d.data(), &n) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) d.clear();
  return d;
}

// CTR mode XORs a keystream, so the output is as long as the input and needs no padding. key and
// iv must hold 16 bytes each.
bool Sm4Ctr(const uint8_t *key, const uint8_t *iv, const std::vector<uint8_t> &in, std::vector<uint8_t> *out) {
  out->assign(in.size(), 0);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = c && EVP_DecryptInit_ex(c, EVP_sm4_ctr(), nullptr, key, iv) == 1 &&
            EVP_DecryptUpdate(c, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_DecryptFinal_ex(c, out->data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

std::vector<uint8_t> PassHash(const uint8_t *p, uint32_t len) {
  std::vector<uint8_t> h(SHA256_DIGEST_LENGTH);
  SHA256(p, len, h.data());
  return h;
}

}  // namespace

uint16_t KmFirmware::Ukey(Ctx &c, uint32_t sub) {
  static const size_t kFixed[] = {144, 100, 8256, 176, 312, 110, 48};
  // sub indexes the table directly and must lie in 0x800 to 0x806: 0x805 takes kFixed[5], 110
  // bytes. The size check comes before the fields are read, so the constant offsets below stay
  // inside the frame.
  const size_t fixed = kFixed[sub - 0x800];
  if (uint16_t st = c.f.Need(fixed)) return st;
  uint8_t *b = c.f.data();
  UkState &uk = store_.Vid(c.vid).uk;
  switch (sub) {
    case 0x800: {
      const uint32_t len = c.f.Get<uint32_t>(12);
      if (len == 0 || len > 128) return kErrSize;
      uk.nonce.resize(len);
      if (RAND_bytes(uk.nonce.data(), static_cast<int>(len)) != 1) return kErrSize;
      c.f.PutBytes(16, uk.nonce.data(), len);
      // Overlong makes the answer claim 144 bytes, past the limit of 128, though len bytes were
      // written.
      c.f.Put<uint32_t>(12, Overlong(0x800) ? 128 + 16 : len);
      return kOk;
    }
    case 0x801: {
      const uint32_t nlen = c.f.Get<uint32_t>(48), clen = c.f.Get<uint32_t>(88);
      if (nlen == 0 || nlen > 32 || clen == 0 || clen > 8192) return kErrSize;
      // The first import has no hash to check against and needs no password; later ones need the
      // current password.
      if (!uk.pass_hash.empty())
        if (uint16_t st = CheckPass(c.vid, b + 12, b + 16)) return st;
      std::vector<uint8_t> cert;
      if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(92), clen, fixed, &cert)) return st;
      // State changes only after the read succeeded, so a refused import keeps the old certificate
      // and password.
      uk.cert = std::move(cert);
      uk.pass_hash = PassHash(b + 52, nlen);
      c.changed = true;
      return kOk;
    }
    case 0x802: {
      const uint32_t uid_len = c.f.Get<uint32_t>(12), tlen = c.f.Get<uint32_t>(8244);
      if (uid_len == 0 || uid_len > 64 || tlen == 0 || tlen > 1024) return kErrSize;
      if (uint16_t st = CheckPass(c.vid, b + 8208, b + 8212)) return st;
      if (uk.nonce.empty()) return kSeedNotExist;
      std::vector<uint8_t> token;
      if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(8248), tlen, fixed, &token)) return st;
      // tlen may go up to 1024, but only a 32-byte token can match. If hashing failed, want is
      // empty and matches nothing, as tlen is at least 1.
      const std::vector<uint8_t> want = Sm3({{uk.nonce.data(), uk.nonce.size()}, {b + 16, uid_len}});
      // Cleared before the comparison, so a wrong token also uses the nonce up and 0x800 must run
      // again. A failed password check or token read leaves it in place.
      uk.nonce.clear();  // a nonce serves one login
      c.changed = true;
      return token.size() == want.size() && CRYPTO_memcmp(token.data(), want.data(), want.size()) == 0
                 ? kOk
                 : kUkTokenVerify;
    }
    case 0x803: {
      if (uint16_t st = CheckPass(c.vid, b + 12, b + 16)) return st;
      std::vector<uint8_t> k1 = NewMaterial(0x89), k2 = NewMaterial(0x89);
      std::vector<uint8_t> p1 = Sm2Public(k1), p2 = Sm2Public(k2);
      // Checked before the stored pair is touched, so a failure here keeps the earlier agreement
      // keys.
      if (p1.size() != 64 || p2.size() != 64) return kErrType;
      OPENSSL_cleanse(uk.agree_priv.data(), uk.agree_priv.size());
      // k1 comes first, then k2. 0x804 hashes them as one run, so another order would give another
      // agreed key.
      uk.agree_priv = k1;
      uk.agree_priv.insert(uk.agree_priv.end(), k2.begin(), k2.end());
      OPENSSL_cleanse(k1.data(), k1.size());
      OPENSSL_cleanse(k2.data(), k2.size());
      c.f.PutBytes(48, p1.data(), 64);
      c.f.PutBytes(112, p2.data(), 64);
      c.changed = true;
      return kOk;
    }
    case 0x804: {
      const uint32_t rq = c.f.Get<uint32_t>(176), rs = c.f.Get<uint32_t>(244);
      // The ids start at 180 and 248, so with 64 bytes each they end at 243 and 311, inside the
      // fixed 312 bytes.
      if (rq == 0 || rq > 64 || rs == 0 || rs > 64) return kErrSize;
      if (uint16_t st = CheckPass(c.vid, b + 12, b + 16)) return st;
      if (uk.agree_priv.empty()) return kUkRb;
      std::vector<uint8_t> k = Sm3({{uk.agree_priv.data(), uk.agree_priv.size()}, {b + 48, 128}, {b + 180, rq},
                                    {b + 248, rs}});
      k.resize(16);
      uk.shared = std::move(k);
      c.changed = true;
      return kOk;
    }
    case 0x805: {
      const uint8_t target = b[12];
      // The fields are packed without alignment: the IV fills 26 to 41 and the data hash 42 to 73,
      // right before the password fields.
      const uint32_t len = c.f.Get<uint32_t>(14);
      if (target > 1) return kInvalidFlag;
      if (len == 0 || len > 255) return kErrSize;
      if (uint16_t st = CheckPass(c.vid, b + 74, b + 78)) return st;
      if (uk.shared.size() != 16) return kUkRb;
      std::vector<uint8_t> ct, plain;
      if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(18), len, fixed, &ct)) return st;
      if (!Sm4Ctr(uk.shared.data(), b + 26, ct, &plain)) return kIntegrity;
      const std::vector<uint8_t> h = Sm3({{plain.data(), plain.size()}});
      // CTR decryption succeeds under a wrong key or IV as well, so this hash is what detects one.
      if (h.size() != 32 || CRYPTO_memcmp(h.data(), b + 42, 32) != 0) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return kIntegrity;
      }
      if (target == 0) {
        OPENSSL_cleanse(uk.data.data(), uk.data.size());
        uk.data = std::move(plain);
        c.changed = true;
      } else {
        OPENSSL_cleanse(plain.data(), plain.size());  // handed to the TCM, which is not modelled
      }
      return kOk;
    }
    default: {  // 0x806
      if (uint16_t st = CheckPass(c.vid, b + 12, b + 16)) return st;
      for (auto *v : {&uk.nonce, &uk.agree_priv, &uk.shared, &uk.data}) OPENSSL_cleanse(v->data(), v->size());
      // This also drops the certificate and the password hash, so the next 0x801 counts as a first
      // import. The wipe above has to come first, because the assignment does not clear the old
      // buffers.
      uk = UkState{};
      c.changed = true;
      return kOk;
    }
  }
}

uint16_t KmFirmware::Vzor(Ctx &c, uint32_t sub) {
  auto &inst = store_.instances();
  switch (sub) {
    case 0x900: {
      if (uint16_t st = c.f.Need(277)) return st;
      const uint8_t m = c.f.data()[12];
      // The low seven bits are the mode and the top bit says that a label follows: 0x81 is mode 1
      // with a label, 0x02 is refused.
      if ((m & 0x7F) > 1) return kVzorMode;
      if (c.f.Get<uint16_t>(15) > 64) return kErrSize;
      Instance in;
      in.mode = m & 0x7F;
      in.config.assign(c.f.data() + 15, c.f.data() + 15 + 194);
      if (m & 0x80) {
        const uint32_t ll = c.f.Get<uint32_t>(209);
        if (ll > 64) return kErrSize;
        const char *t = reinterpret_cast<const char *>(c.f.data() + 213);
        // The label ends at the first zero byte or after 63 bytes; ll is range-checked but does
        // not set the length. The limit keeps the label between offsets 4 and 68 of a 0x903
        // record.
        in.label.assign(t, strnlen(t, 63));
      }
      uint16_t vid = 1;
      while (vid <= kMaxInstances && inst.count(vid)) ++vid;
      if (vid > kMaxInstances) return kBeyondMax;
      inst[vid] = std::move(in);
      c.f.Put<uint16_t>(13, vid);
      c.changed = true;
      return kOk;
    }
    case 0x901: {
      if (uint16_t st = c.f.Need(14)) return st;
      const uint16_t vid = c.f.Get<uint16_t>(12);
      if (vid == 0 || inst.erase(vid) == 0) return kInvalidVid;
      // 0x900 reuses ids, so state left under this one would pass to the next instance that gets
      // it.
      store_.EraseVid(vid);
      bad_codes_.erase(vid);
      c.changed = true;
      return kOk;
    }
    case 0x902: {
      if (uint16_t st = c.f.Need(336)) return st;
      const uint16_t vid = c.f.Get<uint16_t>(12);
      // Id 0 is accepted here without a table entry, unlike in 0x901.
      if (vid != 0 && inst.count(vid) == 0) return kInvalidVid;
      return KeyUsage(c, 14, vid);
    }
    default: {  // 0x903: u64 own address at 12 (not followed), usage area from 20
      if (uint16_t st = c.f.Need(28)) return st;
      // The size check above keeps the subtraction from wrapping. A 684-byte frame has room for
      // 656 / 328 = 2 records; further instances are left out, and n counts only those written.
      const size_t room = (c.f.size() - 28) / kAllRec;
      uint16_t n = 0;
      for (const auto &[vid, in] : inst) {
        if (n >= room || n >= kMaxInstances) break;
        const size_t at = 28 + kAllRec * n;
        std::vector<uint8_t> r(kAllRec, 0);
        psp::Put<uint16_t>(r.data(), 0, vid);
        r[2] = in.mode;
        r[3] = static_cast<uint8_t>(in.label.size());
        std::memcpy(r.data() + 4, in.label.data(), in.label.size());
        c.f.PutBytes(at, r.data(), r.size());
        // The instance's usage summary behind the label (its used head fits).
        uint8_t usage[322];
        UsageBytes(vid, usage);
        // The first 260 of the 322 usage bytes fill the record from 68 to its end at 328.
        c.f.PutBytes(at + 68, usage, kAllRec - 68);
        ++n;
      }
      c.f.Put<uint16_t>(20, 0);
      c.f.Put<uint16_t>(22, Overlong(0x903) ? static_cast<uint16_t>(kMaxInstances + 1) : n);
      return kOk;
    }
  }
}

}  // namespace qlx::sim::psp::km
