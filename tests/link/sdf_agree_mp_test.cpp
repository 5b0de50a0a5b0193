// labels: sim;mp
// The C99 key-agreement client programs (sdf_agree_sponsor_app.c and
// sdf_agree_responder_app.c) as two processes on one simulated machine,
// each with its own device key, their identities and public keys carried
// through pipes: both sides' session keys are equal, for 128 and 256 bits,
// and no firmware key outlives them (store dump).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/multiproc.h"
#include "tests/sim/sdf_agreement_support.h"

namespace {

using namespace qlx::test::sdf;

std::string Line(const std::string &path) {
  std::ifstream f(path);
  std::string l;
  std::getline(f, l);
  return l;
}

// Runs |app| with |in| as standard input and |out| as standard output.
pid_t Start(const char *app, int in, int out, const std::string &pw, const std::string &index,
            const std::string &bits, const std::string &file, int close1, int close2) {
  const pid_t p = fork();
  if (p != 0) return p;
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(100);
  for (int fd : {in, out, close1, close2}) close(fd);
  execl(app, app, pw.c_str(), index.c_str(), bits.c_str(), file.c_str(), static_cast<char *>(nullptr));
  _exit(101);
}

TEST(SdfAgreeClientPrograms, SponsorAndResponderThroughPipes) {
  AgreeMachine m;
  for (const char *bits : {"128", "256"}) {
    int s2r[2], r2s[2];
    ASSERT_EQ(pipe(s2r), 0);
    ASSERT_EQ(pipe(r2s), 0);
    const std::string ks = m.machine().root() + "/sponsor.key", kr = m.machine().root() + "/responder.key";
    const pid_t sp = Start(QLX_SDF_AGREE_SPONSOR_APP, r2s[0], s2r[1], "password-5", "5", bits, ks, s2r[0], r2s[1]);
    const pid_t rp = Start(QLX_SDF_AGREE_RESPONDER_APP, s2r[0], r2s[1], "password-6", "6", bits, kr, s2r[1], r2s[0]);
    for (int fd : {s2r[0], s2r[1], r2s[0], r2s[1]}) close(fd);
    ASSERT_GT(sp, 0);
    ASSERT_GT(rp, 0);
    EXPECT_EQ(qlx::test::WaitChild(sp, 120000), 0) << bits;
    EXPECT_EQ(qlx::test::WaitChild(rp, 120000), 0) << bits;
    const std::string a = Line(ks), b = Line(kr);
    EXPECT_EQ(a.size(), std::stoul(bits) / 4) << bits;
    EXPECT_EQ(a, b) << bits;
    EXPECT_EQ(m.TmpKeys(), 0u) << bits;
    EXPECT_EQ(m.SessionKeys(), 0u) << bits;
  }
}

}  // namespace
