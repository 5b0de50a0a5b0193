// km_store.cpp - the key store: serialisation, sealing, files, key material.
#include "sim/psp/km/km_store.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "sim/psp/km/km_frame.h"

namespace qlx::sim::psp::km {
namespace {

// Flattens the key store's maps into one byte stream, seals it under the root key and writes it
// out; loading runs the same steps backwards. The order in which Save and the Put functions write
// fields is the file format, so Open and the Get functions must read in exactly that order. Open
// has to run before Save, Image or Restore, because it sets the directory and the root key they
// work with. Changes to the maps stay in memory until Save is called.
constexpr char kMagic[4] = {'Q', 'K', 'M', '1'};
// A sealed blob is magic, kind, IV, tag, ciphertext, so its header takes 4 + 1 + 12 + 16 = 33
// bytes. Changing either length makes existing files and images unreadable.
constexpr size_t kIv = 12, kTag = 16;

// Ser/Des: length-prefixed little-endian fields.
struct Ser {
  std::vector<uint8_t> v;
  void U32(uint32_t x) {
    // Low byte first whatever the host's byte order: 0x0A000000 is stored as 00 00 00 0A.
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  void Bytes(const uint8_t *p, size_t n) {
    U32(static_cast<uint32_t>(n));
    v.insert(v.end(), p, p + n);
  }
  void Bytes(const std::vector<uint8_t> &b) { Bytes(b.data(), b.size()); }
};
struct Des {
  // A reference, not a copy: the buffer must outlive the reader and keep its contents until the
  // last read.
  const std::vector<uint8_t> &v;
  size_t at = 0;
  // Sticky: once false, later reads return 0 or empty and consume nothing, so a caller can read a
  // whole run of fields and test it once at the end.
  bool ok = true;
  // Count: a count of at most |max| items (else the input is damaged).
  uint32_t Count(uint32_t max) {
    const uint32_t n = U32();
    if (n > max) ok = false;
    // Returning 0 for a bad count makes the caller's loop run zero times.
    return ok ? n : 0;
  }
  uint32_t U32() {
    // |at| never passes the end, so the subtraction cannot wrap. The comma expression marks the
    // input damaged and returns 0.
    if (!ok || v.size() - at < 4) return ok = false, 0;
    uint32_t x = 0;
    for (int i = 0; i < 4; ++i) x |= static_cast<uint32_t>(v[at + i]) << (8 * i);
    at += 4;
    return x;
  }
  std::vector<uint8_t> Bytes() {
    const uint32_t n = U32();
    // Compares with what is left rather than testing at + n, which keeps a huge length from
    // overflowing. A length of 0 is valid and gives an empty vector.
    if (!ok || v.size() - at < n) return ok = false, std::vector<uint8_t>{};
    std::vector<uint8_t> b(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
    at += n;
    return b;
  }
  // The field carries a length prefix even though its size is known, and that length must match
  // exactly. On a mismatch the target keeps its former contents.
  void Fixed(uint8_t *p, size_t n) {
    std::vector<uint8_t> b = Bytes();
    if (ok && b.size() != n) ok = false;
    if (ok) std::memcpy(p, b.data(), n);
  }
};

void PutVid(Ser *s, const VidState &st) {
  s->U32(static_cast<uint32_t>(st.keys.size()));
  for (const auto &[id, k] : st.keys) {
    s->U32(id);
    s->Bytes(k.material);
    s->Bytes(k.auth.data(), k.auth.size());
  }
  s->U32(st.sysauth_set);
  s->Bytes(st.sysauth.data(), st.sysauth.size());
  s->U32(static_cast<uint32_t>(st.config.size()));
  for (const auto &[item, d] : st.config) {
    s->U32(item);
    s->Bytes(d);
  }
  s->Bytes(st.tp_cert);
  // GetVid holds the same list in the same order. In the store file more data follows directly, so
  // a field added here shifts everything after it in existing files.
  for (const auto *b : {&st.uk.pass_hash, &st.uk.cert, &st.uk.nonce, &st.uk.agree_priv, &st.uk.shared, &st.uk.data})
    s->Bytes(*b);
}

// Fills |st| as it reads, so after false it may hold part of the input and must be discarded.
// Restore therefore passes a local object.
bool GetVid(Des *d, VidState *st) {
  for (uint32_t n = d->Count(1u << 20); d->ok && n > 0; --n) {
    const uint32_t id = d->U32();
    Key k;
    k.material = d->Bytes();
    d->Fixed(k.auth.data(), k.auth.size());
    st->keys[id] = std::move(k);
  }
  st->sysauth_set = d->U32() != 0;
  d->Fixed(st->sysauth.data(), st->sysauth.size());
  // Items are keyed by one byte, so there can be no more than 256 distinct ones.
  for (uint32_t n = d->Count(256); d->ok && n > 0; --n) {
    const uint32_t item = d->U32();
    st->config[static_cast<uint8_t>(item)] = d->Bytes();
  }
  st->tp_cert = d->Bytes();
  for (auto *b : {&st->uk.pass_hash, &st->uk.cert, &st->uk.nonce, &st->uk.agree_priv, &st->uk.shared, &st->uk.data})
    *b = d->Bytes();
  return d->ok;
}

void PutInstances(Ser *s, const std::map<uint16_t, Instance> &m) {
  s->U32(static_cast<uint32_t>(m.size()));
  for (const auto &[vid, in] : m) {
    s->U32(vid);
    s->U32(in.mode);
    s->Bytes(reinterpret_cast<const uint8_t *>(in.label.data()), in.label.size());
    s->Bytes(in.config);
  }
}

bool GetInstances(Des *d, std::map<uint16_t, Instance> *m) {
  // 0x10000 is the number of distinct 16-bit VIDs. A VID that occurs twice keeps the later entry.
  for (uint32_t n = d->Count(0x10000); d->ok && n > 0; --n) {
    const uint16_t vid = static_cast<uint16_t>(d->U32());
    Instance in;
    in.mode = static_cast<uint8_t>(d->U32());
    std::vector<uint8_t> l = d->Bytes();
    in.label.assign(l.begin(), l.end());
    in.config = d->Bytes();
    (*m)[vid] = std::move(in);
  }
  return d->ok;
}

// WriteFile: |data| to |path| through a temporary and a rename, 0600.
bool WriteFile(const std::string &path, const std::vector<uint8_t> &data) {
  // The temporary sits beside the target so that the rename stays within one file system and swaps
  // the file in one step.
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open counts only when the file is created; a leftover temporary would keep
  // its old permissions without this.
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t at = 0; ok && at < data.size();) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t w = write(fd, data.data() + at, data.size() - at);
    if (w <= 0) ok = false;
    else at += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close stands on the left so that it runs even after an earlier failure; swapping the operands
  // would leak the descriptor.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool ReadFile(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  uint8_t buf[4096];
  size_t n;
  // An empty file gives true with an empty vector; false means the file could not be opened.
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

std::vector<uint8_t> Sm2Priv() {
  std::vector<uint8_t> out(32);
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *k = BN_new();
  // Draws from 0 up to the group order, exclusive, and rejects 0, which is no valid private key.
  // The padded conversion keeps the length at 32 bytes: a scalar of 1 becomes 31 zero bytes and
  // 01.
  bool ok = g && k && BN_rand_range(k, EC_GROUP_get0_order(g)) == 1 && !BN_is_zero(k) &&
            BN_bn2binpad(k, out.data(), 32) == 32;
  BN_clear_free(k);
  EC_GROUP_free(g);
  if (!ok) out.clear();
  return out;
}

std::vector<uint8_t> RsaPriv(size_t bits) {
  // The variadic call reads the RSA size as a size_t, so |bits| must keep that type.
  EVP_PKEY *p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
  std::vector<uint8_t> out;
  if (p == nullptr) return out;
  // The first call only measures the DER encoding. The second writes it and advances the pointer
  // it is given, hence the separate |q|.
  int n = i2d_PrivateKey(p, nullptr);
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    uint8_t *q = out.data();
    if (i2d_PrivateKey(p, &q) != n) out.clear();
  }
  EVP_PKEY_free(p);
  return out;
}

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> v(n);
  if (RAND_bytes(v.data(), static_cast<int>(n)) != 1) v.clear();
  return v;
}

}  // namespace

// Empty means either an unknown type or failed generation; callers cannot tell the two apart. SM2
// keys are 32-byte scalars, while RSA keys are DER, so their length is not bits / 8.
std::vector<uint8_t> NewMaterial(uint8_t type) {
  switch (type) {
    // CipherFor accepts only the exact length for SM4 and AES types. For 0x86 it computes 16 + 8 *
    // (0x86 - 0x84) = 32, which the sizes here must match.
    case 0x02: case 0x82: case 0x84: return Random(16);
    case 0x85: return Random(24);
    case 0x86: case 0x9F: return Random(32);
    // 16 bytes select two-key Triple DES in CipherFor, which would also take 24.
    case 0x87: return Random(16);
    case 0x1E: return Random(32);  // an Aigis key seed; the model signs nothing with it
    case 0x0A: case 0x0B: case 0x89: return Sm2Priv();
    case 0x8F: return RsaPriv(1024);
    case 0x1A: case 0x1B: case 0x90: return RsaPriv(2048);
    case 0x91: return RsaPriv(4096);
    default: return {};
  }
}

std::vector<uint8_t> Sm2Public(const std::vector<uint8_t> &priv) {
  // One format byte, then 32 bytes each of X and Y; the format byte is dropped on return. A zero
  // scalar gives the point at infinity, which encodes to a single byte, so the length test below
  // turns it into an empty result.
  std::vector<uint8_t> out(65);
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *k = BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr);
  EC_POINT *p = g ? EC_POINT_new(g) : nullptr;
  bool ok = g && k && p && EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), 65, nullptr) == 65;
  EC_POINT_free(p);
  BN_clear_free(k);
  EC_GROUP_free(g);
  if (!ok) return {};
  return std::vector<uint8_t>(out.begin() + 1, out.end());
}

