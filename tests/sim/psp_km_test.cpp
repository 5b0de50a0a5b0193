// The simulated PSP firmware's key-management service: frames in offset,
// legacy and guest-legacy mode with every bound answered by a status,
// authorisations and lockout, the key life cycle, device commands, images,
// encryption conversion (OpenSSL as the oracle), and on a host the store's
// persistence across a server restart and a reboot, the USB-key and
// virtual-instance commands and the knobs. Frames are built by hand.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_machine.h"
#include "support/temp_root.h"
#include "tests/sim/psp_support/km_client.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::psp;

// Bit 63 of a location field marks it as an offset into the frame instead of a physical address:
// kOff | 64 names byte 64 of the frame.
constexpr uint64_t kOff = 1ULL << 63;

// Each parameterised test gets a machine of its own, so codes, keys and knobs set in one test do
// not reach the next. m_ is declared before k_, hence built first and destroyed last, and the
// client lives entirely within the machine's lifetime.
class KmSim : public ::testing::TestWithParam<KmMode> {
 protected:
  KmSim() : m_(KmMachine(GetParam())), k_(GetParam()) {}
  // The command number Raw needs for the mode under test: 0x128 in offset mode, 0x120 in both
  // legacy modes.
  uint32_t Id() const { return GetParam() == KmMode::kOffset ? 0x128 : 0x120; }

  // Changes the system code of a VID and returns the frame's status. The old 36-byte authorisation
  // lies at 12 and the new one at 48, which gives the fixed part of 48 + 36 = 84 bytes.
  int SetSys(uint32_t old_code, uint32_t code, uint8_t vid = 0) {
    k_.Start(0x1009, 84);
    k_.Bytes(12, Auth(0x101, old_code).data(), 36);
    k_.Bytes(48, Auth(0x101, code).data(), 36);
    return k_.Send(vid);
  }
  // Batch: a zor_batch_head frame (records from |at|) of |recs|.
  int Batch(uint32_t sub, const std::vector<std::vector<uint8_t>> &recs, size_t at = 24, uint8_t vid = 0,
            const std::vector<uint8_t> &sys = {}) {
    // The length of the first record sets the stride for all, so callers must pass records of one
    // size. An empty list sends a count of 0.
    const size_t rl = recs.empty() ? 0 : recs[0].size();
    k_.Start(sub, static_cast<uint32_t>(at));
    k_.Put64(12, k_.pf().pa());
    k_.Put32(20, static_cast<uint32_t>(recs.size()));
    // The system authorisation fills bytes 24 to 59. A caller that passes one must also pass at =
    // 60, because records written from 24 would overwrite it.
    if (!sys.empty()) k_.Bytes(24, sys.data(), 36);
    for (size_t i = 0; i < recs.size(); ++i) k_.Bytes(at + rl * i, recs[i].data(), rl);
    return k_.Send(vid);
  }
  // A 48-byte generation record: the status is answered in its first word, the key id lies at 8
  // and the authorisation at 12. With records from 24, the second one's status is at 24 + 48 = 72.
  static std::vector<uint8_t> GenRec(uint32_t id, std::vector<uint8_t> auth) {
    std::vector<uint8_t> r(48, 0);
    std::memcpy(r.data() + 8, &id, 4);
    std::memcpy(r.data() + 12, auth.data(), 36);
    return r;
  }
  // A 44-byte record for checking or destroying a key. The id lies at 4 and the authorisation at
  // 8, each four bytes earlier than in a generation record, so the two kinds cannot be exchanged.
  static std::vector<uint8_t> AuthRec(uint32_t id, std::vector<uint8_t> auth) {
    std::vector<uint8_t> r(44, 0);
    std::memcpy(r.data() + 4, &id, 4);
    std::memcpy(r.data() + 8, auth.data(), 36);
    return r;
  }
  // Counted: 0x1002 or 0x1127 with |recs|.
  int Counted(uint32_t sub, const std::vector<std::vector<uint8_t>> &recs, uint8_t vid = 0) {
    // Needs at least one record, since the stride is read from the first; a count of 0 has to be
    // tested with a hand-built frame.
    const size_t rl = recs[0].size();
    k_.Start(sub, 16);
    k_.Put32(12, static_cast<uint32_t>(recs.size()));
    for (size_t i = 0; i < recs.size(); ++i) k_.Bytes(16 + rl * i, recs[i].data(), rl);
    return k_.Send(vid);
  }
  // State: bit 0 of the key-information answer for |id|.
  uint32_t State(uint32_t id, uint8_t vid = 0) {
    // The id goes in at 8 and the state comes back at 12 of the same record, so the answer is read
    // at 16 + 12 = 28 of the frame.
    std::vector<uint8_t> r(16, 0);
    std::memcpy(r.data() + 8, &id, 4);
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_EQ(Counted(0x1002, {r}, vid), 0);
    return k_.Get32(16 + 12);
  }
  std::string Dump(bool secrets = false) { return Ctl(m_, secrets ? "psp km dump secrets" : "psp km dump"); }

  SimMachine m_;
  KmClient k_;
};

