// km_service.cpp - the service's dispatch, authorisation checks, trace and
// knobs.
#include "sim/psp/km/km_service.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "sim/server/log.h"

namespace qlx::sim::psp::km {
namespace {

// Each request enters through Run, which holds the mutex while it either answers an injected
// status or dispatches the sub-command, applies a pending rewrite, saves a changed store, and
// records a trace line and a delay. TakeDelayUs then hands that delay out once. The authorisation
// checks share one count of wrong codes per VID, held in bad_codes_. Control takes text commands
// under the same mutex to read the trace, plant faults for later requests and set limits or stored
// state.
bool Num(const std::string &s, uint64_t max, uint64_t *v) {
  // strtoull would accept a minus sign and wrap the value, so it is refused first. Base 0 admits
  // 0x prefixes and reads a leading zero as octal: 010 is 8.
  if (s.empty() || s[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  *v = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0' && *v <= max;
}

// Two digits make one byte, so 0a1B gives 0x0A, 0x1B. An empty string succeeds with an empty
// vector, so callers check the size themselves.
bool Hex(const std::string &h, std::vector<uint8_t> *out) {
  if (h.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    char *end = nullptr;
    const std::string b = h.substr(i, 2);
    const unsigned long v = std::strtoul(b.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

uint16_t KmFirmware::Run(const KmRequest &req) {
  std::lock_guard<std::mutex> g(mu_);
  Frame f(req.buf, &cfg_.phys);
  f.BoundByBlock(bound_block_);
  const uint32_t sub = f.Get<uint32_t>(8), length = f.Get<uint32_t>(4);
  uint16_t st;
  char note[64] = "";
  auto it = inject_.find(sub);
  // The count drops before the comparison, so 1 hits the next request with this sub-command. An
  // injected answer skips Dispatch altogether: the frame is not processed, and pending record
  // injections and rewrites do not count down.
  if (it != inject_.end() && --it->second.first == 0) {
    st = it->second.second;
    inject_.erase(it);
  } else {
    Ctx c{f, req.vid, req.id};
    auto ri = rec_inject_.find(sub);
    if (ri != rec_inject_.end() && --ri->second.countdown == 0) {
      // The values are copied into the context first because the erase below invalidates the
      // iterator.
      c.rec_inject = true;
      c.rec_index = ri->second.index;
      c.rec_status = ri->second.status;
      rec_inject_.erase(ri);
    }
    st = Dispatch(sub, c);
    // This comes after the dispatch so that it changes the finished reply and not the handler's
    // input.
    ApplyRewrite(sub, f);
    // A failed save is logged and does not alter the status already chosen.
    if (c.changed && !store_.Save()) SIM_LOG("psp km: the key store could not be written");
    // The context ends with this block, while the note is still needed for the trace and the
    // delay.
    std::memcpy(note, c.note, sizeof note);
  }
  *req.write_back = f.dirty();
  TraceRec(sub, req.vid, f.size(), length, st, note);
  const char *count = std::strstr(note, " count=");
  // The offset 7 skips the text " count=". A note of " count=3 locs=phys" at a cost of 50 gives
  // 150 microseconds; a note without a count is charged as one entry.
  delay_us_ = entry_cost_us_ * (count != nullptr ? std::strtoull(count + 7, nullptr, 10) : 1);
  return st;
}

void KmFirmware::ApplyRewrite(uint32_t sub, Frame &f) {
  auto it = rewrite_.find(sub);
  // Each dispatched request with this sub-command counts down, and the entry is removed on use, so
  // a rewrite fires once even when its target turns out to be outside.
  if (it == rewrite_.end() || --it->second.countdown != 0) return;
  const Rewrite w = it->second;
  rewrite_.erase(it);
  uint8_t word[4];
  psp::Put<uint32_t>(word, 0, w.value);
  bool done = false;
  if (w.in_frame) {
    done = f.Fits(w.off, 4);
    if (done) f.PutBytes(w.off, word, 4);
  } else if (f.Fits(w.head_at, 12)) {
    const uint64_t loc = f.Get<uint64_t>(w.head_at);
    const uint32_t len = f.Get<uint32_t>(w.head_at + 8);
    // Testing the offset first keeps the unsigned subtraction from wrapping. With a length of 88,
    // offset 84 still fits and 85 does not.
    if (w.off <= len && len - w.off >= 4) {
      done = f.Write(loc + w.off, word, 4, 0) == kOk;  // an offset or an address: both add alike
    }
  }
  char line[128];
  std::snprintf(line, sizeof line, "rewrite sub=0x%x off=%u %s\n", sub, w.off, done ? "done" : "outside");
  trace_.emplace_back(line);
  if (trace_.size() > 1024) trace_.pop_front();
}

uint64_t KmFirmware::TakeDelayUs() {
  std::lock_guard<std::mutex> g(mu_);
  // Reading resets the delay, so a second call before the next Run returns 0.
  return std::exchange(delay_us_, 0);
}

uint16_t KmFirmware::Dispatch(uint32_t sub, Ctx &c) {
  switch (sub) {
    case 0x0001:
      if (uint16_t st = c.f.Need(20)) return st;
      debug_ = c.f.Get<uint32_t>(12);
      return kOk;
    case 0x0800: case 0x0801: case 0x0802: case 0x0803: case 0x0804: case 0x0805: case 0x0806:
      return Ukey(c, sub);
    case 0x0900: case 0x0901: case 0x0902: case 0x0903:
      return Vzor(c, sub);
    case 0x0905: return Backup(c, true);
    case 0x0906: return RestoreImage(c, true);
    case 0x1000: return ExtBuffer(c);
    case 0x1001: return DeviceInfo(c, 52);
    case 0x1002: return KeyInfo(c);
    case 0x1003: case 0x1004: case 0x10FF: return KeyGen(c, sub);
    case 0x1006: return ImageLoad(c);
    case 0x1007: return ImageSave(c);
    case 0x1008: return CertExport(c);
    case 0x1009: return ChangeSysauth(c);
    case 0x100A: return TpCertImport(c);
    case 0x100B: return ConfigSet(c);
    case 0x100C: return ConfigShow(c);
    case 0x100D: return Backup(c, false);
    case 0x100E: return RestoreImage(c, false);
    case 0x100F:
      // KeyUsage writes its 322 bytes without a size check of its own, so the frame is checked
      // here.
      if (uint16_t st = c.f.Need(12 + 322)) return st;
      return KeyUsage(c, 12, c.vid);
    case 0x1010: return DeviceInfo(c, 2232);
    case 0x1100: return ChangeKeyauth(c);
    case 0x1101: return PubExport(c);
    case 0x1102: return SymGen(c);
    case 0x1103: return AsymGen(c);
    case 0x1104: return Import(c);
    case 0x1105: return KdfBatch(c);
    case 0x1106: return Destroy(c);
    case 0x1107: return SymExport(c);
    case 0x1108: return EccExport(c);
    case 0x1109: return RsaExport(c);
    case 0x110A: return Sm2Sign(c);
    case 0x110B: return RsaSign(c);
    case 0x110C: return EccDecrypt(c);
    case 0x110D: return RsaPrivate(c);
    case 0x110E: return HmacBatch(c, false);
    case 0x110F: return CmacBatch(c);
    case 0x1110: return SymBatch(c);
    case 0x1111: return RsaPubExport(c);
    case 0x1112: return AgreeGen(c);
    case 0x1113: return AgreeExport(c);
    case 0x1114: return EnvelopeBatch(c);
    case 0x1115: return SymEncBatch(c);
    case 0x1116: return SymKdfBatch(c);
    case 0x1117: return HmacBatch(c, true);
    case 0x1118: return EccEncrypt(c);
    case 0x1119: return Sm2Lp(c);
    case 0x111A: return GcmBatch(c);
    case 0x111B: case 0x111C: case 0x111D: return GcmStream(c, sub);
    case 0x111E: case 0x111F: case 0x1120: return HmacStream(c, sub);
    case 0x1121: return Sm2Verify(c);
    case 0x1122: case 0x1123: case 0x1124: return StreamBatch(c, sub);
    case 0x1125: return AigisExport(c);
    case 0x1126: return AigisSign(c);
    case 0x1127: return CheckKeyauth(c);
    case 0x1128: return Convert(c);
    default: return kUnsupportedSub;
  }
}

// The lockout is tested first, so once the limit is reached even the right code gets kDaProtect. A
// wrong type word is refused without being counted, a wrong code adds one, and a right one resets
// the count. With lockout_ at 3, three wrong codes in a row lock the VID. The count belongs to the
// VID, not the key, so wrong codes for different keys add up, together with wrong passwords in
// CheckPass.
uint16_t KmFirmware::CheckAuth(uint16_t vid, const uint8_t *given, const Auth &want, uint32_t type) {
  uint32_t &bad = bad_codes_[vid];
  if (bad >= lockout_) return kDaProtect;
  if (psp::Get<uint32_t>(given, 0) != type) return kAuthType;
  // The four code bytes at offset 4 are compared in constant time.
  if (CRYPTO_memcmp(given + 4, want.data() + 4, 4) != 0) {
    ++bad;
    return kAuthCode;
  }
  bad = 0;
  return kOk;
}

uint16_t KmFirmware::CheckSys(uint16_t vid, const uint8_t *given) {
  VidState &v = store_.Vid(vid);
  // Without a system code each attempt fails, and none is counted towards the lockout.
  if (!v.sysauth_set) return psp::Get<uint32_t>(given, 0) != 0x101 ? kAuthType : kAuthCode;
  return CheckAuth(vid, given, v.sysauth, 0x101);
}

uint16_t KmFirmware::CheckPass(uint16_t vid, const uint8_t *len_field, const uint8_t *pass) {
  const uint32_t len = psp::Get<uint32_t>(len_field, 0);
  // The limit of 32 also bounds how many bytes the hash below reads from pass.
  if (len == 0 || len > 32) return kErrSize;
  UkState &uk = store_.Vid(vid).uk;
  // With no password set there is nothing to guess, so this answer comes before the lockout test
  // and leaves the count alone.
  if (uk.pass_hash.empty()) return kUkMode;
  uint32_t &bad = bad_codes_[vid];
  if (bad >= lockout_) return kDaProtect;
  uint8_t h[SHA256_DIGEST_LENGTH];
  SHA256(pass, len, h);
  const bool match = CRYPTO_memcmp(h, uk.pass_hash.data(), sizeof h) == 0;
  OPENSSL_cleanse(h, sizeof h);
  // This is the same counter that CheckAuth uses, so a correct password also clears earlier wrong
  // key codes.
  if (!match) {
    ++bad;
    return kAuthCode;
  }
  bad = 0;
  return kOk;
}

void KmFirmware::TraceRec(uint32_t sub, uint16_t vid, uint32_t size, uint32_t length, uint16_t st,
                          const char *note) {
  char line[192];
  // The note brings its own leading space, so it follows the status directly. Chain and rewrite
  // lines carry no sequence number and do not advance it.
  std::snprintf(line, sizeof line, "seq=%llu sub=0x%x vid=%u size=%u length=%u status=%u%s\n",
                static_cast<unsigned long long>(++seq_), sub, vid, size, length, st, note);
  trace_.emplace_back(line);
  // The trace keeps the newest 1024 lines and drops the oldest.
  if (trace_.size() > 1024) trace_.pop_front();
}

uint16_t KmFirmware::Chain(Ctx &c, const ChainFamily &fam, uint64_t loc, uint32_t len, size_t fixed,
                           const ChainWant &want) {
  std::string line;
  const uint16_t st = CheckChain(c.f, fam, loc, len, fixed, want, &line);
  // The line is kept whatever the status, and it lands before the request's own trace line, which
  // Run adds after the dispatch.
  if (!line.empty()) {
    trace_.emplace_back(line + "\n");
    if (trace_.size() > 1024) trace_.pop_front();
  }
  return st;
}

// Returns 0 or a negative errno value. A command whose arguments fail its test falls through to
// the final -EINVAL, and the reply is written by trace and dump alone.
int KmFirmware::Control(const std::string &line, std::string *reply) {
  std::istringstream in(line);
  std::string cmd, a, b, c, d;
  in >> cmd >> a >> b >> c >> d;
  uint64_t x = 0, y = 0, z = 0;
  std::lock_guard<std::mutex> g(mu_);
  if (cmd == "trace") {
    // A missing, malformed or too large count falls back to 64 lines.
    size_t n = Num(a, 1024, &x) ? x : 64;
    if (n > trace_.size()) n = trace_.size();
    std::string r;
    for (size_t i = trace_.size() - n; i < trace_.size(); ++i) r += trace_[i];
    *reply = r;
    return 0;
  }
  if (cmd == "dump" && (a.empty() || a == "secrets")) return *reply = store_.Dump(a == "secrets"), 0;
  // fwbuild N: the device information's build from now on (a firmware update).
  if (cmd == "fwbuild" && Num(a, 0x7FFFFFFF, &x)) return cfg_.fw_build = static_cast<uint32_t>(x), 0;
  // A count of 0 is refused because Run decrements before it compares with zero. A second command
  // for the same sub-command replaces the pending one.
  if (cmd == "status" && Num(a, 0xFFFF, &x) && Num(b, 1u << 20, &y) && y > 0 && Num(c, 0xFFFF, &z)) {
    inject_[static_cast<uint32_t>(x)] = {static_cast<uint32_t>(y), static_cast<uint16_t>(z)};
    return 0;
  }
  // rstatus SUB N I ST: record I of the N-th next frame with SUB answers ST.
  if (cmd == "rstatus" && Num(a, 0xFFFF, &x) && Num(b, 1u << 20, &y) && y > 0 && Num(c, 127, &z)) {
    uint64_t st = 0;
    if (!Num(d, 0xFFFF, &st)) return -EINVAL;
    rec_inject_[static_cast<uint32_t>(x)] = {static_cast<uint32_t>(y), static_cast<uint32_t>(z),
                                             static_cast<uint16_t>(st)};
    return 0;
  }
  // rewrite SUB N frame|AT OFF VAL: one u32 of the N-th next reply to SUB.
  if (cmd == "rewrite" && Num(a, 0xFFFF, &x) && Num(b, 1u << 20, &y) && y > 0 && Num(d, 0xFFFFFFFF, &z)) {
    std::string e;
    uint64_t at = 0, v = 0;
    in >> e;
    const bool in_frame = c == "frame";
    if ((!in_frame && !Num(c, 0xFFFF, &at)) || !Num(e, 0xFFFFFFFF, &v)) return -EINVAL;
    rewrite_[static_cast<uint32_t>(x)] = {static_cast<uint32_t>(y), in_frame, static_cast<uint32_t>(at),
                                          static_cast<uint32_t>(z), static_cast<uint32_t>(v)};
    return 0;
  }
  static const std::set<uint64_t> kOverlong{0x800, 0x903, 0x1008, 0x110B, 0x110D, 0x110F, 0x1112, 0x1113, 0x1126, 0x1128,
                                            0x1118, 0x110C, 0x1103, 0x1105, 0x1102, 0x1108, 0x1109};
  // Sub-commands outside the set are refused, so a mistyped number gives an error instead of a
  // knob without effect.
  if (cmd == "overlong" && Num(a, 0xFFFF, &x) && kOverlong.count(x) != 0 &&
      (b == "on" || b == "off")) {
    if (b == "on") overlong_.insert(static_cast<uint32_t>(x));
    else overlong_.erase(static_cast<uint32_t>(x));
    return 0;
  }
  // bound block|piece: legacy locations bounded by the live heap block
  // they lie in, or (default) by their 2 MiB piece only.
  if (cmd == "bound" && (a == "block" || a == "piece") && b.empty()) return bound_block_ = a == "block", 0;
  if (cmd == "imagesize" && Num(a, 0xFFFFFFFF, &x)) return image_size_ = static_cast<uint32_t>(x), 0;
  // Zero is refused because each count would already have reached it and all codes would be locked
  // out.
  if (cmd == "lockout" && Num(a, 1000, &x) && x > 0) return lockout_ = static_cast<uint32_t>(x), 0;
  if (cmd == "envkey" && b.empty()) {
    std::vector<uint8_t> k;
    if (a == "off") return env_key_.clear(), 0;
    if (!Hex(a, &k) || k.size() < 16 || k.size() > 32) return -EINVAL;
    return env_key_ = std::move(k), 0;
  }
  if (cmd == "class16" && (a == "0x82" || a == "0x84") && b.empty()) return class16_ = a == "0x82" ? 0x82 : 0x84, 0;
  if (cmd == "unlock") {
    // Without an argument the counts of all VIDs are cleared.
    if (a.empty()) bad_codes_.clear();
    else if (Num(a, 0xFFFF, &x)) bad_codes_.erase(static_cast<uint16_t>(x));
    else return -EINVAL;
    return 0;
  }
  if (cmd == "sysauth" && Num(a, 0xFFFF, &x)) {
    std::vector<uint8_t> code;
    if (!Hex(b, &code) || code.size() != 4) return -EINVAL;
    VidState &v = store_.Vid(static_cast<uint16_t>(x));
    // Builds the same layout that ChangeSysauth stores, type word 0x101 and then the code, with
    // the rest zeroed so that nothing of an earlier code remains.
    v.sysauth.fill(0);
    psp::Put<uint32_t>(v.sysauth.data(), 0, 0x101);
    std::memcpy(v.sysauth.data() + 4, code.data(), 4);
    v.sysauth_set = true;
    return store_.Save() ? 0 : -EIO;
  }
  if (cmd == "seed" && Num(a, 0xFFFF, &x) && Num(b, 0xFFFFFFFF, &y)) {
    std::vector<uint8_t> mat, code;
    if (!Hex(c, &mat) || mat.empty() || mat.size() > 4096 || !Hex(d, &code) || code.size() != 4) return -EINVAL;
    const uint32_t idx = static_cast<uint32_t>(y) & 0xFFFFFF;
    // Index 0 and the all-ones index have special meanings in the key commands, so no ordinary key
    // may sit there. Id 0x02000001 is type 0x02, index 1, and is accepted.
    if (idx == 0 || idx == 0xFFFFFF) return -EINVAL;
    Key k;
    k.material = std::move(mat);
    psp::Put<uint32_t>(k.auth.data(), 0, 1);
    std::memcpy(k.auth.data() + 4, code.data(), 4);
    // An existing key under this id is replaced, material and code together.
    store_.Vid(static_cast<uint16_t>(x)).keys[static_cast<uint32_t>(y)] = std::move(k);
    return store_.Save() ? 0 : -EIO;
  }
  if (cmd == "aigis-sig" && Num(a, 0xFFFF, &x) && Num(b, 0xFFFFFFFF, &y)) {
    std::vector<uint8_t> msg, sig;
    if (!Hex(c, &msg) || msg.empty() || msg.size() > 64 || !Hex(d, &sig) || sig.empty() || sig.size() > 3046)
      return -EINVAL;
    // The signature is filed under VID, key id and exact message, so a repeat for the same three
    // replaces the earlier one.
    aigis_sigs_[{static_cast<uint16_t>(x), static_cast<uint32_t>(y), msg}] = std::move(sig);
    return 0;
  }
  if (cmd == "sm2-k") {
    std::vector<uint8_t> k;
    if (!Hex(a, &k) || k.size() != 32) return -EINVAL;
    sm2_k_.push_back(std::move(k));
    return 0;
  }
  if (cmd == "engine" && Num(a, 0xFFFF, &x) && (x == 0x110A || x == 0x1121 || x == 0x1119) && Num(b, 127, &y) &&
      Num(c, 0xFFFFFFFF, &z)) {
    engine_st_[static_cast<uint32_t>(x)][static_cast<uint32_t>(y)] = static_cast<uint32_t>(z);
    return 0;
  }
  if (cmd == "cost" && Num(a, 1000000, &x)) return entry_cost_us_ = x, 0;
  // Besides the store's own reboot step, this drops what is held in memory for the VIDs: the
  // wrong-code counts and the external buffer. Injections, rewrites and knobs set through Control
  // stay in force.
  if (cmd == "reboot") {
    store_.Reboot();
    bad_codes_.clear();
    ext_pa_ = 0;
    ext_size_ = 0;
    return store_.Save() ? 0 : -EIO;
  }
  return -EINVAL;
}

}  // namespace qlx::sim::psp::km