Store::~Store() {
  // OPENSSL_cleanse rather than memset, since a memset on memory about to be freed may be
  // optimised away.
  OPENSSL_cleanse(root_key_.data(), root_key_.size());
  for (auto &[id, m] : device_keys_) OPENSSL_cleanse(m.data(), m.size());
  for (auto &[v, st] : vids_)
    for (auto &[id, k] : st.keys) OPENSSL_cleanse(k.material.data(), k.material.size());
}

std::vector<uint8_t> Store::Seal(char kind, const std::vector<uint8_t> &plain) const {
  std::vector<uint8_t> out(sizeof kMagic + 1 + kIv + kTag + plain.size());
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  out[4] = static_cast<uint8_t>(kind);
  uint8_t *iv = out.data() + 5, *tag = iv + kIv, *ct = tag + kTag;
  // Each call needs a new IV, because GCM loses its protection when one repeats under the same
  // key. Sealing the same data twice therefore gives different bytes.
  if (RAND_bytes(iv, kIv) != 1) return {};
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // The kind goes in as associated data, so the tag covers it and a blob sealed as one kind cannot
  // be relabelled as another. No IV length is set because GCM's default is already 12.
  const uint8_t aad = static_cast<uint8_t>(kind);
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, root_key_.data(), iv) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, &aad, 1) == 1 &&
            EVP_EncryptUpdate(c, ct, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, ct + n, &m) == 1 && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) out.clear();
  return out;
}