TEST_P(KmSim, EveryBoundAnswersAStatusAndTheServiceKeepsServing) {
  // Unknown sub-commands.
  for (uint32_t sub : {0x1005u, 0x0904u, 0x1129u, 0xFFFFu}) {
    k_.Start(sub, 12);
    EXPECT_EQ(k_.Send(), 18) << std::hex << sub;
  }
  // Fixed parts and record areas beyond the frame (length field = size so
  // the frame itself is well formed), counts 0 and above 128.
  const struct {
    // size is both the frame's size and its length field; num_at 0 means that no count is written.
    // 0x1106 shows the record bound: 23 records need 24 + 23 * 44 = 1036 bytes of 1000, while 22
    // would need 992 and fit. A count of 0xFFFFFFFF for 0x1002 would wrap to a need of 0 bytes in
    // 32-bit arithmetic (16 + 16 * 0xFFFFFFFF).
    uint32_t sub, size, num_at, num;
    int status;
  } frames[] = {{0x1009, 80, 0, 0, 60},       {0x1001, 60, 0, 0, 60},     {0x1010, 2000, 0, 0, 60},
                {0x1127, 4096, 12, 0, 13},    {0x1127, 4096, 12, 129, 60}, {0x1127, 4096, 12, 128, 60},
                {0x1002, 4096, 12, 0xFFFFFFFF, 60}, {0x1003, 4096, 20, 0, 13}, {0x1106, 1000, 20, 23, 60},
                {0x10FF, 56, 0, 0, 60},       {0x0802, 8000, 0, 0, 60},    {0x0903, 20, 0, 0, 60},
                {0x1128, 4096, 12, 0, 13},    {0x1128, 4096, 12, 200, 60}};
  for (const auto &f : frames) {
    k_.Start(f.sub, 12, f.size);
    // Replaces the length field so that it agrees with the shortened size; the status then comes
    // from the sub-command's own bounds and not from a malformed frame.
    k_.Put32(4, f.size);
    if (f.num_at) k_.Put32(f.num_at, f.num);
    EXPECT_EQ(k_.Raw(Id()), f.status) << std::hex << f.sub << " " << std::dec << f.num;
  }
  // Locations: offsets beyond the frame or inside its fixed part, memory
  // that is not there, a 2 MiB piece crossed, addresses past 56 bits.
  const struct {
    // Each location is tried with a length of 1024. Offset 4000 ends at 5024, past 4096; offset 8
    // lies in the 28-byte fixed part; offset 0xFFFFFFFF plus 1024 would wrap to 1023 in 32 bits.
    // The address at 0x1FFFC0 leaves only 64 bytes before the 2 MiB boundary.
    uint64_t loc;
    int status;
  } locs[] = {{kOff | 4000, 60}, {kOff | 8, 60}, {kOff | 0xFFFFFFFF, 60}, {0x10, 3},
              {k_.pf().pa() + 0x1FFFC0, 60}, {0x4000000000000000ull, 60}};
  for (const auto &l : locs) {
    k_.Start(0x1008, 28);
    k_.Put32(4, 4096);
    k_.Put64(16, l.loc);
    k_.Put32(24, 1024);
    EXPECT_EQ(k_.Raw(Id()), l.status) << std::hex << l.loc;
  }
  // A record area of 0x1128 whose length does not match its count.
  k_.Start(0x1128, 40);
  k_.Put32(4, 4096);
  k_.Put32(12, 1);
  k_.Put64(16, kOff | 64);
  // One record is 88 bytes, so 87 contradicts the count of 1 although both areas lie inside the
  // frame and do not overlap (64 + 88 = 152, below 200).
  k_.Put32(24, 87);
  k_.Put64(28, kOff | 200);
  k_.Put32(36, 88);
  EXPECT_EQ(k_.Raw(Id()), 13);
  // Still serving: the test command and a good query.
  KmTest(k_.pf().va(), 41);
  // KmTest builds its frame directly in the page, while the Put and Get calls work on f(), so the
  // page is copied there before sending.
  k_.f().assign(k_.pf().va(), k_.pf().va() + 4096);
  // The test command goes out under 0x120 in every mode, not under Id(). It answers the number it
  // was given plus one, 41 becoming 42.
  EXPECT_EQ(k_.Raw(0x120), 0);
  EXPECT_EQ(k_.Get32(12), 42u);
  k_.Start(0x1001, 64);
  EXPECT_EQ(k_.Send(), 0);
  EXPECT_EQ(k_.Get32(16), 2400u);
}

TEST_P(KmSim, AuthorisationRightWrongAndLockout) {
  // A VID starts with the factory system code: the first change needs it,
  // under the system type word.
  k_.Start(0x1009, 84);
  k_.Bytes(12, Auth(1, FactoryCode()).data(), 36);
  k_.Bytes(48, Auth(0x101, 0x1111).data(), 36);
  // The code is right but the type word is 1 where 0x101 is needed, so the answer is 36 for the
  // type and not 37 for the code.
  EXPECT_EQ(k_.Send(), 36);
  EXPECT_EQ(SetSys(0x9999, 0x1111), 37);
  EXPECT_EQ(SetSys(FactoryCode(), 0x1111), 0);
  EXPECT_EQ(SetSys(0x9999, 0x2222), 37);
  EXPECT_EQ(SetSys(0x1111, 0x2222), 0);
  // A key and its authorisation.
  ASSERT_EQ(Batch(0x1003, {GenRec(0x82000001, Auth(1, 0xAAAA))}), 0);
  EXPECT_EQ(k_.Status(24), 0);
  const struct {
    // Rows differ from the good one in a single field, which ties each status to its cause: 37 for
    // the code, 36 for the type, 15 for a key that is not held.
    uint32_t id, type, code;
    int status;
  } checks[] = {{0x82000001, 1, 0xAAAA, 0}, {0x82000001, 1, 0xAAAB, 37}, {0x82000001, 0x101, 0xAAAA, 36},
                {0x82000002, 1, 0xAAAA, 15}};
  std::vector<std::vector<uint8_t>> recs;
  for (const auto &c : checks) recs.push_back(AuthRec(c.id, Auth(c.type, c.code)));
  // The frame answers 0 even though three of its four records fail. Record errors stand only in
  // the records, so both levels have to be checked.
  ASSERT_EQ(Counted(0x1127, recs), 0);
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(k_.Status(16 + 44 * i), checks[i].status) << i;
  // Change of a key's code: old checked, new in force.
  std::vector<uint8_t> ch(80, 0);
  // A change record is 80 bytes: the id at 4, the authorisation in force at 8 and the new one at
  // 44. The two blocks meet at 8 + 36 = 44.
  const uint32_t id = 0x82000001;
  std::memcpy(ch.data() + 4, &id, 4);
  std::memcpy(ch.data() + 8, Auth(1, 0xAAAA).data(), 36);
  std::memcpy(ch.data() + 44, Auth(1, 0xBBBB).data(), 36);
  ASSERT_EQ(Batch(0x1100, {ch}), 0);
  EXPECT_EQ(k_.Status(24), 0);
  ASSERT_EQ(Batch(0x1100, {ch}), 0);
  EXPECT_EQ(k_.Status(24), 37);  // the old code no longer matches
  ASSERT_EQ(Counted(0x1127, {AuthRec(id, Auth(1, 0xBBBB))}), 0);
  EXPECT_EQ(k_.Status(16), 0);
  // Lockout after N bad codes: then even the right code answers 39.
  Ctl(m_, "psp km lockout 3");
  // The bad code that reaches the limit still answers 37; the lock shows only from the next
  // attempt. With a limit of 3, attempts one to three give 37 and the fourth, with the right code,
  // gives 39.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Counted(0x1127, {AuthRec(id, Auth(1, 0xDEAD))}), 0);
    EXPECT_EQ(k_.Status(16), 37) << i;
  }
  ASSERT_EQ(Counted(0x1127, {AuthRec(id, Auth(1, 0xBBBB))}), 0);
  EXPECT_EQ(k_.Status(16), 39);
  EXPECT_EQ(SetSys(0x2222, 0x3333), 39);  // the system code too, for this VID
  // Guest commands carry VID 0, so a second VID can be addressed only in the other two modes. VID
  // 7 creates a key with the same id and a code of its own, which shows that keys are held per VID
  // as well as locks.
  if (GetParam() != KmMode::kGuest) {
    // Another VID is not locked out.
    ASSERT_EQ(Batch(0x1003, {GenRec(id, Auth(1, 0x5555))}, 24, 7), 0);
    ASSERT_EQ(Counted(0x1127, {AuthRec(id, Auth(1, 0x5555))}, 7), 0);
    EXPECT_EQ(k_.Status(16), 0);
  }
  Ctl(m_, "psp km unlock");
  ASSERT_EQ(Counted(0x1127, {AuthRec(id, Auth(1, 0xBBBB))}), 0);
  EXPECT_EQ(k_.Status(16), 0);
  // Codes never reach the trace.
  const std::string t = Ctl(m_, "psp km trace");
  // Proves first that the checks were traced at all; without it the two searches for the code
  // would also pass on an empty trace.
  EXPECT_NE(t.find("sub=0x1127"), std::string::npos);
  EXPECT_EQ(t.find("bbbb"), std::string::npos);
  EXPECT_EQ(t.find("48059"), std::string::npos);  // 0xBBBB in decimal
}

