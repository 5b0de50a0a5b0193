// psp_periph_control.cpp - "qlxsim ctl psp tpm|tpcm|fuse|log ..." lines:
// the periphery's knobs and records (README.md lists them).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"

namespace qlx::sim::psp {
namespace {

// Base 0 lets the word choose its radix: "0x10" gives 16 and "010" gives 8. The minus sign is
// refused first because strtoull would take "-1" and wrap it to 2^64-1.
bool Num(std::istringstream &in, uint64_t max, uint64_t *v) {
  std::string s;
  if (!(in >> s) || s.empty() || s[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  *v = std::strtoull(s.c_str(), &end, 0);
  // errno catches overflow and the end pointer catches trailing text such as "12x"; max itself is
  // still accepted.
  return errno == 0 && end != nullptr && *end == '\0' && *v <= max;
}

std::string Hex(const std::vector<uint8_t> &v) {
  std::string s;
  char b[3];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// Appends to out and does not clear it. An empty string succeeds with no bytes, and a bad pair
// leaves the bytes before it in place.
bool FromHex(const std::string &s, std::vector<uint8_t> *out) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char *end = nullptr;
    const std::string two = s.substr(i, 2);
    const unsigned long v = std::strtoul(two.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

// Answers 0 or a negative errno. The tpm and log families leave before p.mu is taken: TpmControl
// locks that same non-recursive mutex itself and would deadlock otherwise.
int PspDevice::PeripheryControl(const std::string &line, std::string *reply) {
  std::istringstream in(line);
  std::string family, what;
  in >> family;
  if (family == "tpm") return TpmControl(in, reply);
  if (family == "log") return LogControl(in, reply);
  PeriState &p = *peri_;
  std::lock_guard<std::mutex> g(p.mu);
  in >> what;
  if (family == "fuse" && what == "answer") {
    // A signed answer word for 0x140 ("-1", "0x80000000").
    std::string s;
    char *end = nullptr;
    if (!(in >> s)) return -EINVAL;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    // The range spans both spellings of a 32-bit word: "-1" and "0xFFFFFFFF" both store -1, and
    // "0x80000000" stores INT32_MIN through the two casts below.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > UINT32_MAX) return -EINVAL;
    p.fuse_answer = static_cast<int32_t>(static_cast<uint32_t>(v));
    return 0;
  }
  std::ostringstream o;
  if (family == "fuse" && what == "show") {
    o << "programs " << p.fuse_programs << "\ntest_mode " << p.test_mode << "\nmanual " << p.manual_value << " "
      << p.manual_value2 << "\n";
  } else if (family == "tpcm" && what == "show") {
    o << "updates " << p.tpcm_updates << "\nparam " << p.tpcm_param << "\nlength " << p.tpcm_len << "\nsm3 "
      << Hex(std::vector<uint8_t>(p.tpcm_digest, p.tpcm_digest + 32)) << "\n";
  } else {
    return -EINVAL;
  }
  *reply = o.str();
  return 0;
}

// The extend branch goes straight to TpmProcess without p.mu, so it neither obeys the knobs nor
// adds to the records in PeriState. The other words work on that record under the lock.
int PspDevice::TpmControl(std::istringstream &in, std::string *reply) {
  std::string what, a;
  in >> what;
  uint64_t x = 0, y = 0;
  PeriState &p = *peri_;
  if (what == "extend") {
    // extend PCR HEX: TPM2_PCR_Extend of one digest (20, 32, 48 or 64
    // bytes: SHA-1, -256, -384, -512) with the empty password session.
    std::vector<uint8_t> d;
    if (!Num(in, 23, &x) || !(in >> a) || !FromHex(a, &d)) return -EINVAL;
    // The digest length alone picks the algorithm id; 0 marks any other length, an empty digest
    // included.
    const uint16_t alg = d.size() == 20 ? 0x04 : d.size() == 32 ? 0x0B : d.size() == 48 ? 0x0C : d.size() == 64 ? 0x0D : 0;
    if (alg == 0) return -EINVAL;
    std::vector<uint8_t> c;
    // Appends the low n bytes of v, most significant first: be(0x182, 4) adds 00 00 01 82.
    auto be = [&c](uint64_t v, int n) {
      for (int i = n - 1; i >= 0; --i) c.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    be(0x8002, 2);
    be(0, 4);  // size, below
    be(0x182, 4);
    be(x, 4);               // the PCR handle
    // The 9 counts the session fields that follow: handle 4, nonce size 2, attributes 1, password
    // size 2. It must change with them.
    be(9, 4);               // authorisation area: TPM_RS_PW, no nonce, no attributes, empty password
    be(0x40000009, 4);
    be(0, 2);
    be(0, 1);
    be(0, 2);
    be(1, 4);               // one digest
    be(alg, 2);
    c.insert(c.end(), d.begin(), d.end());
    const uint32_t n = static_cast<uint32_t>(c.size());
    // Patches the size left as zero at bytes 2 to 5. A 32-byte digest makes a command of 33 + 32 =
    // 65 bytes, so they become 00 00 00 41.
    for (int i = 0; i < 4; ++i) c[2 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    std::vector<uint8_t> r;
    if (!TpmProcess(c, &r)) return -ENODEV;
    // A response header is 10 bytes with the response code in bytes 6 to 9; a shorter answer or a
    // nonzero code counts as failure.
    if (r.size() < 10 || r[6] != 0 || r[7] != 0 || r[8] != 0 || r[9] != 0) return -EIO;
    return 0;
  }
  std::lock_guard<std::mutex> g(p.mu);
  if (what == "failcode") {
    // failcode N: failure mode with code N; failcode off: normal.
    std::streampos at = in.tellg();
    if (in >> a && a == "off") return p.tpm_failmode = false, 0;
    // Reading the line's last word sets eofbit, so the state is cleared before going back to let
    // Num read the same word again.
    in.clear();
    in.seekg(at);
    if (!Num(in, UINT32_MAX, &x)) return -EINVAL;
    p.tpm_failmode = true;
    p.tpm_failcode = static_cast<uint32_t>(x);
    return 0;
  }
  if (what == "pcr" && in >> a >> what && a == "empty" && (what == "on" || what == "off"))
    return p.pcr_empty = what == "on", 0;
  if (what == "respsize" && Num(in, UINT32_MAX, &x) && x != 0) return p.respsize_once = static_cast<uint32_t>(x), 0;
  // Both numbers must parse before either field is stored, so a bad line leaves an earlier
  // countdown as it was.
  if (what == "rc" && Num(in, 1u << 20, &x) && x != 0 && Num(in, UINT32_MAX, &y)) {
    p.rc_countdown = static_cast<uint32_t>(x);
    p.rc_value = static_cast<uint32_t>(y);
    return 0;
  }
  std::ostringstream o;
  if (what == "codes") {
    for (uint32_t cc : p.tpm_codes) o << "0x" << std::hex << cc << "\n";
  } else if (what == "last") {
    o << Hex(p.last_cmd) << "\n";
  } else if (what == "repairs") {
    o << p.repairs << "\n";
  } else if (what == "clear") {
    // Only the records are emptied; knobs such as tpm_failmode and pcr_empty keep their settings.
    p.tpm_codes.clear();
    p.last_cmd.clear();
    p.repairs = 0;
  } else {
    return -EINVAL;
  }
  *reply = o.str();
  return 0;
}

}  // namespace qlx::sim::psp