bool Store::Unseal(char kind, const std::vector<uint8_t> &s, std::vector<uint8_t> *plain) const {
  const size_t head = sizeof kMagic + 1 + kIv + kTag;
  // The size test comes first so that the magic and kind bytes can be read. Exactly 33 bytes is
  // valid and means empty plaintext.
  if (s.size() < head || std::memcmp(s.data(), kMagic, sizeof kMagic) != 0 || s[4] != static_cast<uint8_t>(kind))
    return false;
  const uint8_t *iv = s.data() + 5, *tag = iv + kIv, *ct = tag + kTag;
  plain->assign(s.size() - head, 0);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  const uint8_t aad = static_cast<uint8_t>(kind);
  // DecryptUpdate writes plaintext before anything is verified; only the final call, with the tag
  // already set, decides whether it is genuine.
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, root_key_.data(), iv) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, &aad, 1) == 1 &&
            EVP_DecryptUpdate(c, plain->data(), &n, ct, static_cast<int>(plain->size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<uint8_t *>(tag)) == 1 &&
            EVP_DecryptFinal_ex(c, plain->data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) {
    // Unverified plaintext is wiped so that the caller never gets to use it.
    OPENSSL_cleanse(plain->data(), plain->size());
    plain->clear();
  }
  return ok;
}

