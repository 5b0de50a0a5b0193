// labels: sim;mp
// Key handles over firmware session-key slots, against the simulated
// key-management service: one- and two-slot destruction (the command
// trace), a KEK handle's destruction that sends nothing, a refused second
// (or first) request after which a new destruction succeeds and close
// works, slots lost in a reboot counted as destroyed, no slot left after
// close (the store dump), SM4 copies of 0x82, 0x84 and KEK sources equal
// to their source with no temporary key left, 0x85 and 0x86 refused
// unsent, and refusals before any command. Oracles: the simulator's store
// dump (key material) and its trace.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "qlx_sdf.h"
#include "qlx_zor_batch.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_records.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/zor_child.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;
using qlx::test::psp::Count;

// Code the session keys here are made under and the one their handles carry. It differs from the
// seeded KEK's code, aa bb cc dd.
const uint8_t kCode[4] = {0x11, 0x22, 0x33, 0x44};

// The material of key |id| in the store dump, "" when it is not there.
std::string Material(const std::string &dump, uint32_t id) {
  // The id prints without leading zeros, so 0x02000005 is looked up as " key=0x2000005 ". The
  // closing space keeps an id from matching a longer one that starts with the same digits.
  char key[32];
  std::snprintf(key, sizeof key, " key=0x%x ", id);
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) {
    if (l.find(key) == std::string::npos) continue;
    const size_t p = l.find("material=");
    // 9 is the length of "material=". A line without that field gives "?", not "", because callers
    // read an empty result as "key not in the store".
    return p == std::string::npos ? "?" : l.substr(p + 9);
  }
  return "";
}

// Session keys (types 0x82 to 0x9F) in the store.
size_t SessionKeys(const std::string &dump) { return Count(dump, " key=0x8") + Count(dump, " key=0x9"); }

// A test body runs in a forked child through WithSession and reports by string: "" is a pass,
// anything else names the step that failed. The simulated machine belongs to the fixture, so the
// body can query its store and trace while the session is open.
class SdfKeySlots : public testing::Test {
 protected:
  SdfKeySlots() : m_(SdfMachine(2300, false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig());
    // This KEK has its own code, which a copy from it must present; kCode would not match.
    Ctl("psp km seed 0 0x02000005 000102030405060708090a0b0c0d0e0f aabbccdd");
  }
  std::string Ctl(const std::string &line) const {
    std::string r;
    if (m_.Ctl(line, &r) != 0) return "ctl failed: " + line;
    return r;
  }
  std::string Dump() const { return Ctl("psp km dump secrets"); }
  // The trace also holds frames from earlier steps, so callers compare this count with one taken
  // before the call under test.
  size_t Frames(const std::string &sub) const { return Count(Ctl("psp km trace 1024"), "sub=" + sub + " "); }
  std::string LastFrame(const std::string &sub) const {
    const auto l = qlx::test::psp::TraceLines(Ctl("psp km trace 1024"), "sub=" + sub + " ");
    // With no such frame the result is "", in which a search for "count=" finds nothing, so a
    // frame that was never sent fails the check.
    return l.empty() ? "" : l.back();
  }
  // A session key of |type| made by the firmware in a slot under kCode.
  static uint32_t MakeKey(uint32_t type) {
    zor_sym_keygen_req r;
    std::memset(&r, 0, sizeof r);
    r.flags = 0x00010002;
    // Only the type goes in, in the top byte: 0x84 becomes 0x84000000. On success the firmware has
    // replaced the field with the full id, slot number in the low 24 bits.
    r.key = type << 24;
    r.padding = 4;
    if (fill_auth_info(&r.wrap_auth, nullptr) != 0 || fill_auth_info(&r.key_auth, kCode) != 0) return 0;
    // The batch call and the single request each report a status, and both must be 0. A result of
    // 0 means no key was made.
    return zor_sym_keygen_sym_encrypt_batch(&r, 1) == 0 && r.status == 0 ? r.key : 0;
  }
  // |fn| with an open device and session in a forked child.
  std::string WithSession(const std::function<std::string(void *dev, void *s)> &fn) {
    // Device and session are opened inside the child, so no library state carries over from one
    // test to the next.
    return InChild([&]() -> std::string {
      void *d = nullptr, *s = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
      const std::string r = fn(d, s);
      // An error from the body returns at once, so a failing close cannot hide it.
      if (!r.empty()) return r;
      // A body may have closed the device itself, hence the validity check before closing.
      return device_handle_is_valid(d) && SDF_CloseDevice(d) != SDR_OK ? "close" : "";
    });
  }
  SimMachine m_;
};

