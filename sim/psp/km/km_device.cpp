// km_device.cpp - device information and configuration, certificates, key
// images, backup and restore.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

// Each handler serves one command from the frame in c: it bounds the fixed part with Need, checks
// the caller or target where the command names one, moves sub-buffers through the frame's Read and
// Write, and works on store_. Get and Put do not check bounds themselves, so Need must come first.
// Handlers that alter the store set c.changed only once the alteration has succeeded. The
// exporting handlers share a size protocol: too small a capacity gets the needed size in the
// length field and kSizeSmall, with no image or certificate written.
constexpr uint32_t kMaxImage = 0x100000;

// ConfigLen: the answer length of configuration item |item|, 0 when unknown.
uint32_t ConfigLen(uint8_t item) {
  // Item 2 is the longest settable item and fixes ConfigSet's frame size, 49 + 64 = 113; a longer
  // settable item would need that number raised too.
  switch (item) {
    case 0: case 1: case 3: return 1;
    case 2: return 64;
    case 4: return 68;
    case 5: return 4;
    default: return 0;
  }
}

}  // namespace

// len must be at least 36, because the serial field ends at 20 + 16 and nothing here checks it;
// bytes not filled in are answered as zero.
uint16_t KmFirmware::DeviceInfo(Ctx &c, uint32_t len) {
  if (uint16_t st = c.f.Need(12 + len)) return st;
  std::vector<uint8_t> info(len, 0);
  psp::Put<uint32_t>(info.data(), 0, 1);  // interface version
  psp::Put<uint32_t>(info.data(), 4, cfg_.fw_build);
  psp::Put<uint32_t>(info.data(), 8, static_cast<uint32_t>(store_.device_keys().size()));
  std::memcpy(info.data() + 20, cfg_.serial.data(), std::min<size_t>(16, cfg_.serial.size()));
  c.f.PutBytes(12, info.data(), info.size());
  return kOk;
}

uint16_t KmFirmware::ConfigSet(Ctx &c) {
  if (uint16_t st = c.f.Need(113)) return st;
  if (uint16_t st = CheckSys(c.vid, c.f.data() + 12)) return st;
  const uint8_t item = c.f.data()[48];
  const uint32_t len = ConfigLen(item);
  if (len == 0 || item == 4) return kErrType;  // unknown, or the read-only USB-key status
  store_.Vid(c.vid).config[item].assign(c.f.data() + 49, c.f.data() + 49 + len);
  c.changed = true;
  return kOk;
}

uint16_t KmFirmware::ConfigShow(Ctx &c) {
  if (uint16_t st = c.f.Need(77)) return st;
  const uint8_t item = c.f.data()[12];
  const uint32_t len = ConfigLen(item);
  if (len == 0) return kErrType;
  // The first check covers 13 + 64 = 77 bytes, but item 4 needs 13 + 68 = 81, so the bound is
  // repeated with the item's real length.
  if (uint16_t st = c.f.Need(13 + len)) return st;
  std::vector<uint8_t> out(len, 0);
  VidState &v = store_.Vid(c.vid);
  // Item 4 is not stored but built from the uk state: three presence flags, then the data size at
  // byte 4, the rest zero.
  if (item == 4) {
    out[0] = v.uk.pass_hash.empty() ? 0 : 1;
    out[1] = v.uk.cert.empty() ? 0 : 1;
    out[2] = v.uk.shared.empty() ? 0 : 1;
    psp::Put<uint32_t>(out.data(), 4, static_cast<uint32_t>(v.uk.data.size()));
  } else if (auto it = v.config.find(item); it != v.config.end()) {
    std::memcpy(out.data(), it->second.data(), std::min<size_t>(len, it->second.size()));
  }
  c.f.PutBytes(13, out.data(), len);
  return kOk;
}

uint16_t KmFirmware::CertExport(Ctx &c) {
  if (uint16_t st = c.f.Need(28)) return st;
  const uint32_t type = c.f.Get<uint32_t>(12), cap = c.f.Get<uint32_t>(24);
  if (type > 1) return kDevCertType;
  const std::vector<uint8_t> &cert = store_.cert();
  const uint32_t n = static_cast<uint32_t>(cert.size());
  if (cap < n) {
    c.f.Put<uint32_t>(24, n);
    return kSizeSmall;
  }
  if (uint16_t st = c.f.Write(c.f.Get<uint64_t>(16), cert.data(), n, 28)) return st;
  // The size reported is n, the bytes written, unless Overlong holds for this command; then it is
  // 64 more than the caller's capacity.
  c.f.Put<uint32_t>(24, Overlong(0x1008) ? cap + 64 : n);
  return kOk;
}

uint16_t KmFirmware::TpCertImport(Ctx &c) {
  if (uint16_t st = c.f.Need(36)) return st;
  if (c.f.Get<uint32_t>(20) != 152 || c.f.Get<uint32_t>(32) != 36) return kErrSize;
  std::vector<uint8_t> cert, auth;
  if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(24), 36, 36, &auth)) return st;
  if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(12), 152, 36, &cert)) return st;
  // The check runs on the copied auth bytes, and the certificate reaches the store only after it
  // passes.
  if (uint16_t st = CheckSys(c.vid, auth.data())) return st;
  store_.Vid(c.vid).tp_cert = std::move(cert);
  c.changed = true;
  return kOk;
}

