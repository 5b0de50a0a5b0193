// labels: sim;mp
// Four processes of four threads each against one simulated firmware,
// mixing the one-shot symmetric batch with the derived-key, wrapped-key and
// streaming batches. Every output must be OpenSSL's SM4-CBC under the key
// the request names, and no heap block is left once they end.
#include <gtest/gtest.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/multiproc.h"
#include "tests/lib/zor/zor_sym_oracle.h"

namespace {

using namespace qlx::test::zor;
using qlx::test::WaitChild;

// Runs one workload in 16 threads spread over four processes and compares each ciphertext with one
// computed locally by OpenSSL. The test body seeds the keys, wraps one key, derives another and
// notes the live-block count before it forks, so children start with identical inputs. Worker then
// drives the commands in a fixed order and reports the first mismatch as a step number, which
// travels through the thread's process to the parent's wait.
constexpr uint32_t kKek = 0x02000001, kRounds = 6;
const Bytes kIv = Unhex("00112233445566778899aabbccddeeff");
const Bytes kKdfData = Unhex("6d70");

// Kbkdf: OpenSSL's KBKDF (counter mode, HMAC-SM3) of 16 bytes.
Bytes Kbkdf(const Bytes &key, const Bytes &data) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  EVP_KDF_CTX *x = EVP_KDF_CTX_new(kdf);
  // The OSSL_PARAM entries point at these buffers instead of copying them, so the copies must live
  // until the derive call returns.
  Bytes k = key, d = data, out(16);
  char sm3[] = "SM3", hmac[] = "HMAC", counter[] = "counter";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("digest", sm3, 0),
                    OSSL_PARAM_construct_octet_string("key", k.data(), k.size()),
                    OSSL_PARAM_construct_utf8_string("mac", hmac, 0),
                    OSSL_PARAM_construct_utf8_string("mode", counter, 0),
                    OSSL_PARAM_construct_octet_string("info", d.data(), d.size()), OSSL_PARAM_construct_end()};
  // A failed derivation yields an empty result, which the size check in the test stops before any
  // process is forked.
  if (EVP_KDF_derive(x, out.data(), out.size(), p) != 1) out.clear();
  EVP_KDF_CTX_free(x);
  EVP_KDF_free(kdf);
  return out;
}

Bytes Cbc(const Bytes &key, const Bytes &in) {
  // SymRun overwrites the IV it is given with the next chaining value, so it gets a local copy.
  Bytes v = kIv;
  return SymRun(0x82, key, 0x402, &v, in, true, false);
}