TEST_P(KmSim, KeyGenerationInformationRefreshUsageAndDestruction) {
  const struct {
    // Records run in order and a failure does not stop the batch: the second row repeats the first
    // one's id and gets 35 because that key exists by then, while the rows after it still succeed
    // or fail on their own.
    uint32_t id, type;
    int status;
  } gens[] = {{0x82000001, 1, 0},  {0x82000001, 1, 35}, {0x82000000, 1, 40}, {0x0A000000, 1, 19},
              {0x83000001, 1, 14}, {0x82FFFFFF, 1, 16}, {0x86000002, 1, 0},  {0x89000003, 1, 0},
              {0x84000004, 0x101, 36}};
  std::vector<std::vector<uint8_t>> recs;
  for (const auto &g : gens) recs.push_back(GenRec(g.id, Auth(g.type, 7)));
  ASSERT_EQ(Batch(0x1003, recs), 0);
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(k_.Status(24 + 48 * i), gens[i].status) << i;
  const struct {
    uint32_t id;
    int status;
    // info is the word at 4 of the record and state the word at 12. A key that is not held
    // (0x84000004, whose generation failed) is still a good query with both words 0; only the
    // unknown type 0x83 answers an error.
    uint32_t info, state;
  } infos[] = {{0x82000001, 0, 16, 1}, {0x86000002, 0, 32, 1}, {0x89000003, 0, 32, 1},
               {0x84000004, 0, 0, 0},  {0x0A000000, 0, 32, 1}, {0x83000001, 14, 0, 0}};
  recs.clear();
  for (const auto &i : infos) {
    std::vector<uint8_t> r(16, 0);
    std::memcpy(r.data() + 8, &i.id, 4);
    recs.push_back(r);
  }
  ASSERT_EQ(Counted(0x1002, recs), 0);
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(k_.Status(16 + 16 * i), infos[i].status) << i;
    EXPECT_EQ(k_.Get32(16 + 16 * i + 4), infos[i].info) << i;
    EXPECT_EQ(k_.Get32(16 + 16 * i + 12), infos[i].state) << i;
  }
  // Refresh: new material under the key's own code.
  const std::string before = Dump(true);
  // The two failing records come first on purpose: the wrong code gives 37 at 24, the missing key
  // 15 at 24 + 48 = 72, and the good record at 120 must still be carried out.
  ASSERT_EQ(Batch(0x1004, {GenRec(0x82000001, Auth(1, 8)), GenRec(0x82000005, Auth(1, 7)),
                           GenRec(0x82000001, Auth(1, 7))}),
            0);
  EXPECT_EQ(k_.Status(24), 37);
  EXPECT_EQ(k_.Status(72), 15);
  EXPECT_EQ(k_.Status(120), 0);
  const std::string after = Dump(true);
  // Returns the dump's text from the key to the end of its line, or an empty string if the key is
  // not there. If the refreshed key were missing from both dumps, the comparison for inequality
  // would fail.
  auto line = [](const std::string &d, const std::string &key) {
    size_t p = d.find(key);
    return p == std::string::npos ? std::string() : d.substr(p, d.find('\n', p) - p);
  };
  EXPECT_NE(line(before, "key=0x82000001"), line(after, "key=0x82000001"));
  // A refresh must touch only the key it names.
  EXPECT_EQ(line(before, "key=0x86000002"), line(after, "key=0x86000002"));
  // Usage: three keys held.
  k_.Start(0x100F, 334);
  ASSERT_EQ(k_.Send(), 0);
  // Of the nine generation records only 0x82000001, 0x86000002 and 0x89000003 succeeded, and the
  // refresh added none.
  EXPECT_EQ(k_.Get32(12), 3u);
  // Generation under the system code.
  const std::vector<std::vector<uint8_t>> kek = {GenRec(0x02000001, Auth(1, 9))};
  EXPECT_EQ(Batch(0x10FF, kek, 60, 0, Auth(0x101, 1)), 37);  // not the factory code
  ASSERT_EQ(SetSys(FactoryCode(), 0x77), 0);
  EXPECT_EQ(Batch(0x10FF, kek, 60, 0, Auth(0x101, 0x78)), 37);
  ASSERT_EQ(Batch(0x10FF, kek, 60, 0, Auth(0x101, 0x77)), 0);
  EXPECT_EQ(k_.Status(60), 0);
  // Destruction: own code, whole types and device keys under the system code.
  const struct {
    // The order of rows matters, as each sees the effect of those before it: the wrong code leaves
    // the key, the right one destroys it and the repeat finds nothing (15). An id with its low 24
    // bits all ones names a whole type, which the key's own code cannot destroy.
    uint32_t id, type, code;
    int status;
  } kills[] = {{0x82000001, 1, 8, 37},        {0x82000001, 1, 7, 0},        {0x82000001, 1, 7, 15},
               {0x86FFFFFF, 1, 7, 36},        {0x86FFFFFF, 0x101, 0x76, 37}, {0x86FFFFFF, 0x101, 0x77, 0},
               {0x0B000000, 0x101, 0x77, 0},  {0x02000001, 0x101, 0x77, 0}};
  recs.clear();
  for (const auto &d : kills) recs.push_back(AuthRec(d.id, Auth(d.type, d.code)));
  ASSERT_EQ(Batch(0x1106, recs), 0);
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(k_.Status(24 + 44 * i), kills[i].status) << i;
  // 0x86000002 was never named by itself; it went with its whole type. The last two queries show
  // that another device key and a key of another type stayed.
  EXPECT_EQ(State(0x86000002), 0u);
  EXPECT_EQ(State(0x0B000000), 0u);
  EXPECT_EQ(State(0x0A000000), 1u);
  EXPECT_EQ(State(0x89000003), 1u);
}