uint16_t KmFirmware::ImageLoad(Ctx &c) {
  if (uint16_t st = c.f.Need(24)) return st;
  const uint32_t len = c.f.Get<uint32_t>(20);
  if (len == 0 || len > kMaxImage) return kErrSize;
  std::vector<uint8_t> img;
  if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(12), len, 24, &img)) return st;
  const uint16_t st = store_.Restore(c.vid, 'I', img);
  c.changed = st == kOk;
  return st;
}

uint16_t KmFirmware::ImageSave(Ctx &c) {
  if (uint16_t st = c.f.Need(24)) return st;
  const uint32_t cap = c.f.Get<uint32_t>(20);
  std::vector<uint8_t> img = store_.Image(c.vid, 'I');
  const uint32_t n = static_cast<uint32_t>(img.size());
  // A nonzero image_size_ acts as a minimum capacity even for a smaller image; the real size n is
  // still checked after it.
  if (image_size_ != 0 && cap < image_size_) {
    c.f.Put<uint32_t>(20, image_size_);
    return kSizeSmall;
  }
  if (cap < n) {
    c.f.Put<uint32_t>(20, n);
    return kSizeSmall;
  }
  if (uint16_t st = c.f.Write(c.f.Get<uint64_t>(12), img.data(), n, 24)) return st;
  c.f.Put<uint32_t>(20, n);
  return kOk;
}

// Sets *vid to the VID to work on: the caller's own after CheckSys, or the one at offset 12, which
// must be nonzero and a known instance. The caller must have run Need first.
uint16_t KmFirmware::Target(Ctx &c, bool by_vid, uint16_t *vid) {
  *vid = c.vid;
  if (!by_vid) return CheckSys(c.vid, c.f.data() + 12);
  *vid = c.f.Get<uint16_t>(12);
  return *vid == 0 || store_.instances().count(*vid) == 0 ? kInvalidVid : kOk;
}

// Backup (0x100D) and backup by VID (0x905): the VID's keys sealed under
// the root key. Mode 2 also takes a certificate chain and answers 64 bytes
// of shared data.
uint16_t KmFirmware::Backup(Ctx &c, bool by_vid) {
  // The layouts differ only in what precedes the mode: a 2-byte VID puts it at 12 + 2 = 14, a
  // 36-byte credential at 12 + 36 = 48, which shifts each later field by 34.
  const size_t fixed = by_vid ? 54 : 88;
  const size_t mode_at = by_vid ? 14 : 48, img_at = by_vid ? 18 : 52, chain_at = by_vid ? 30 : 64,
               sh_at = by_vid ? 42 : 76;
  if (uint16_t st = c.f.Need(fixed)) return st;
  uint16_t vid;
  if (uint16_t st = Target(c, by_vid, &vid)) return st;
  // The top bit is ignored, so 0x80000002 also selects mode 2.
  const uint32_t mode = c.f.Get<uint32_t>(mode_at) & 0x7FFFFFFF;
  const uint32_t cap = c.f.Get<uint32_t>(img_at + 8);
  std::vector<uint8_t> img = store_.Image(vid, 'B');
  const uint32_t n = static_cast<uint32_t>(img.size());
  // This comes before the mode's own work, so a size query neither draws random bytes nor touches
  // the shared buffer.
  if (cap < n) {
    c.f.Put<uint32_t>(img_at + 8, n);
    return kSizeSmall;
  }
  const uint32_t shlen = c.f.Get<uint32_t>(sh_at + 8);
  std::vector<uint8_t> chain, shared;
  if (mode == 2) {
    const uint32_t clen = c.f.Get<uint32_t>(chain_at + 8);
    if (clen == 0 || clen > kMaxImage) return kErrSize;
    if (shlen < 64) return kErrSize;
    if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(chain_at), clen, fixed, &chain)) return st;
    shared.resize(64);
    if (RAND_bytes(shared.data(), 64) != 1) return kErrSize;
    if (uint16_t st = c.f.Write(c.f.Get<uint64_t>(sh_at), shared.data(), 64, fixed)) return st;
    c.f.Put<uint32_t>(sh_at + 8, 64);
  } else if (shlen != 0) {
    if (shlen > kMaxImage) return kErrSize;
    if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(sh_at), shlen, fixed, &shared)) return st;
  }
  if (uint16_t st = c.f.Write(c.f.Get<uint64_t>(img_at), img.data(), n, fixed)) return st;
  c.f.Put<uint32_t>(img_at + 8, n);
  return kOk;
}

uint16_t KmFirmware::RestoreImage(Ctx &c, bool by_vid) {
  const size_t fixed = by_vid ? 42 : 76;
  const size_t img_at = by_vid ? 18 : 52, sh_at = by_vid ? 30 : 64;
  if (uint16_t st = c.f.Need(fixed)) return st;
  uint16_t vid;
  if (uint16_t st = Target(c, by_vid, &vid)) return st;
  const uint32_t len = c.f.Get<uint32_t>(img_at + 8), shlen = c.f.Get<uint32_t>(sh_at + 8);
  if (len == 0 || len > kMaxImage || shlen > kMaxImage) return kErrSize;
  std::vector<uint8_t> img, shared;
  if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(img_at), len, fixed, &img)) return st;
  // With length 0 the location is not looked at, so whatever it holds cannot fail the command.
  if (shlen != 0)
    if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(sh_at), shlen, fixed, &shared)) return st;
  const uint16_t st = store_.Restore(vid, 'B', img);
  c.changed = st == kOk;
  return st;
}

}  // namespace qlx::sim::psp::km
