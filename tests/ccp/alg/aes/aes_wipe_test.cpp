// labels: sim
// A decryption's plaintext does not stay in the queue's DMA area: after
// ECB, CBC, XTS and GCM decryptions (in one run and in pieces of a small
// staging area), no 32-byte run of the output, from its start, middle or
// end, is left in any DMA memory of the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dma_scan.h"
#include "tests/ccp/alg/aes/aes_sim.h"

namespace {

using namespace qlx::test::aes;
using qlx::test::Bytes;
using qlx::test::RandomBytes;

class AesWipe : public AesSimTest {};

// One decryption of |in|; the output, or empty on failure.
Bytes Decrypt(qlx_crypto_cipher_aes_algorithm alg, size_t klen, const Bytes &in) {
  const Bytes key = RandomBytes(klen), iv = RandomBytes(16);
  Ctx ctx(key, alg, false);
  if (ctx.rc != 0) return {};
  Bytes out(in.size() + 16), chain = iv;
  if (alg == QLX_CRYPTO_CIPHER_AES_GCM) {
    ctx.GcmOperation(iv.data(), {});
    const int r = qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, in.data(), in.size());
    const int f = qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data() + (r > 0 ? r : 0), nullptr, nullptr, 0);
    if (r < 0 || f < 0 || static_cast<size_t>(r + f) != in.size()) return {};
  } else if (qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), chain.data(), in.data(), in.size()) !=
             static_cast<int>(in.size())) {
    return {};
  }
  out.resize(in.size());
  return out;
}

TEST_P(AesWipe, DecryptionLeavesNoPlaintextInDmaMemory) {
  struct Case {
    const char *name;
    qlx_crypto_cipher_aes_algorithm alg;
    size_t klen;
  } cases[] = {{"ecb", QLX_CRYPTO_CIPHER_AES_ECB, 16},
               {"cbc", QLX_CRYPTO_CIPHER_AES_CBC, 32},
               {"xts", QLX_CRYPTO_CIPHER_AES_XTS, 64},
               {"gcm", QLX_CRYPTO_CIPHER_AES_GCM, 16}};
  for (const Case &c : cases)
    for (const bool pieces : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pieces ? " in pieces" : " in one run"));
      const Bytes in = RandomBytes(8192);
      Bytes out;
      if (pieces) {
        SmallStaging small(c.klen + 96 + 2048);
        out = Decrypt(c.alg, c.klen, in);
      } else {
        out = Decrypt(c.alg, c.klen, in);
      }
      ASSERT_EQ(out.size(), in.size());
      for (const size_t at : {size_t{0}, size_t{4096}, size_t{8192 - 32}})
        EXPECT_EQ(qlx::test::FindInDmaMemory(Bytes(out.begin() + at, out.begin() + at + 32)), "") << "at " << at;
    }
  EXPECT_TRUE(AllQueuesFree());
}

INSTANTIATE_TEST_SUITE_P(Versions, AesWipe, ::testing::Values(0, 1), VersionName);

}  // namespace