TEST_P(KmSim, DeviceInformationConfigurationAndCertificates) {
  k_.Start(0x0001, 20);
  k_.Put32(4, 20);
  EXPECT_EQ(k_.Send(), 0);
  k_.Start(0x1001, 64);
  // The smallest length accepted: exactly the 64-byte fixed part. The same command with 60 bytes
  // is refused with 60 in the bounds test.
  k_.Put32(4, 64);
  ASSERT_EQ(k_.Send(), 0);
  EXPECT_EQ(k_.Get32(16), 2400u);
  if (GetParam() != KmMode::kGuest) {
    EXPECT_EQ(k_.Get32(32), 0x33221100u);  // serial from the chip id
  }
  k_.Start(0x1010, 2244);
  ASSERT_EQ(k_.Send(), 0);
  EXPECT_EQ(k_.Get32(16), 2400u);
  // External key buffer: a physical address and a size (a guest's
  // address is not translated without a map table, so hosts only).
  if (GetParam() != KmMode::kGuest) {
    const struct {
      // The address at 0x1FF000 leaves 4096 bytes before the 2 MiB boundary and 8192 are asked
      // for, hence 60. The last row ends at 4090 + 16 = 4106, past the page. A size of 0 is a bad
      // parameter (13), not a bound.
      uint64_t at;
      uint32_t size;
      int status;
    } ext[] = {{k_.pf().pa() + 0x180000, 4096, 0}, {k_.pf().pa() + 0x180000, 0, 13}, {0x10, 4096, 3},
               {k_.pf().pa() + 0x1FF000, 8192, 60}, {kOff | 4090, 16, 60}};
    for (const auto &e : ext) {
      k_.Start(0x1000, 24);
      k_.Put32(4, 24);
      k_.Put64(12, e.at);
      k_.Put32(20, e.size);
      EXPECT_EQ(k_.Send(), e.status) << std::hex << e.at;
    }
  }
  // Configuration under the system code.
  auto set = [&](uint8_t item, uint8_t fill, uint32_t code) {
    k_.Start(0x100B, 113);
    k_.Bytes(12, Auth(0x101, code).data(), 36);
    k_.f()[48] = item;
    std::memset(k_.f().data() + 49, fill, 64);
    return k_.Send();
  };
  // The code 1 is refused here and accepted two lines on, because the VID still has its factory
  // code until SetSys has run.
  EXPECT_EQ(set(2, 0x5A, 1), 37);
  ASSERT_EQ(SetSys(FactoryCode(), 1), 0);
  EXPECT_EQ(set(2, 0x5A, 1), 0);
  EXPECT_EQ(set(9, 0, 1), 14);
  // Item 4 cannot be written, yet the table below reads it with status 0; item 9 is refused for
  // its number.
  EXPECT_EQ(set(4, 0, 1), 14);
  const struct {
    uint8_t item;
    int status;
    uint8_t first;
  } shows[] = {{2, 0, 0x5A}, {0, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 14, 0}};
  for (const auto &s : shows) {
    k_.Start(0x100C, 77);
    k_.f()[12] = s.item;
    EXPECT_EQ(k_.Send(), s.status) << int(s.item);
    if (s.status == 0) {
      EXPECT_EQ(k_.f()[13], s.first) << int(s.item);
    }
  }
  k_.Start(0x100C, 77);
  k_.f()[12] = 2;
  ASSERT_EQ(k_.Send(), 0);
  // The last of the 64 data bytes, at 13 + 63 = 76, which is the end of the 77-byte frame. It
  // shows that the whole item was stored and not just its first byte.
  EXPECT_EQ(k_.f()[13 + 63], 0x5A);
  // Certificate export: a size query answers 5 with the length.
  k_.Start(0x1008, 28);
  ASSERT_EQ(k_.Send(), 5);
  const uint32_t n = k_.Get32(24);
  // The certificate starts with a 14-character mark, compared below, so it has to be longer than
  // that.
  EXPECT_GT(n, 14u);
  k_.Start(0x1008, 28);
  // One byte too few must answer like a size query, with 5, and not deliver a cut certificate.
  k_.Put32(24, n - 1);
  int cert = k_.Sub(16, std::vector<uint8_t>(n - 1));
  EXPECT_EQ(k_.Send(), 5);
  k_.Start(0x1008, 28);
  k_.Put32(24, 1024);
  cert = k_.Sub(16, std::vector<uint8_t>(1024));
  ASSERT_EQ(k_.Send(), 0);
  // The capacity given was 1024; the field comes back with the true length, the same one the size
  // query answered.
  EXPECT_EQ(k_.Get32(24), n);
  EXPECT_EQ(std::string(k_.SubData(cert).begin(), k_.SubData(cert).begin() + 14), "QLXSIM-DEVCERT");
  k_.Start(0x1008, 28);
  k_.Put32(12, 7);
  // With no buffer this would be a size query and answer 5. The 32 shows that the word at 12 is
  // checked first.
  EXPECT_EQ(k_.Send(), 32);
  // "tp" certificate import under the system code.
  auto tp = [&](uint32_t len, uint32_t code) {
    k_.Start(0x100A, 36);
    k_.Put32(20, len);
    k_.Put32(32, 36);
    k_.Sub(12, std::vector<uint8_t>(152, 0x33));
    k_.Sub(24, Auth(0x101, code));
    return k_.Send();
  };
  EXPECT_EQ(tp(152, 2), 37);
  EXPECT_EQ(tp(151, 1), 13);
  EXPECT_EQ(tp(152, 1), 0);
  EXPECT_NE(Dump().find("tp_cert=152"), std::string::npos);
}

TEST_P(KmSim, ImagesAndBackupsRoundTripAndTamperedOnesGive9) {
  ASSERT_EQ(SetSys(FactoryCode(), 0x42), 0);
  ASSERT_EQ(Batch(0x1003, {GenRec(0x82000001, Auth(1, 5))}), 0);
  // Taken with the secrets, so that the comparisons after each load prove the material itself came
  // back and not just the key's id.
  const std::string keys = Dump(true);
  // Key image: size query, fetch, load.
  k_.Start(0x1007, 24);
  ASSERT_EQ(k_.Send(), 5);
  const uint32_t n = k_.Get32(20);
  ASSERT_GT(n, 40u);
  k_.Start(0x1007, 24);
  k_.Put32(20, n);
  int s = k_.Sub(12, std::vector<uint8_t>(n));
  ASSERT_EQ(k_.Send(), 0);
  ASSERT_EQ(k_.Get32(20), n);
  const std::vector<uint8_t> image = k_.SubData(s);
  // The key is destroyed before loading, otherwise a load that did nothing would pass.
  ASSERT_EQ(Batch(0x1106, {AuthRec(0x82000001, Auth(1, 5))}), 0);
  ASSERT_EQ(State(0x82000001), 0u);
  auto load = [&](uint32_t sub, std::vector<uint8_t> img, uint32_t code = 0x42) {
    // A key image is loaded without any code, with location and length at 12 and 20. A backup
    // needs the system authorisation at 12, which moves them to 52 and 60.
    if (sub == 0x1006) {
      k_.Start(0x1006, 24);
      k_.Put32(20, static_cast<uint32_t>(img.size()));
      k_.Sub(12, std::move(img));
    } else {
      k_.Start(0x100E, 76);
      k_.Bytes(12, Auth(0x101, code).data(), 36);
      k_.Put32(60, static_cast<uint32_t>(img.size()));
      k_.Sub(52, std::move(img));
    }
    return k_.Send();
  };
  std::vector<uint8_t> bad = image;
  bad[bad.size() / 2] ^= 1;
  EXPECT_EQ(load(0x1006, bad), 9);
  EXPECT_EQ(load(0x1006, std::vector<uint8_t>(image.begin(), image.begin() + 20)), 9);
  EXPECT_EQ(load(0x100E, image), 9);  // a key image is no backup
  // Three refused loads must leave the store as it was, with nothing taken from a bad image.
  EXPECT_EQ(State(0x82000001), 0u);
  EXPECT_EQ(load(0x1006, image), 0);
  EXPECT_EQ(State(0x82000001), 1u);
  EXPECT_EQ(Dump(true), keys);
  // Backup under the system code: size query, fetch, restore.
  auto backup = [&](uint32_t cap, uint32_t code, uint32_t mode = 0) {
    k_.Start(0x100D, 88);
    k_.Bytes(12, Auth(0x101, code).data(), 36);
    // A capacity of 0 makes this a size query, marked by bit 31 of the mode word. No image area is
    // added then, and the returned handle is -1 and must not be used.
    k_.Put32(48, mode | (cap == 0 ? 0x80000000u : 0));
    k_.Put32(60, cap);
    int img = cap ? k_.Sub(52, std::vector<uint8_t>(cap)) : -1;
    // Mode 2 takes two further areas: 100 bytes whose location and length are at 64 and 72, and a
    // 64-byte one at 76 and 84, whose length is checked after the call.
    if (mode == 2) {
      k_.Put32(72, 100);
      k_.Sub(64, std::vector<uint8_t>(100, 0xC4));
      k_.Put32(84, 64);
      k_.Sub(76, std::vector<uint8_t>(64));
    }
    return std::make_pair(k_.Send(), img);
  };
  EXPECT_EQ(backup(0, 0x41).first, 37);
  ASSERT_EQ(backup(0, 0x42).first, 5);
  const uint32_t bn = k_.Get32(60);
  auto [st, bi] = backup(bn, 0x42);
  ASSERT_EQ(st, 0);
  // Copied out now, because the next backup builds a new frame in the same client.
  const std::vector<uint8_t> bimg = k_.SubData(bi);
  ASSERT_EQ(backup(bn, 0x42, 2).first, 0);
  EXPECT_EQ(k_.Get32(84), 64u);
  ASSERT_EQ(Batch(0x1106, {AuthRec(0x82000001, Auth(1, 5))}), 0);
  bad = bimg;
  bad[bad.size() - 1] ^= 0x80;
  EXPECT_EQ(load(0x100E, bad), 9);
  // The image is intact here, so the 37 comes from the system code alone.
  EXPECT_EQ(load(0x100E, bimg, 0x43), 37);
  EXPECT_EQ(load(0x1006, bimg), 9);  // a backup is no key image
  EXPECT_EQ(load(0x100E, bimg), 0);
  EXPECT_EQ(Dump(true), keys);
}