TEST_F(SdfKeySlots, OneAndTwoSlotDestruction) {
  EXPECT_EQ(WithSession([&](void *, void *s) -> std::string {
              const uint32_t k128 = MakeKey(0x84), k192 = MakeKey(0x85);
              uint32_t sm4 = 0;
              if (k128 == 0 || k192 == 0 || copy_to_sessionkey_sm4(k128, kCode, nullptr, &sm4) != SDR_OK)
                return "keys";
              // A handle can own two slots: the key itself and its SM4 copy. One code serves both,
              // so a copy made with a null code has to open with kCode.
              sdf_key_handle *two = new_KeyHandle(s, k128, sm4, 128, kCode, 4);
              // An SM4 id of 0 means there is no second slot.
              sdf_key_handle *one = new_KeyHandle(s, k192, 0, 192, kCode, 4);
              // Both ids name the KEK, and kCode is not its code; that does not matter, as
              // destroying this handle must send nothing.
              sdf_key_handle *kek = new_KeyHandle(s, 0x02000005, 0x02000005, 128, kCode, 4);
              if (two == nullptr || one == nullptr || kek == nullptr) return "handles";
              const size_t before = Frames("0x1106");
              if (SDF_DestroyKey(s, two) != SDR_OK) return "two slots";
              // Both conditions are needed: two frames of one request each would give before + 2
              // and count=1.
              if (Frames("0x1106") != before + 1 || LastFrame("0x1106").find("count=2 ") == std::string::npos)
                return "two slots: one frame of two requests: " + LastFrame("0x1106");
              if (SDF_DestroyKey(s, one) != SDR_OK) return "one slot";
              if (LastFrame("0x1106").find("count=1 ") == std::string::npos) return "one slot: " + LastFrame("0x1106");
              // A KEK handle: nothing sent, the KEK stays.
              if (SDF_DestroyKey(s, kek) != SDR_OK || Frames("0x1106") != before + 2) return "KEK";
              const std::string dump = Dump();
              if (!Material(dump, k128).empty() || !Material(dump, sm4).empty() || !Material(dump, k192).empty())
                return "slots left: " + dump;
              return Material(dump, 0x02000005).empty() ? "the KEK went" : "";
            }),
            "");
}

TEST_F(SdfKeySlots, RefusedRequestThenAgain) {
  EXPECT_EQ(WithSession([&](void *, void *s) -> std::string {
              std::string errors;
              // Which request the firmware refuses (37: wrong code).
              for (int refused : {1, 0}) {
                // Request 0 of the frame carries key_id and request 1 the SM4 copy. With refused =
                // 1 the key goes and sm4 is kept; with refused = 0 it is the other way round.
                const uint32_t k = MakeKey(0x84);
                uint32_t sm4 = 0;
                if (k == 0 || copy_to_sessionkey_sm4(k, kCode, nullptr, &sm4) != SDR_OK) return "keys";
                sdf_key_handle *h = new_KeyHandle(s, k, sm4, 128, kCode, 4);
                if (h == nullptr) return "handle";
                Ctl("psp km rstatus 0x1106 1 " + std::to_string(refused) + " 37");
                const std::string who = refused == 1 ? "second: " : "first: ";
                if (SDF_DestroyKey(s, h) != SDR_PRKRERR) errors += who + "not refused\n";
                // The handle must still be registered with the session. If not, return now, since
                // the checks below read its fields.
                if (get_SessionKey(s, h) != h) return who + "handle gone";
                const std::string dump = Dump();
                // The destroyed slot left the handle; the refused one stays.
                const uint32_t kept = refused == 1 ? sm4 : k;
                if (Material(dump, kept).empty() || !Material(dump, refused == 1 ? k : sm4).empty())
                  errors += who + "slots " + dump;
                // The id of the destroyed slot is set to 0 and the other is unchanged, which is
                // how the next destruction knows what is left to send.
                if ((refused == 1 ? h->key_id : h->sm4_key_id) != 0 || (refused == 1 ? h->sm4_key_id : h->key_id) != kept)
                  errors += who + "ids in the handle\n";
                if (SDF_DestroyKey(s, h) != SDR_OK) errors += who + "second destroy\n";
                if (LastFrame("0x1106").find("count=1 ") == std::string::npos) errors += who + "resent the gone slot\n";
                if (!Material(Dump(), kept).empty()) errors += who + "slot left\n";
              }
              return errors;
            }),
            "");
}

TEST_F(SdfKeySlots, CloseStopsAtARealFailureAndCanBeRepeated) {
  EXPECT_EQ(WithSession([&](void *d, void *s) -> std::string {
              // Three handles of two slots and one of a single slot give close seven slots to
              // destroy.
              for (int i = 0; i < 3; ++i) {
                const uint32_t k = MakeKey(0x84);
                uint32_t sm4 = 0;
                if (k == 0 || copy_to_sessionkey_sm4(k, kCode, nullptr, &sm4) != SDR_OK) return "keys";
                if (new_KeyHandle(s, k, sm4, 128, kCode, 4) == nullptr) return "handle";
              }
              if (new_KeyHandle(s, MakeKey(0x86), 0, 256, kCode, 4) == nullptr) return "256";
              // Makes a destruction command fail as a whole, unlike rstatus above, which refuses a
              // single request.
              Ctl("psp km status 0x1106 2 5");
              if (SDF_CloseDevice(d) == SDR_OK) return "close passed a failure";
              // After a failed close both handles must stay valid, or the caller could not repeat
              // it and the remaining slots would be stranded.
              if (!session_handle_is_valid(s) || !device_handle_is_valid(d)) return "closed anyway";
              if (SDF_CloseDevice(d) != SDR_OK) return "second close";
              const std::string dump = Dump();
              return SessionKeys(dump) == 0 ? "" : "slots left after close: " + dump;
            }),
            "");
}