void Store::Fresh() {
  device_keys_.clear();
  device_keys_[0x0A000000] = NewMaterial(0x0A);
  device_keys_[0x0B000000] = NewMaterial(0x0B);
  // The device certificate (the firmware's own format): "QLXSIM-DEVCERT",
  // the signing and the encryption public keys.
  const char tag[] = "QLXSIM-DEVCERT";
  // The - 1 drops the terminating zero. With both keys generated, the certificate is 14 + 64 + 64
  // = 142 bytes.
  cert_.assign(tag, tag + sizeof tag - 1);
  for (uint32_t id : {0x0A000000u, 0x0B000000u}) {
    std::vector<uint8_t> pub = Sm2Public(device_keys_[id]);
    cert_.insert(cert_.end(), pub.begin(), pub.end());
  }
}

bool Store::Open(const std::string &dir, std::string *err) {
  dir_ = dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::vector<uint8_t> rk, sealed;
  if (ReadFile(dir + "/km_root.key", &rk) && rk.size() == root_key_.size()) {
    std::memcpy(root_key_.data(), rk.data(), rk.size());
    OPENSSL_cleanse(rk.data(), rk.size());
  } else {
    if (RAND_bytes(root_key_.data(), static_cast<int>(root_key_.size())) != 1 ||
        !WriteFile(dir + "/km_root.key", std::vector<uint8_t>(root_key_.begin(), root_key_.end()))) {
      *err = "cannot create the key store's root key in " + dir;
      return false;
    }
  }
  std::vector<uint8_t> plain;
  // No store file counts as a first start: device keys are made and saved at once, so the next
  // start finds the same ones.
  if (!ReadFile(dir + "/km_store.bin", &sealed)) {
    Fresh();
    if (!Save()) return *err = "cannot write the key store in " + dir, false;
    return true;
  }
  if (!Unseal('S', sealed, &plain)) return *err = "the key store in " + dir + " is damaged", false;
  Des d{plain};
  for (uint32_t n = d.Count(16); d.ok && n > 0; --n) {
    const uint32_t id = d.U32();
    device_keys_[id] = d.Bytes();
  }
  cert_ = d.Bytes();
  for (uint32_t n = d.Count(0x10000); d.ok && n > 0; --n) {
    const uint16_t vid = static_cast<uint16_t>(d.U32());
    if (!GetVid(&d, &vids_[vid])) break;
  }
  // The result needs no test here: |d.ok| is sticky and checked below, and after a break above
  // this call reads nothing.
  GetInstances(&d, &instances_);
  // |d| reads from |plain|, so the wipe must follow the last read; it precedes the check so that
  // both outcomes are covered.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!d.ok) return *err = "the key store in " + dir + " is damaged", false;
  return true;
}

bool Store::Save() {
  Ser s;
  s.U32(static_cast<uint32_t>(device_keys_.size()));
  for (const auto &[id, m] : device_keys_) {
    s.U32(id);
    s.Bytes(m);
  }
  s.Bytes(cert_);
  s.U32(static_cast<uint32_t>(vids_.size()));
  for (const auto &[vid, st] : vids_) {
    s.U32(vid);
    PutVid(&s, st);
  }
  PutInstances(&s, instances_);
  std::vector<uint8_t> sealed = Seal('S', s.v);
  OPENSSL_cleanse(s.v.data(), s.v.size());
  // A sealed blob has at least its 33-byte header, so empty can only mean that Seal failed; the
  // existing file is then left alone.
  return !sealed.empty() && WriteFile(dir_ + "/km_store.bin", sealed);
}

// Works on memory only: the store file keeps its earlier contents until the next Save. A VID used
// afterwards starts again from the factory state.
void Store::Reboot() {
  for (auto &[v, st] : vids_)
    for (auto &[id, k] : st.keys) OPENSSL_cleanse(k.material.data(), k.material.size());
  vids_.clear();
  instances_.clear();
}