// Worker: kRounds of each command on |seed|'s data; 0 or the failing step.
int Worker(uint32_t seed, const zor_key_cipher *blob, const Bytes &wrapped_key, const Bytes &derived) {
  for (uint32_t k = 0; k < kRounds; ++k) {
    const Bytes src(64, static_cast<uint8_t>(seed * 16 + k));
    Bytes out(64), iv = kIv;
    zor_sym_crypt_req one = SymReq(SymKeyId(0x82), 0x402, ZOR_PADDING_NONE, false, iv.data(), src, &out);
    if (zor_sym_crypt_batch(&one, 1) != 0 || one.status != 0 || out != Cbc(kSymSm4Key, src)) return 1;

    // The previous command leaves its next chaining value in iv, so it is restored before reuse.
    // out is reused too, but neighbouring commands run under different keys, so stale output
    // cannot match.
    iv = kIv;
    zor_sym_crypt_with_kdf_req kd{};
    kd.flags = 0;
    kd.alg_id = 0x400;
    kd.key_bits = 128;
    kd.kdf_alg = 0x20211;
    kd.kdf_key_id = SymKeyId(0x82);
    kd.kdf_auth = OwnAuth();
    kd.kdf_data = kKdfData.data();
    kd.kdf_len = static_cast<uint32_t>(kKdfData.size());
    kd.padding = ZOR_PADDING_NONE;
    kd.crypt_mode = 0x402;
    kd.iv = iv.data();
    kd.src_data = src.data();
    kd.src_len = 64;
    kd.dest_data = out.data();
    kd.dest_len = 64;
    if (zor_sym_crypt_with_kdf_batch(&kd, 1) != 0 || kd.status != 0 || out != Cbc(derived, src)) return 2;

    iv = kIv;
    zor_sym_crypt_with_enckey_req ek{};
    ek.key_id = kKek;
    ek.auth = OwnAuth();
    ek.wrap_param = ZOR_PADDING_NONE;
    ek.enc_key = blob;
    ek.padding = ZOR_PADDING_NONE;
    ek.crypt_mode = 0x402;
    ek.iv = iv.data();
    ek.src_data = src.data();
    ek.src_len = 64;
    ek.dest_data = out.data();
    ek.dest_len = 64;
    if (zor_sym_crypt_with_enckey_batch(&ek, 1) != 0 || ek.status != 0 || out != Cbc(wrapped_key, src)) return 3;

    zor_sym_crypt_init_req in{};
    in.key_id = SymKeyId(0x82);
    in.auth = OwnAuth();
    in.padding = ZOR_PADDING_NONE;
    in.crypt_mode = 0x402;
    in.iv = kIv.data();
    // 40 bytes are two whole blocks plus 8, so init delivers 32 bytes and holds 8 back; final adds
    // 24 to make the last 32.
    in.src_len = 40;
    in.src_data = src.data();
    in.dest_len = 64;
    in.dest_data = out.data();
    if (zor_sym_crypt_init_batch(&in, 1) != 0 || in.status != 0 || in.dest_len != 32) return 4;
    zor_sym_crypt_update_req fi{};
    fi.ctx = in.ctx;
    fi.key_id = in.key_id;
    fi.auth = in.auth;
    fi.src_len = 24;
    fi.src_data = src.data() + 40;
    fi.dest_len = 32;
    fi.dest_data = out.data() + 32;
    if (zor_sym_crypt_final_batch(&fi, 1) != 0 || fi.status != 0 || fi.dest_len != 32 || out != Cbc(kSymSm4Key, src))
      return 5;
  }
  return 0;
}

TEST(ZorSymKeyedMp, FourProcessesFourThreads) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  SeedSymKeys(zm);
  const Bytes wrapped_key = Unhex("fedcba98765432100123456789abcdef");
  const Bytes kek_material = SymKeyOf(0x02);
  zor_key_cipher blob{};
  blob.key_code = 2;
  const Bytes c = Ecb(0x02, kek_material, wrapped_key.data(), 16, true, false);
  blob.length = static_cast<uint32_t>(c.size());
  memcpy(blob.cipher, c.data(), c.size());
  const Bytes derived = Kbkdf(kSymSm4Key, kKdfData);
  ASSERT_EQ(derived.size(), 16u);
  // Taken after seeding and before the fork, so the seeded state is part of the baseline.
  const uint64_t live = ZorMachine::Live();  // the PSP heap is shared by every process
  auto process = [&](uint32_t p) {
    return [&, p] {
      std::atomic<int> bad{0};
      std::vector<std::thread> ts;
      for (uint32_t t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
          // Seeds run from 0 to 15 and the fill byte is seed * 16 + k, at most 15 * 16 + 5 = 245,
          // so no two rounds anywhere share plaintext and swapped results show up.
          const int r = Worker(p * 4 + t, &blob, wrapped_key, derived);
          if (r != 0) bad = r;
        });
      for (auto &t : ts) t.join();
      return bad.load();
    };
  };
  const pid_t kids[4] = {ForkAttached(process(0), 60000), ForkAttached(process(1), 60000),
                         ForkAttached(process(2), 60000), ForkAttached(process(3), 60000)};
  // EXPECT rather than ASSERT, so a failing child does not keep the others from being waited for
  // before the final count.
  for (pid_t p : kids) EXPECT_EQ(WaitChild(p, 240000), 0);
  EXPECT_EQ(ZorMachine::Live(), live);
}

}  // namespace