TEST_F(SdfKeySlots, SlotsGoneInARebootCountAsDestroyed) {
  EXPECT_EQ(WithSession([&](void *, void *s) -> std::string {
              const uint32_t k = MakeKey(0x84);
              uint32_t sm4 = 0;
              if (k == 0 || copy_to_sessionkey_sm4(k, kCode, nullptr, &sm4) != SDR_OK) return "keys";
              if (new_KeyHandle(s, k, sm4, 128, kCode, 4) == nullptr) return "handle";
              Ctl("psp km reboot");
              // Confirms the premise: the store has lost the keys while the handle still holds
              // their ids.
              if (SessionKeys(Dump()) != 0) return "the reboot kept session keys";
              // Closing the session destroys the handle with its stale ids; a slot that no longer
              // exists must not stop the close as a real failure does.
              return SDF_CloseSession(s) == SDR_OK ? "" : "close after the reboot";
            }),
            "");
}

TEST_F(SdfKeySlots, Sm4CopiesEqualTheirSource) {
  EXPECT_EQ(WithSession([&](void *, void *) -> std::string {
              std::string errors;
              const uint32_t kek_code_src = 0x02000005;
              const uint8_t kek_code[4] = {0xaa, 0xbb, 0xcc, 0xdd};
              struct Case {
                uint32_t id;
                const uint8_t *code;
              } cases[] = {{MakeKey(0x82), kCode}, {MakeKey(0x84), kCode}, {kek_code_src, kek_code}};
              for (const Case &c : cases) {
                if (c.id == 0) return "source key";
                // Counted afresh for each source, so that the check below sees just what this copy
                // added.
                const size_t keys = SessionKeys(Dump());
                uint32_t copy = 0;
                const uint8_t copy_code[4] = {5, 6, 7, 8};
                // The copy is of type 0x82 whatever the source's type, 0x84 and the KEK's 0x02
                // included.
                if (copy_to_sessionkey_sm4(c.id, c.code, copy_code, &copy) != SDR_OK || (copy >> 24) != 0x82) {
                  errors += "copy of " + std::to_string(c.id) + "\n";
                  continue;
                }
                const std::string dump = Dump();
                // Two missing keys would compare equal as "" and "", so the copy must also be
                // present.
                if (Material(dump, copy) != Material(dump, c.id) || Material(dump, copy).empty())
                  errors += "copy differs from " + std::to_string(c.id) + "\n";
                // The copy itself accounts for the one extra key; a temporary key left behind
                // would make it two.
                if (SessionKeys(dump) != keys + 1) errors += "a temporary key was left\n";
                // The copy opens with its own code.
                if (destroy_zor_key(copy & 0xFFFFFF, 0x82, copy_code) != SDR_OK) errors += "copy's code\n";
              }
              return errors;
            }),
            "");
}

TEST_F(SdfKeySlots, RefusalsSendNothing) {
  EXPECT_EQ(WithSession([&](void *d, void *s) -> std::string {
              void *other = nullptr;
              if (SDF_OpenSession(d, &other) != SDR_OK) return "second session";
              const uint32_t k = MakeKey(0x85);
              sdf_key_handle *h = new_KeyHandle(s, k, 0, 192, kCode, 4);
              sdf_key_handle *gone = new_KeyHandle(s, MakeKey(0x86), 0, 256, kCode, 4);
              if (h == nullptr || gone == nullptr || SDF_DestroyKey(s, gone) != SDR_OK) return "handles";
              // Taken after the set-up, whose key generation and destruction do send commands;
              // from here on the trace must not change.
              const std::string trace = Ctl("psp km trace 1024");
              uint32_t id = 0;
              zor_key_blob blob{};
              // The type in the top byte decides the refusal, so a made-up slot number will do.
              if (copy_to_sessionkey_sm4(0x85000001, kCode, nullptr, &id) != SDR_INARGERR) return "0x85 copied";
              if (copy_to_sessionkey_sm4(0x86000001, kCode, nullptr, &id) != SDR_INARGERR) return "0x86 copied";
              if (sessionkey_sm4_import(static_cast<sdf_session_handle *>(s), 0x02000005, &blob, nullptr, nullptr) != -1)
                return "import without an out pointer";
              // The handle h belongs to session s; a different session on the same device may not
              // destroy it.
              if (SDF_DestroyKey(other, h) != SDR_INARGERR) return "another session's handle";
              if (SDF_DestroyKey(s, gone) != SDR_INARGERR) return "a freed handle";
              if (Ctl("psp km trace 1024") != trace) return "something was sent";
              // The key behind h must have survived the refused destruction.
              return Material(Dump(), k).empty() ? "the key went" : "";
            }),
            "");
}

}  // namespace