void Store::EraseVid(uint16_t vid) {
  auto it = vids_.find(vid);
  if (it == vids_.end()) return;
  for (auto &[id, k] : it->second.keys) OPENSSL_cleanse(k.material.data(), k.material.size());
  vids_.erase(it);
}

std::vector<uint8_t> Store::Image(uint16_t vid, char kind) const {
  Ser s;
  auto it = vids_.find(vid);
  // Uses find because Vid() would create the entry. A VID without state yields an image of the
  // factory state with no keys.
  PutVid(&s, it == vids_.end() ? VidState{} : it->second);
  // Other VIDs still write an instance count of 0, so Restore can parse one layout for all.
  PutInstances(&s, vid == 0 ? instances_ : std::map<uint16_t, Instance>{});
  std::vector<uint8_t> sealed = Seal(kind, s.v);
  OPENSSL_cleanse(s.v.data(), s.v.size());
  return sealed;
}

uint16_t Store::Restore(uint16_t vid, char kind, const std::vector<uint8_t> &image) {
  std::vector<uint8_t> plain;
  if (!Unseal(kind, image, &plain)) return kKeyFileDamaged;
  Des d{plain};
  // Parsing goes into locals, so a damaged image leaves the store unchanged.
  VidState st;
  std::map<uint16_t, Instance> inst;
  const bool ok = GetVid(&d, &st) && GetInstances(&d, &inst);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return kKeyFileDamaged;
  // Replaces the VID's whole state rather than merging. The image does not record its VID, so the
  // caller's |vid| decides where it lands.
  vids_[vid] = std::move(st);
  // An image without instances leaves the current ones in place instead of clearing them.
  if (vid == 0 && !inst.empty()) instances_ = std::move(inst);
  return kOk;
}

std::string Store::Dump(bool secrets) const {
  std::ostringstream o;
  auto hex = [](const std::vector<uint8_t> &b) {
    std::string s;
    // Two hex digits and the terminator.
    char x[3];
    for (uint8_t c : b) std::snprintf(x, sizeof x, "%02x", c), s += x;
    return s;
  };
  for (const auto &[id, m] : device_keys_) {
    // std::hex stays in force on the stream, so std::dec must follow or the lengths would print in
    // hex.
    o << "device key=0x" << std::hex << id << std::dec << " len=" << m.size();
    if (secrets) o << " material=" << hex(m);
    o << "\n";
  }
  o << "cert len=" << cert_.size() << "\n";
  for (const auto &[vid, st] : vids_) {
    o << "vid=" << vid << " sysauth=" << (st.sysauth_set ? "set" : "unset") << " config=" << st.config.size()
      << " tp_cert=" << st.tp_cert.size() << " uk_pass=" << (st.uk.pass_hash.empty() ? "unset" : "set")
      << " uk_data=" << st.uk.data.size();
    if (secrets && !st.uk.shared.empty()) o << " uk_shared=" << hex(st.uk.shared);
    o << "\n";
    // Temporary slots of keys handed out wrapped (SM2 0x89, RSA-2048 0x90).
    size_t sm2 = 0, rsa = 0;
    for (const auto &[id, k] : st.keys) {
      // The top byte of an id is its type: 0x89000003 >> 24 is 0x89.
      if (id >> 24 == 0x89) ++sm2;
      if (id >> 24 == 0x90) ++rsa;
    }
    o << "vid=" << vid << " temporary 0x89=" << sm2 << " 0x90=" << rsa << "\n";
    for (const auto &[id, k] : st.keys) {
      o << "vid=" << vid << " key=0x" << std::hex << id << std::dec << " len=" << k.material.size();
      if (secrets) o << " material=" << hex(k.material);
      o << "\n";
    }
  }
  // The mode is a uint8_t, which a stream would print as a character; the cast makes it a number.
  for (const auto &[vid, in] : instances_)
    o << "instance vid=" << vid << " mode=" << static_cast<int>(in.mode) << " label=" << in.label << "\n";
  return o.str();
}

}  // namespace qlx::sim::psp::km