// Sm4: the oracle (OpenSSL) for the conversion.
std::vector<uint8_t> Sm4(const std::vector<uint8_t> &key, const uint8_t *iv, const std::vector<uint8_t> &in, bool enc) {
  // One block more than the input, as the OpenSSL update and final calls may write up to a block
  // beyond it.
  std::vector<uint8_t> out(in.size() + 16);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_CipherInit_ex(c, iv ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(), iv, enc);
  // Without padding the output is as long as the input, but the input must be a multiple of 16
  // bytes; the 48 bytes used here are. The call has to follow the init, which selects the cipher.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST_P(KmSim, EncryptionConversionMatchesOpenSsl) {
  const std::vector<uint8_t> k1(16, 0x11), k2 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // The last seed argument is the key's code as bytes, low byte first: 01000000 is the code 1 used
  // in the cases below and 02000000 the code 2. The material equals k1 and k2.
  Ctl(m_, "psp km seed 0 0x02000001 11111111111111111111111111111111 01000000");
  Ctl(m_, "psp km seed 0 0x82000002 000102030405060708090a0b0c0d0e0f 02000000");
  std::vector<uint8_t> pt(48);
  for (size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<uint8_t>(i * 7);
  uint8_t iv[16];
  std::memset(iv, 0x3C, 16);
  const std::vector<uint8_t> ct = Sm4(k1, iv, pt, true);
  auto rec = [&](uint32_t id, uint32_t code, uint32_t mode, uint32_t len) {
    std::vector<uint8_t> r(88, 0);
    std::memcpy(r.data() + 8, &id, 4);
    std::memcpy(r.data() + 12, Auth(1, code).data(), 36);
    std::memcpy(r.data() + 52, &mode, 4);
    // Bit 0 of the mode says that no IV is used. 0x402 has it clear, so the IV goes in at 56 with
    // its length 16 at 72; 0x401 has it set and both stay zero.
    if ((mode & 1) == 0) {
      std::memcpy(r.data() + 56, iv, 16);
      r[72] = 16;
    }
    std::memcpy(r.data() + 84, &len, 4);
    return r;
  };
  const struct {
    // Each case breaks one side at most, and the error must show in that side's record only: a
    // wrong source code gives 37 there and 0 in the target. Capacity 16 is less than the 48 bytes
    // produced, hence 5.
    uint32_t from_id, from_code, to_id, to_code, cap;
    int from_status, to_status;
  } cases[] = {{0x02000001, 1, 0x82000002, 2, 64, 0, 0},  {0x02000001, 9, 0x82000002, 2, 64, 37, 0},
               {0x84000001, 1, 0x82000002, 2, 64, 14, 0}, {0x02000001, 1, 0x84000002, 2, 64, 0, 14},
               {0x02000001, 1, 0x82000002, 2, 16, 0, 5},  {0x02000001, 1, 0x82000003, 2, 64, 0, 15}};
  const uint32_t num = sizeof cases / sizeof cases[0];
  std::vector<uint8_t> from, to;
  for (const auto &c : cases) {
    std::vector<uint8_t> a = rec(c.from_id, c.from_code, 0x402, static_cast<uint32_t>(ct.size()));
    std::vector<uint8_t> b = rec(c.to_id, c.to_code, 0x401, c.cap);
    from.insert(from.end(), a.begin(), a.end());
    to.insert(to.end(), b.begin(), b.end());
  }
  k_.Start(0x1128, 40, 8192);
  k_.Put32(12, num);
  k_.Put32(24, 88 * num);
  k_.Put32(36, 88 * num);
  const int fa = k_.Sub(16, from), ta = k_.Sub(28, to);
  std::vector<int> outs;
  for (uint32_t i = 0; i < num; ++i) {
    // A third argument makes the location field relative to an earlier area instead of the frame's
    // head. For record 2 it is byte 88 * 2 + 76 = 252 of the area fa, so both areas must exist
    // before this loop.
    k_.Sub(88 * i + 76, ct, fa);
    // The fill byte 0xEE marks bytes the service has not written, for the check behind the output.
    outs.push_back(k_.Sub(88 * i + 76, std::vector<uint8_t>(cases[i].cap, 0xEE), ta));
  }
  ASSERT_EQ(k_.Send(), 0);
  // The service has to decrypt CBC under the first key and encrypt ECB under the second; the
  // expected value comes from the plain text directly, without using the service's result.
  const std::vector<uint8_t> want = Sm4(k2, nullptr, pt, true);
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *fr = k_.SubData(fa).data() + 88 * i, *tr = k_.SubData(ta).data() + 88 * i;
    EXPECT_EQ(static_cast<int>(U32(fr)), cases[i].from_status) << i;
    EXPECT_EQ(static_cast<int>(U32(tr)), cases[i].to_status) << i;
    if (cases[i].from_status == 0 && cases[i].to_status == 0) {
      EXPECT_EQ(U32(tr + 84), want.size());
      const std::vector<uint8_t> &o = k_.SubData(outs[i]);
      EXPECT_EQ(std::vector<uint8_t>(o.begin(), o.begin() + 48), want) << i;
      EXPECT_EQ(o[48], 0xEE);  // nothing past the output
    }
    if (cases[i].to_status == 5) {
      // With too small a capacity the field answers the length needed, 48, so that a caller can
      // retry.
      EXPECT_EQ(U32(tr + 84), 48u);
    }
  }
  // Knob: the output length answered beyond the capacity given.
  Ctl(m_, "psp km overlong 0x1128 on");
  k_.Start(0x1128, 40, 8192);
  k_.Put32(12, 1);
  k_.Put32(24, 88);
  k_.Put32(36, 88);
  const int f1 = k_.Sub(16, rec(0x02000001, 1, 0x402, 48)), t1 = k_.Sub(28, rec(0x82000002, 2, 0x401, 64));
  k_.Sub(76, ct, f1);
  k_.Sub(76, std::vector<uint8_t>(64), t1);
  ASSERT_EQ(k_.Send(), 0);
  EXPECT_EQ(U32(k_.SubData(t1).data()), 0u);
  // The conversion yields 48 bytes in an area of 64, but the knob makes the record claim 64 + 16 =
  // 80 with status 0. A client must not trust that length.
  EXPECT_EQ(U32(k_.SubData(t1).data() + 84), 64u + 16);
}

