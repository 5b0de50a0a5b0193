// pkey_rows.cpp - the public-key rows of bench_ossl_prov (see pkey_rows.h).
#include "bench/ossl_prov/pkey_rows.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qlx_aigis.h"
#include "qlx_single.h"
#include "qlx_sm2.h"

namespace qlx::bench {
namespace {

// Times SM2 and Aigis operations on one shared key pair per algorithm, so that the routes differ
// only in how the operation is reached. SetPkeyLib has to run first, because g_qlx feeds the two
// setups, which are built once by the first row that asks for them. The small BM_ functions choose
// route, key and operation; the four shared functions behind them prepare signatures and
// ciphertexts outside the timed loop and check every result inside it. PrintPkeyRatios finds the
// rows by their function names and then releases the keys, so no row may run after it.
constexpr char kSw[] = "provider=qlx,qlx.mode=sw";
// Borrowed: main creates it and frees it after PrintPkeyRatios has let go of the keys made in it.
OSSL_LIB_CTX *g_qlx = nullptr;

// The SM2 key of every row: made by the qlx provider, read back as bytes
// for the direct calls and imported into a default provider context.
struct Sm2Setup {
  // A context of its own, into which only the default provider is loaded, keeps the default rows
  // apart from the qlx provider.
  OSSL_LIB_CTX *def_lib = nullptr;
  OSSL_PROVIDER *def = nullptr;
  // The same key pair twice: qkey lives in g_qlx, dkey in def_lib. There is no destructor;
  // PrintPkeyRatios frees both.
  EVP_PKEY *qkey = nullptr, *dkey = nullptr;
  // Raw bytes for the direct calls: the two 32-byte coordinates without a leading form byte, and
  // the private number big-endian at full width.
  uint8_t pub[64] = {}, priv[32] = {};
  // True only when both the raw bytes and dkey are ready. qkey can be usable while this is false,
  // so the qlx EVP rows test the key pointer instead.
  bool ok = false;
  Sm2Setup() {
    EVP_PKEY_CTX *g = EVP_PKEY_CTX_new_from_name(g_qlx, "SM2", kSw);
    if (g == nullptr || EVP_PKEY_keygen_init(g) <= 0 || EVP_PKEY_generate(g, &qkey) <= 0) qkey = nullptr;
    EVP_PKEY_CTX_free(g);
    OSSL_PARAM *p = nullptr;
    // On success p is a newly allocated array that has to be freed below. Leaving here keeps ok
    // false and dkey null, which the rows report as a failed setup.
    if (qkey == nullptr || EVP_PKEY_todata(qkey, EVP_PKEY_KEYPAIR, &p) != 1) return;
    const OSSL_PARAM *pp = OSSL_PARAM_locate_const(p, OSSL_PKEY_PARAM_PUB_KEY);
    const OSSL_PARAM *dp = OSSL_PARAM_locate_const(p, OSSL_PKEY_PARAM_PRIV_KEY);
    const void *pubdata = nullptr;
    size_t publen = 0;
    BIGNUM *d = nullptr;
    def_lib = OSSL_LIB_CTX_new();
    def = OSSL_PROVIDER_load(def_lib, "default");
    EVP_PKEY_CTX *im = EVP_PKEY_CTX_new_from_name(def_lib, "SM2", "provider=default");
    // The chain stops at the first failure. The public key must be 65 bytes, one form byte and two
    // coordinates of 32. BN_bn2binpad keeps leading zeros, so a private number that fits in 31
    // bytes still fills all 32.
    ok = pp != nullptr && dp != nullptr && OSSL_PARAM_get_octet_string_ptr(pp, &pubdata, &publen) == 1 &&
         publen == 65 && OSSL_PARAM_get_BN(dp, &d) == 1 && BN_bn2binpad(d, priv, 32) == 32 && im != nullptr &&
         EVP_PKEY_fromdata_init(im) == 1 && EVP_PKEY_fromdata(im, &dkey, EVP_PKEY_KEYPAIR, p) == 1;
    // Skips the form byte. pubdata points into p, so the copy has to be made before
    // OSSL_PARAM_free.
    if (ok) std::memcpy(pub, static_cast<const uint8_t *>(pubdata) + 1, 64);
    // Wipes the private number before releasing it; null is accepted.
    BN_clear_free(d);
    EVP_PKEY_CTX_free(im);
    OSSL_PARAM_free(p);
  }
};

// Built on the first call rather than at program start, when g_qlx would still be null. Rows call
// it before their loop, so key generation is not timed.
Sm2Setup &Setup() {
  static Sm2Setup s;
  return s;
}

enum class Op { kSign, kVerify, kEnc, kDec };
// Serves as the plaintext for encryption and as the digest for signing: EVP_PKEY_sign does not
// hash its input, and 32 bytes is the length of an SM3 digest.
const uint8_t kValue[32] = {0x51, 0x6c, 0x78, 0x20, 0x62, 0x65, 0x6e, 0x63, 0x68, 0x20, 0x33,
                            0x32, 0x2d, 0x62, 0x79, 0x74, 0x65, 0x20, 0x76, 0x61, 0x6c, 0x75,
                            0x65, 0x20, 0x66, 0x6f, 0x72, 0x20, 0x53, 0x4d, 0x32, 0x2e};

// One EVP row on |key| in |lib| with |query|.
void EvpSm2(benchmark::State &st, OSSL_LIB_CTX *lib, EVP_PKEY *key, const char *query, Op op) {
  EVP_PKEY_CTX *c = key != nullptr ? EVP_PKEY_CTX_new_from_pkey(lib, key, query) : nullptr;
  // A DER signature needs at most 72 bytes: a 2-byte header and two integers of up to 35 each. A
  // DER ciphertext of 32 bytes needs at most 141.
  std::vector<uint8_t> sig(72), ct(256), out(256);
  size_t siglen = sig.size(), ctlen = ct.size();
  // Every row signs and encrypts once here, whatever it times, so that verification and decryption
  // have valid input. The calls also cut siglen and ctlen down to the real lengths.
  bool ok = c != nullptr && EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, sig.data(), &siglen, kValue, 32) == 1 &&
            EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_encrypt(c, ct.data(), &ctlen, kValue, 32) == 1;
  // A context holds one operation at a time and was last set up to encrypt, so the timed operation
  // needs its own init.
  switch (op) {
    case Op::kSign:
      ok = ok && EVP_PKEY_sign_init(c) == 1;
      break;
    case Op::kVerify:
      ok = ok && EVP_PKEY_verify_init(c) == 1;
      break;
    case Op::kEnc:
      ok = ok && EVP_PKEY_encrypt_init(c) == 1;
      break;
    case Op::kDec:
      ok = ok && EVP_PKEY_decrypt_init(c) == 1;
      break;
  }
  if (!ok) st.SkipWithError("SM2 through EVP did not set up");
  for (auto _ : st) {
    if (!ok) break;
    // Capacity going in, length coming out. Without the reset, a 70-byte signature would leave 70
    // as the room for a following one of 71.
    size_t n = out.size();
    int r = 0;
    switch (op) {
      case Op::kSign:
        r = EVP_PKEY_sign(c, out.data(), &n, kValue, 32);
        break;
      case Op::kVerify:
        r = EVP_PKEY_verify(c, sig.data(), siglen, kValue, 32);
        break;
      case Op::kEnc:
        r = EVP_PKEY_encrypt(c, out.data(), &n, kValue, 32);
        break;
      case Op::kDec:
        r = EVP_PKEY_decrypt(c, out.data(), &n, ct.data(), ctlen);
        break;
    }
    // Verification gives 0 for a mismatch and may give a negative value for an error, so only 1
    // counts as success.
    if (r != 1) {
      st.SkipWithError("SM2 through EVP failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(c);
}

void DirectSm2(benchmark::State &st, Op op) {
  Sm2Setup &s = Setup();
  QLX_SM2_AKCIPHER_CTX c;
  std::memset(&c, 0, sizeof c);
  std::memcpy(c.e_key, s.pub, 64);
  std::memcpy(c.d_key, s.priv, 32);
  uint8_t sig[64], ct[128], out[128];
  size_t n = sizeof sig, ctlen = sizeof ct;
  // The library's calls return 0 for success, where EVP returns 1. The signature and ciphertext
  // made here feed the verify and decrypt cases.
  const bool ok = s.ok && qlx_sw_sm2_akcipher_init(&c) == 0 && qlx_sw_sm2_akcipher_sign(&c, kValue, 32, sig, &n) == 0 &&
                  qlx_sw_sm2_akcipher_encrypt(&c, kValue, 32, ct, &ctlen) == 0;
  if (!ok) st.SkipWithError("the software engine did not set up");
  for (auto _ : st) {
    if (!ok) break;
    size_t m = sizeof out;
    int r = -1;
    switch (op) {
      case Op::kSign:
        r = qlx_sw_sm2_akcipher_sign(&c, kValue, 32, out, &m);
        break;
      case Op::kVerify:
        r = qlx_sw_sm2_akcipher_verify(&c, kValue, 32, sig, 64);
        break;
      case Op::kEnc:
        r = qlx_sw_sm2_akcipher_encrypt(&c, kValue, 32, out, &m);
        break;
      case Op::kDec:
        r = qlx_sw_sm2_akcipher_decrypt(&c, ct, ctlen, out, &m);
        break;
    }
    if (r != 0) {
      st.SkipWithError("the software engine failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  (void)qlx_sw_sm2_akcipher_cleanup(&c);
}

void BM_evp_sm2_sign(benchmark::State &st) { EvpSm2(st, g_qlx, Setup().qkey, kSw, Op::kSign); }
void BM_direct_sm2_sign(benchmark::State &st) { DirectSm2(st, Op::kSign); }
// Context, key and query must belong to the same side: def_lib goes with dkey, g_qlx with qkey.
void BM_default_sm2_sign(benchmark::State &st) {
  EvpSm2(st, Setup().def_lib, Setup().dkey, "provider=default", Op::kSign);
}
void BM_evp_sm2_verify(benchmark::State &st) { EvpSm2(st, g_qlx, Setup().qkey, kSw, Op::kVerify); }
void BM_direct_sm2_verify(benchmark::State &st) { DirectSm2(st, Op::kVerify); }
void BM_default_sm2_verify(benchmark::State &st) {
  EvpSm2(st, Setup().def_lib, Setup().dkey, "provider=default", Op::kVerify);
}
void BM_evp_sm2_enc(benchmark::State &st) { EvpSm2(st, g_qlx, Setup().qkey, kSw, Op::kEnc); }
void BM_direct_sm2_enc(benchmark::State &st) { DirectSm2(st, Op::kEnc); }
void BM_default_sm2_enc(benchmark::State &st) {
  EvpSm2(st, Setup().def_lib, Setup().dkey, "provider=default", Op::kEnc);
}
void BM_evp_sm2_dec(benchmark::State &st) { EvpSm2(st, g_qlx, Setup().qkey, kSw, Op::kDec); }
void BM_direct_sm2_dec(benchmark::State &st) { DirectSm2(st, Op::kDec); }
void BM_default_sm2_dec(benchmark::State &st) {
  EvpSm2(st, Setup().def_lib, Setup().dkey, "provider=default", Op::kDec);
}

// ---- Aigis ----

// The Aigis key of both rows (signing time depends on the key): made by
// the provider, read back as bytes for the direct calls.
struct AigisSetup {
  EVP_PKEY *key = nullptr;
  // Left empty when the key could not be made or exported; DirectAigis tests for that before using
  // them.
  std::vector<uint8_t> sk, pk;
  AigisSetup() {
    EVP_PKEY_CTX *g = EVP_PKEY_CTX_new_from_name(g_qlx, "Aigis", kSw);
    if (g == nullptr || EVP_PKEY_keygen_init(g) <= 0 || EVP_PKEY_generate(g, &key) <= 0) key = nullptr;
    EVP_PKEY_CTX_free(g);
    OSSL_PARAM *p = nullptr;
    if (key == nullptr || EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &p) != 1) return;
    // Each name is paired with the vector it fills. assign copies the bytes, which must happen
    // before p is freed.
    for (auto [name, v] : {std::pair{OSSL_PKEY_PARAM_PRIV_KEY, &sk}, std::pair{OSSL_PKEY_PARAM_PUB_KEY, &pk}}) {
      const OSSL_PARAM *e = OSSL_PARAM_locate_const(p, name);
      const void *d = nullptr;
      size_t n = 0;
      if (e != nullptr && OSSL_PARAM_get_octet_string_ptr(e, &d, &n) == 1)
        v->assign(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + n);
    }
    OSSL_PARAM_free(p);
  }
};

AigisSetup &Aigis() {
  static AigisSetup s;
  return s;
}

void EvpAigis(benchmark::State &st, bool sign) {
  EVP_PKEY *k = Aigis().key;
  EVP_PKEY_CTX *c = k != nullptr ? EVP_PKEY_CTX_new_from_pkey(g_qlx, k, kSw) : nullptr;
  std::vector<uint8_t> sig(3078);
  size_t siglen = sig.size();
  // The context is already set up for signing, so only the verify row needs another init; the
  // signature it will check is made first.
  const bool ok = c != nullptr && EVP_PKEY_sign_init(c) == 1 &&
                  EVP_PKEY_sign(c, sig.data(), &siglen, kValue, 32) == 1 && (sign || EVP_PKEY_verify_init(c) == 1);
  if (!ok) st.SkipWithError("Aigis through EVP did not set up");
  std::vector<uint8_t> out(3078);
  for (auto _ : st) {
    if (!ok) break;
    size_t n = out.size();
    const int r =
        sign ? EVP_PKEY_sign(c, out.data(), &n, kValue, 32) : EVP_PKEY_verify(c, sig.data(), siglen, kValue, 32);
    if (r != 1) {
      st.SkipWithError("Aigis through EVP failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(c);
}

void DirectAigis(benchmark::State &st, bool sign) {
  const AigisSetup &a = Aigis();
  std::vector<uint8_t> sig(QLX_AIGIS2_SIG_BYTES);
  // The Aigis calls take their lengths as uint64_t, unlike the size_t of EVP and the SM2 calls.
  uint64_t siglen = sig.size();
  AIGIS_PKEY_CTX c{};
  const bool ok = !a.sk.empty() && !a.pk.empty() && qlx_aigis_akcipher_init(&c, 0, 2) == 0 &&
                  qlx_aigis_akcipher_set_key(&c, a.sk.data(), a.sk.size(), a.pk.data(), a.pk.size()) == 0 &&
                  qlx_aigis_akcipher_sign(&c, kValue, 32, sig.data(), &siglen) == 0;
  if (!ok) st.SkipWithError("the Aigis engine did not set up");
  std::vector<uint8_t> out(QLX_AIGIS2_SIG_BYTES);
  for (auto _ : st) {
    if (!ok) break;
    uint64_t n = out.size();
    const int r = sign ? qlx_aigis_akcipher_sign(&c, kValue, 32, out.data(), &n)
                       : qlx_aigis_akcipher_verify(&c, kValue, 32, sig.data(), siglen);
    if (r != 0) {
      st.SkipWithError("the Aigis engine failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (ok) (void)qlx_aigis_akcipher_cleanup(&c);
}

void BM_evp_aigis_sign(benchmark::State &st) { EvpAigis(st, true); }
void BM_direct_aigis_sign(benchmark::State &st) { DirectAigis(st, true); }
void BM_evp_aigis_verify(benchmark::State &st) { EvpAigis(st, false); }
void BM_direct_aigis_verify(benchmark::State &st) { DirectAigis(st, false); }

// Registration happens before main, so nothing here may touch g_qlx. The function names become the
// row names that PrintPkeyRatios puts together from a prefix and an operation.
BENCHMARK(BM_evp_sm2_sign);
BENCHMARK(BM_direct_sm2_sign);
BENCHMARK(BM_default_sm2_sign);
BENCHMARK(BM_evp_sm2_verify);
BENCHMARK(BM_direct_sm2_verify);
BENCHMARK(BM_default_sm2_verify);
BENCHMARK(BM_evp_sm2_enc);
BENCHMARK(BM_direct_sm2_enc);
BENCHMARK(BM_default_sm2_enc);
BENCHMARK(BM_evp_sm2_dec);
BENCHMARK(BM_direct_sm2_dec);
BENCHMARK(BM_default_sm2_dec);
BENCHMARK(BM_evp_aigis_sign);
BENCHMARK(BM_direct_aigis_sign);
BENCHMARK(BM_evp_aigis_verify);
BENCHMARK(BM_direct_aigis_verify);

}  // namespace

void SetPkeyLib(OSSL_LIB_CTX *lib) { g_qlx = lib; }

void PrintPkeyRatios(const MedianKeep &rep) {
  auto ns = [&](const std::string &name) {
    const double m = rep.Ns(name + "_median");
    return m > 0 ? m : rep.Ns(name);
  };
  std::printf(
      "\nEVP (qlx.mode=sw) rate / the library called directly, and / the default provider's rate"
      " (median times):\n");
  for (const char *op : {"sm2_sign", "sm2_verify", "sm2_enc", "sm2_dec", "aigis_sign", "aigis_verify"}) {
    const double evp = ns(std::string("BM_evp_") + op), dir = ns(std::string("BM_direct_") + op);
    // Aigis has no default provider row, so this stays without a positive time and the second
    // ratio is left out.
    const double def = ns(std::string("BM_default_") + op);
    // A row that was filtered out or failed has no usable time; its line is dropped rather than
    // dividing by zero.
    if (evp <= 0 || dir <= 0) continue;
    // Rates are the inverse of times: 50 us direct against 52 us through EVP prints 0.962x.
    std::printf("  %-13s %.3fx direct", op, dir / evp);
    if (def > 0) std::printf("   %.2fx default (%.1f us against %.1f us)", def / evp, evp / 1e3, def / 1e3);
    std::printf("\n");
  }
  std::printf("target: every row at least 0.95x direct (the default provider's rates reported)\n");
  // If no SM2 row ran, this call builds the setup just to release it.
  Sm2Setup &s = Setup();
  // Keys go before the provider and the context they were made in. Clearing the pointers keeps the
  // static setup from holding freed objects.
  EVP_PKEY_free(s.qkey);
  EVP_PKEY_free(s.dkey);
  s.qkey = s.dkey = nullptr;
  if (s.def != nullptr) OSSL_PROVIDER_unload(s.def);
  OSSL_LIB_CTX_free(s.def_lib);
  s.def = nullptr;
  s.def_lib = nullptr;
  EVP_PKEY_free(Aigis().key);
  Aigis().key = nullptr;
}

}  // namespace qlx::bench