// ---- Host only: persistence, instances, USB key, knobs. ----

// Server: runs "qlxsim --root ROOT CMD" for the machine; its exit status.
int Server(const SimMachine &m, const char *cmd) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // In the child, getppid is the test process, so that is the owner the server is given and not
    // the short-lived child.
    const std::string exe = SimMachine::ServerPath(), owner = std::to_string(getppid());
    execl(exe.c_str(), exe.c_str(), "--root", m.root().c_str(), "--owner", owner.c_str(), cmd,
          static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output inherited
    // from the test process; 127 reaches the caller as an ordinary non-zero result.
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  qlx::test::ResetSeamCaches();
  // A server ended by a signal gives -1, as a failed fork or wait does, so any result but 0 is a
  // failure.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Restart: stops and starts the machine's server in the same root.
void Restart(const SimMachine &m) {
  // A fatal assertion in this helper returns from the helper only; the calling test goes on and
  // fails at its next checks.
  ASSERT_EQ(Server(m, "stop"), 0);
  ASSERT_EQ(Server(m, "start"), 0);
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string FileText(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string DeviceLines(const std::string &dump) {
  std::istringstream in(dump);
  std::string l, out;
  // rfind with position 0 matches only at the start of a line, so a line that merely contains
  // these words is left out.
  while (std::getline(in, l))
    if (l.rfind("device ", 0) == 0 || l.rfind("cert ", 0) == 0) out += l + "\n";
  return out;
}

TEST(KmStore, SurvivesARestartAndARebootKeepsOnlyDeviceKeysAndCertificate) {
  SimMachine m(KmMachine(KmMode::kOffset));
  const std::string dir = m.root() + "/var/lib/qlxsim/psp";
  Ctl(m, "psp km seed 0 0x82000009 a1a2a3a4a5a6a7a8a9aaabacadaeafb0 01000000");
  Ctl(m, "psp km sysauth 0 0a0b0c0d");
  const std::string before = Ctl(m, "psp km dump secrets");
  ASSERT_NE(before.find("material=a1a2a3a4"), std::string::npos);
  // Files: 0600, no material in the clear.
  for (const char *f : {"/km_store.bin", "/km_root.key"}) {
    struct stat st;
    ASSERT_EQ(stat((dir + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // Searches for the first six raw bytes of the seeded material; the dump shows the same bytes as
  // hexadecimal text.
  EXPECT_EQ(FileText(dir + "/km_store.bin").find("\xa1\xa2\xa3\xa4\xa5\xa6"), std::string::npos);
  Restart(m);
  EXPECT_EQ(Ctl(m, "psp km dump secrets"), before);
  // A key image, then a reboot.
  std::vector<uint8_t> image;
  {
    KmClient k(KmMode::kOffset);
    k.Start(0x1007, 24, 8192);
    k.Put32(20, 4000);
    const int s = k.Sub(12, std::vector<uint8_t>(4000));
    ASSERT_EQ(k.Send(), 0);
    // The area has room for 4000 bytes; only the length answered at 20 belongs to the image, and
    // the rest is cut off before it is loaded later.
    image.assign(k.SubData(s).begin(), k.SubData(s).begin() + k.Get32(20));
  }
  Ctl(m, "psp km reboot");
  const std::string rebooted = Ctl(m, "psp km dump secrets");
  EXPECT_EQ(rebooted.find("vid="), std::string::npos) << rebooted;
  EXPECT_EQ(DeviceLines(rebooted), DeviceLines(before));
  // Guards the comparison above, which two empty strings would also satisfy.
  EXPECT_FALSE(DeviceLines(before).empty());
  Restart(m);
  // The reboot's effect must itself be stored: a restart after it may not bring the old keys back
  // from the file.
  EXPECT_EQ(Ctl(m, "psp km dump secrets"), rebooted);
  KmClient k(KmMode::kOffset);
  k.Start(0x1006, 24, 8192);
  k.Put32(20, static_cast<uint32_t>(image.size()));
  k.Sub(12, image);
  ASSERT_EQ(k.Send(), 0);
  // Loading the image taken before the reboot brings back the complete earlier dump, material
  // included.
  EXPECT_EQ(Ctl(m, "psp km dump secrets"), before);
}

TEST(KmStore, ADamagedStoreIsNeitherUsedNorWiped) {
  SimMachine m(KmMachine(KmMode::kOffset));
  Ctl(m, "psp km seed 0 0x82000001 00112233445566778899aabbccddeeff 01000000");
  const std::string file = m.root() + "/var/lib/qlxsim/psp/km_store.bin";
  // The server is stopped first, so the file is not in use or rewritten while the test alters it.
  ASSERT_EQ(Server(m, "stop"), 0);
  std::string good = FileText(file), bad = good;
  bad[bad.size() / 2] ^= 1;
  // The temporary stream is closed at the end of the statement, so all bytes are in the file
  // before the server starts.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
  EXPECT_NE(Server(m, "start"), 0);
  EXPECT_EQ(FileText(file), bad);  // left for inspection, not replaced by an empty store
  std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
  // With the original bytes put back the same store starts again, so the refusal came from the one
  // flipped bit.
  ASSERT_EQ(Server(m, "start"), 0);
  EXPECT_NE(Ctl(m, "psp km dump").find("key=0x82000001"), std::string::npos);
}

TEST(KmStore, DumpHidesMaterialUnlessAsked) {
  SimMachine m(KmMachine(KmMode::kLegacy));
  // Seeded through the control interface for VID 3, so no command frame is needed.
  Ctl(m, "psp km seed 3 0x82000001 00112233445566778899aabbccddeeff 01000000");
  const std::string d = Ctl(m, "psp km dump");
  EXPECT_NE(d.find("vid=3 key=0x82000001 len=16"), std::string::npos) << d;
  EXPECT_EQ(d.find("material"), std::string::npos);
  EXPECT_EQ(d.find("00112233"), std::string::npos);
  EXPECT_NE(Ctl(m, "psp km dump secrets").find("material=00112233445566778899aabbccddeeff"), std::string::npos);
  // Refused knob lines.
  for (const char *bad : {"psp km seed 0 0x82000000 00 01000000", "psp km seed 0 0x82000001 0g 01000000",
                          "psp km sysauth 0 0102", "psp km lockout 0", "psp km overlong 0x1001 on",
                          "psp km status 0x1002 0 5", "psp km bogus"})
    EXPECT_EQ(m.Ctl(bad), -EINVAL) << bad;
}

TEST(KmKnobs, StatusOfTheNthSubCommandAndAnswersBeyondCapacity) {
  SimMachine m(KmMachine(KmMode::kOffset));
  KmClient k(KmMode::kOffset);
  // Gives the second 0x1001 from now on the status 42, once: the sequence is 0, 42, 0.
  Ctl(m, "psp km status 0x1001 2 42");
  for (int want : {0, 42, 0}) {
    k.Start(0x1001, 64);
    EXPECT_EQ(k.Send(), want);
  }
  EXPECT_NE(Ctl(m, "psp km trace 2").find("sub=0x1001 vid=0 size=4096 length=4096 status=42"), std::string::npos);
  // Certificate length beyond the capacity given.
  Ctl(m, "psp km overlong 0x1008 on");
  k.Start(0x1008, 28);
  k.Put32(24, 512);
  k.Sub(16, std::vector<uint8_t>(512));
  ASSERT_EQ(k.Send(), 0);
  // The area was given as 512 bytes and the answer claims 64 more, still with status 0.
  EXPECT_EQ(k.Get32(24), 512u + 64);
  Ctl(m, "psp km overlong 0x1008 off");
  // Nonce length beyond the 128-byte area.
  Ctl(m, "psp km overlong 0x800 on");
  k.Start(0x800, 144);
  // The nonce area is 128 bytes, from 16 to the end of the 144-byte frame. Only 16 bytes are asked
  // for, so the long answer comes from the knob and not from the request.
  k.Put32(12, 16);
  ASSERT_EQ(k.Send(), 0);
  EXPECT_GT(k.Get32(12), 128u);
  // All-instance usage that claims more records than the area holds.
  Ctl(m, "psp km overlong 0x903 on");
  k.Start(0x903, 28, 21024);
  ASSERT_EQ(k.Send(), 0);
  uint16_t cnt;
  // The count is a 16-bit field at 22, so it is copied out by itself; a 32-bit read would take in
  // the two bytes after it.
  std::memcpy(&cnt, k.f().data() + 22, 2);
  EXPECT_EQ(cnt, 65);
}

TEST_P(KmSim, InstancesCreateUsageBackupRestoreDestroy) {
  const SimMachine &m = m_;
  KmClient &k = k_;
  auto create = [&](uint8_t mode, uint16_t count, const char *label) {
    k.Start(0x900, 277);
    // Bit 7 of the mode byte says that a label follows. Its length is at 209 and its text from 213
    // to the frame's end at 277, so a label may have at most 64 bytes.
    k.f()[12] = mode | (label ? 0x80 : 0);
    k.Put16(15, count);
    if (label) {
      k.Put32(209, static_cast<uint32_t>(std::strlen(label)));
      std::memcpy(k.f().data() + 213, label, std::strlen(label));
    }
    return k.Send();
  };
  EXPECT_EQ(create(2, 0, nullptr), 52);
  // 65 is just above the limit; the next call shows that 64 is accepted.
  EXPECT_EQ(create(0, 65, nullptr), 13);
  ASSERT_EQ(create(1, 64, "tenant-a"), 0);
  uint16_t vid;
  // The new instance's VID is answered at the odd offset 13, hence the copy instead of a cast.
  std::memcpy(&vid, k.f().data() + 13, 2);
  EXPECT_EQ(vid, 1);
  EXPECT_NE(Ctl(m, "psp km dump").find("instance vid=1 mode=1 label=tenant-a"), std::string::npos);
  // A key in the instance (its commands carry its VID; seeded here, so a
  // guest, whose commands carry VID 0, runs the same table).
  Ctl(m, "psp km seed 1 0x82000001 000102030405060708090a0b0c0d0e0f 01000000");
  k.Start(0x902, 336);
  k.Put16(12, 1);
  ASSERT_EQ(k.Send(), 0);
  EXPECT_EQ(k.Get32(14), 1u);
  k.Start(0x902, 336);
  k.Put16(12, 9);
  // No instance 9 exists, which is 51, unlike an existing instance without keys.
  EXPECT_EQ(k.Send(), 51);
  k.Start(0x903, 28, 21024);
  ASSERT_EQ(k.Send(), 0);
  EXPECT_EQ(k.f()[22], 1);
  EXPECT_EQ(k.f()[28], 1);  // the first record's VID
  // Backup by VID, destroy the key, restore by VID.
  k.Start(0x905, 54);
  k.Put16(12, 0);
  // VID 0 is not an instance, so it cannot be backed up by this command.
  EXPECT_EQ(k.Send(), 51);
  k.Start(0x905, 54);
  k.Put16(12, 1);
  ASSERT_EQ(k.Send(), 5);
  const uint32_t n = k.Get32(26);
  k.Start(0x905, 54);
  k.Put16(12, 1);
  k.Put32(26, n);
  const int s = k.Sub(18, std::vector<uint8_t>(n));
  ASSERT_EQ(k.Send(), 0);
  const std::vector<uint8_t> img = k.SubData(s);
  Ctl(m, "psp km reboot");  // drops the instance's keys (and the instance)
  // The restore below addresses VID 1, so it relies on the first instance created after the reboot
  // getting that number again. Mode, count and label differ from the first time, and the restore
  // still works.
  ASSERT_EQ(create(0, 0, nullptr), 0);
  k.Start(0x906, 42);
  k.Put16(12, 1);
  k.Put32(26, n);
  k.Sub(18, img);
  ASSERT_EQ(k.Send(), 0);
  EXPECT_NE(Ctl(m, "psp km dump").find("vid=1 key=0x82000001"), std::string::npos);
  k.Start(0x901, 14);
  k.Put16(12, 1);
  ASSERT_EQ(k.Send(), 0);
  // Destroying the instance takes its keys along; a second destruction then finds no instance and
  // answers 51.
  EXPECT_EQ(Ctl(m, "psp km dump").find("vid=1 key"), std::string::npos);
  k.Start(0x901, 14);
  k.Put16(12, 1);
  EXPECT_EQ(k.Send(), 51);
}

// Sm3: the oracle for the model's login token.
std::vector<uint8_t> Sm3(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  std::vector<uint8_t> d(32);
  unsigned int n = 0;
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sm3(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  // Hashing b straight after a gives the digest of both joined. An empty b adds nothing, which is
  // how the plain data hash further down is made.
  EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, d.data(), &n);
  EVP_MD_CTX_free(c);
  return d;
}

TEST_P(KmSim, UsbKeyPasswordNonceTokenAgreementAndClearing) {
  KmClient &k = k_;
  const std::string pass = "correct horse", wrong = "battery staple";
  // Starts a new frame and puts a length-prefixed password at the given offset. Other fields must
  // be set after this call, since it begins the frame anew.
  auto with_pass = [&](uint32_t sub, uint32_t fixed, size_t at, const std::string &p) {
    k.Start(sub, fixed);
    k.Put32(at, static_cast<uint32_t>(p.size()));
    k.Bytes(at + 4, p.data(), p.size());
  };
  with_pass(0x806, 48, 12, pass);
  EXPECT_EQ(k.Send(), 65);  // no USB key yet
  auto import = [&](const std::string &cur) {
    // The current password goes in at 12 and the new one at 48, its bytes from 52. The new one is
    // always pass, so after the first import only pass is accepted as the current one.
    with_pass(0x801, 100, 12, cur);
    k.Put32(48, static_cast<uint32_t>(pass.size()));
    k.Bytes(52, pass.data(), pass.size());
    k.Put32(88, 300);
    k.Sub(92, std::vector<uint8_t>(300, 0xCE));
    return k.Send();
  };
  ASSERT_EQ(import("anything"), 0);  // the first import sets the password
  EXPECT_EQ(import(wrong), 37);
  EXPECT_EQ(import(pass), 0);
  // Nonce and login token.
  k.Start(0x800, 144);
  k.Put32(12, 129);
  EXPECT_EQ(k.Send(), 13);
  k.Start(0x800, 144);
  k.Put32(12, 32);
  ASSERT_EQ(k.Send(), 0);
  ASSERT_EQ(k.Get32(12), 32u);
  // The nonce is copied out at once, because the login builds its frame in the same client.
  const std::vector<uint8_t> nonce(k.f().begin() + 16, k.f().begin() + 48), uid = {'u', 's', 'e', 'r'};
  auto login = [&](const std::vector<uint8_t> &token) {
    // The fixed part alone is 8256 bytes, more than two pages, so the frame is given 12288. The
    // password's length at 8208 follows a user id area of 8192 bytes from 16.
    k.Start(0x802, 8256, 12288);
    k.Put32(12, static_cast<uint32_t>(uid.size()));
    k.Bytes(16, uid.data(), uid.size());
    k.Put32(8208, static_cast<uint32_t>(pass.size()));
    k.Bytes(8212, pass.data(), pass.size());
    k.Put32(8244, static_cast<uint32_t>(token.size()));
    k.Sub(8248, token);
    return k.Send();
  };
  // The token is the SM3 digest of the nonce followed by the user id; the password is sent
  // separately in the frame.
  EXPECT_EQ(login(Sm3(nonce, uid)), 0);
  EXPECT_EQ(login(Sm3(nonce, uid)), 69);  // a nonce serves one login
  // Agreement: keys out, then the peer's in; cipher data need both.
  with_pass(0x805, 110, 74, pass);
  k.Put32(14, 16);
  k.Sub(18, std::vector<uint8_t>(16));
  // The password is right, but no key has been agreed yet, so cipher data are refused with 66.
  EXPECT_EQ(k.Send(), 66);
  with_pass(0x803, 176, 12, pass);
  ASSERT_EQ(k.Send(), 0);
  EXPECT_NE(std::vector<uint8_t>(k.f().begin() + 48, k.f().begin() + 112), std::vector<uint8_t>(64, 0));
  with_pass(0x804, 312, 12, pass);
  k.Put32(176, 4);
  // A length of 65 is refused with 13. Only this field is then corrected and the same frame sent
  // again, which ties the refusal to it.
  k.Put32(244, 65);
  EXPECT_EQ(k.Send(), 13);
  k.Put32(244, 4);
  ASSERT_EQ(k.Send(), 0);
  with_pass(0x805, 110, 74, pass);
  k.Put32(14, 16);
  k.f()[12] = 2;
  k.Sub(18, std::vector<uint8_t>(16));
  EXPECT_EQ(k.Send(), 38);
  k.f()[12] = 0;
  // With byte 12 back at 0 the command gets past the 38 and reaches the data check, where the hash
  // field, never filled in, fails.
  EXPECT_EQ(k.Send(), 24);  // the data hash does not match
  // Cipher data under the agreed key (read from the store dump, which shows
  // it only when asked): SM4-CTR with the IV, checked by SM3 of the data.
  const std::string d = Ctl(m_, "psp km dump secrets");
  const size_t at = d.find("uk_shared=");
  // Must stop the test here, since the offsets below are counted from this position.
  ASSERT_NE(at, std::string::npos);
  std::vector<uint8_t> key(16);
  // The name uk_shared= has 10 characters and each byte is two hexadecimal digits, so byte 3 is
  // read at at + 16.
  for (size_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(std::stoul(d.substr(at + 10 + 2 * i, 2), nullptr, 16));
  const std::vector<uint8_t> plain(40, 0x6B);
  uint8_t iv[16];
  std::memset(iv, 0x21, 16);
  std::vector<uint8_t> ct(plain.size());
  int n = 0;
  EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(cc, EVP_sm4_ctr(), nullptr, key.data(), iv);
  // CTR works as a stream, so 40 bytes give 40 bytes of cipher text although 40 is no multiple of
  // 16, and no final call is needed.
  EVP_EncryptUpdate(cc, ct.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(cc);
  const std::vector<uint8_t> hash = Sm3(plain, {});
  with_pass(0x805, 110, 74, pass);
  k.Put32(14, static_cast<uint32_t>(ct.size()));
  // The IV fills 26 to 41 and the hash 42 to 73, ending where the password's length begins at 74.
  k.Bytes(26, iv, 16);
  k.Bytes(42, hash.data(), 32);
  k.Sub(18, ct);
  ASSERT_EQ(k.Send(), 0);
  EXPECT_NE(Ctl(m_, "psp km dump").find("uk_data=40"), std::string::npos);
  with_pass(0x806, 48, 12, pass);
  ASSERT_EQ(k.Send(), 0);
  with_pass(0x803, 176, 12, pass);
  // After the clearing the service is back where the test began: even the right password answers
  // 65, as there is no USB key.
  EXPECT_EQ(k.Send(), 65);
}

// Runs every TEST_P above once in each of the three modes. A new mode gets no coverage until it is
// added here, and KmModeName must give it a distinct name that is valid in a test name.
INSTANTIATE_TEST_SUITE_P(Modes, KmSim, ::testing::Values(KmMode::kOffset, KmMode::kLegacy, KmMode::kGuest),
                         [](const ::testing::TestParamInfo<KmMode> &i) { return KmModeName(i.param); });

}  // namespace
