// labels: sim;mp
// The checks of the KEK-wrapped key calls as tables, each case with the
// import (0x1104) and destroy (0x1106) commands it may send and the
// temporary-slot count after it: algorithm ids, NULLs, index 4097, the
// grant with unified KEK authorisation on and off, wrapped lengths of 3,072
// and 3,073 bytes, L 2,975 and 2,976, and the limits that keep records and
// blobs from being overrun (SM2 forms above 64 bytes, an L or envelope past
// the blob, a generator's overlong answer), none of which sends a command.
// Oracles: the simulator's trace and store dump.
#include <gtest/gtest.h>

#include "tests/sim/sdf_kekwrap_support.h"

namespace {

using namespace qlx::test::sdf;

// Each test lists its calls as lambdas in Case rows, so nothing is sent until Run works through
// the table in order. Run takes the command counts before and after a call and checks the return
// code, the commands sent and the temporary slots left behind. Mismatches are gathered as text,
// which the test body returns through WithSession and compares with the empty string. The lambdas
// hold references to locals of the test body, so the tables must be run before that body returns.
// Overlong generator answers are tested apart from the tables, because there the output buffers
// are examined too.
struct Case {
  std::string name;
  std::function<int()> call;
  int want;
  // Exact counts, not upper limits. Zero imports is the stricter demand, since Run then allows no
  // command of any kind during the call.
  size_t imports, destroys;  // commands the case sends
};

class SdfKekWrapChecks : public SdfKekWrapFixture {
 protected:
  // Returns one line of text for each mismatch and goes on after a failure, so a single run shows
  // every row that is off. An empty string means that the whole table held.
  std::string Run(const std::vector<Case> &cases) {
    std::string e;
    for (const Case &c : cases) {
      // The counts are taken anew for each row and only their growth is judged, so commands sent
      // while the key pairs were made, or by earlier rows, do not matter.
      const size_t im = Commands("sub=0x1104 "), de = Commands("sub=0x1106 "), all = AllCommands();
      const int got = c.call();
      const size_t dim = Commands("sub=0x1104 ") - im, dde = Commands("sub=0x1106 ") - de;
      if (got != c.want) e += c.name + ": " + std::to_string(got) + "\n";
      // With no import expected, the total over all commands must stand still as well. Rows that
      // do import may send further commands, such as the private key operation itself, so for them
      // only the import and destroy counts are fixed.
      if (dim != c.imports || dde != c.destroys || (c.imports == 0 && AllCommands() != all))
        e += c.name + ": commands " + std::to_string(dim) + "/" + std::to_string(dde) + "\n";
      // Checked after each row, failed calls included: a slot that an error path leaves behind
      // shows up at the row that lost it, and again in the rows after it for as long as it stays.
      if (Temporary() != "0x89=0 0x90=0") e += c.name + ": slots " + Temporary() + "\n";
    }
    return e;
  }
};

TEST_F(SdfKekWrapChecks, ArgumentsAlgorithmsAndGrants) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              RsaPair rsa;
              Sm2Pair sm2;
              // Real wrapped pairs are needed so that a refusal comes from the argument a row
              // spoils and not from the key record. If they cannot be made, the text "pairs" fails
              // the test at once.
              if (MakeRsaPair(s, &rsa) != 0 || MakeSm2Pair(s, &sm2) != 0) return "pairs";
              RSArefPublicKey rpub{};
              ECCrefPublicKey epub{};
              ECCrefPrivateKey epriv{};
              uint8_t rpriv[4 + 3072] = {}, in[256] = {1}, out[512];
              uint32_t len = 0;
              ECCSignature sig;
              // The cipher structure ends in a ciphertext of L bytes, so it is laid over a byte
              // buffer with room after the fixed part; the L of 16 set below fits in it.
              uint8_t cbuf[168 + 32] = {};
              auto *cipher = reinterpret_cast<ECCCipher *>(cbuf);
              cipher->L = 16;
              void *h = nullptr;
              uint8_t d32[32] = {};
              // This and the six lambdas after it bring calls with different parameter lists to
              // one shape of session, KEK index and algorithm id. All other arguments are valid
              // ones, so the shared faults below can be tried on each call alike.
              auto rsa_gen = [&](void *ss, uint32_t idx, uint32_t alg) {
                return VQSDF_GenerateRSAKeyPairWithKEK(ss, idx, alg, nullptr, 2048, &rpub, rpriv);
              };
              auto sm2_gen = [&](void *ss, uint32_t idx, uint32_t alg) {
                return VQSDF_GenerateECCKeyPairWithKEK(ss, idx, alg, nullptr, SGD_SM2, 256, &epub, &epriv);
              };
              auto rsa_op = [&](void *ss, uint32_t idx, uint32_t alg) {
                return VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(ss, idx, alg, nullptr, rsa.record.data(), in,
                                                                        256, out, &len);
              };
              auto sign = [&](void *ss, uint32_t idx, uint32_t alg) {
                return VQSDF_ImportKeyWithKEKAndSign_ECC(ss, idx, alg, nullptr, &sm2.record, &sm2.pub, SGD_SM2_1, d32,
                                                         32, &sig);
              };
              auto load = [&](void *ss, uint32_t idx, uint32_t alg) {
                return VQSDF_ImportKeyWithECCAndKEK(ss, idx, alg, nullptr, &sm2.record, &sm2.pub, cipher, &h);
              };
              auto rsa_env = [&](void *ss, uint32_t idx, uint32_t alg) {
                return VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK(ss, idx, alg, nullptr, rsa.record.data(),
                                                                           &rsa.pub, in, 256, out, &len);
              };
              auto ecc_env = [&](void *ss, uint32_t idx, uint32_t alg) {
                return VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(ss, idx, alg, nullptr, &sm2.record,
                                                                           &sm2.pub, &sm2.pub, cipher, cipher);
              };
              // The table owns the callables. The rows built from it keep only pointers to its
              // elements, so it has to outlive the Run call at the end.
              const std::pair<const char *, std::function<int(void *, uint32_t, uint32_t)>> fns[] = {
                  {"rsa gen", rsa_gen}, {"sm2 gen", sm2_gen}, {"rsa op", rsa_op},          {"sign", sign},
                  {"load", load},       {"rsa env", rsa_env}, {"ecc env", ecc_env}};
              std::vector<Case> cases;
              for (const auto &[name, f] : fns) {
                const std::string n(name);
                // The row lambdas copy this pointer instead of naming f, since C++17 does not let
                // a lambda capture a structured binding. It points into fns and not at a loop
                // variable, so it stays valid after the iteration ends.
                auto *fp = &f;
                // Rows added here expect no imports and no destroys, which makes Run insist that
                // the refusal came before any command.
                auto add = [&](const std::string &what, std::function<int()> call, int want) {
                  cases.push_back({n + " " + what, std::move(call), want, 0, 0});
                };
                // The id 0x10000401 is refused by these seven calls, although VQSDF_KDFWithKEK
                // accepts it. The two must not be brought to one shared list of algorithms.
                add("AES id", [=] { return (*fp)(s, kKek, 0x10000401); }, SDR_ALGNOTSUPPORT);
                add("0x500", [=] { return (*fp)(s, kKek, 0x500); }, SDR_ALGNOTSUPPORT);
                // Two faults at once, to fix the order of the checks: the algorithm's code wins
                // over the missing session. The next row has a valid id, 0x401, and only then does
                // the null session give SDR_INARGERR.
                add("null session, bad id", [=] { return (*fp)(nullptr, kKek, 0x500); }, SDR_ALGNOTSUPPORT);
                add("null session", [=] { return (*fp)(nullptr, kKek, 0x401); }, SDR_INARGERR);
                // The algorithm is valid here, so the index alone decides. An index out of range
                // is answered with the code for a missing right, not with the one for a bad
                // argument.
                add("index 4097", [=] { return (*fp)(s, 4097, 0x401); }, SDR_PARDENY);
                add("unified, no grant", [=] {
                      // The setting takes no session and outlasts the call, so it is turned off
                      // again inside the same lambda. Left on, it would turn later rows that use
                      // kKek into permission refusals. The result is kept in r so that the reset
                      // comes before the return.
                      sdf_set_unified_kek_auth(1);
                      const int r = (*fp)(s, kKek, 0x401);
                      sdf_set_unified_kek_auth(0);
                      return r;
                    },
                    SDR_PARDENY);
              }
              // A public key with the pair's coordinates and only the bit length changed to 512,
              // so a refusal can come from the length field alone. The rows copy it into a local
              // before passing it on.
              const ECCrefPublicKey bad_bits = [&] {
                ECCrefPublicKey p = sm2.pub;
                p.bits = 512;
                return p;
              }();
              // Each row spoils one argument of an otherwise valid call. A missing or wrong input
              // mostly gives SDR_INARGERR and a missing output SDR_OUTARGERR, so the code tells a
              // caller which side was at fault.
              const std::vector<Case> nulls = {
                  {"rsa gen 1024 bits",
                   [&] { return VQSDF_GenerateRSAKeyPairWithKEK(s, kKek, 0x401, nullptr, 1024, &rpub, rpriv); },
                   SDR_INARGERR, 0, 0},
                  {"rsa gen no private",
                   [&] { return VQSDF_GenerateRSAKeyPairWithKEK(s, kKek, 0x401, nullptr, 2048, &rpub, nullptr); },
                   SDR_OUTARGERR, 0, 0},
                  {"sm2 gen SGD_SM2_1",
                   [&] {
                     // The generator wants the general SM2 id, SGD_SM2, and refuses the signing id
                     // SGD_SM2_1. The sign call is the reverse case: its rows pass SGD_SM2_1 and
                     // it refuses SGD_SM2_3.
                     return VQSDF_GenerateECCKeyPairWithKEK(s, kKek, 0x401, nullptr, SGD_SM2_1, 256, &epub, &epriv);
                   },
                   SDR_ALGNOTSUPPORT, 0, 0},
                  {"sm2 gen no public",
                   [&] { return VQSDF_GenerateECCKeyPairWithKEK(s, kKek, 0x401, nullptr, SGD_SM2, 256, nullptr, &epriv); },
                   SDR_OUTARGERR, 0, 0},
                  {"rsa op no key",
                   [&] {
                     return VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(s, kKek, 0x401, nullptr, nullptr, in, 256,
                                                                             out, &len);
                   },
                   SDR_INARGERR, 0, 0},
                  {"rsa op no output length",
                   [&] {
                     return VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(s, kKek, 0x401, nullptr,
                                                                             rsa.record.data(), in, 256, out, nullptr);
                   },
                   SDR_OUTARGERR, 0, 0},
                  {"rsa op length 0",
                   [&] {
                     return VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(s, kKek, 0x401, nullptr,
                                                                             rsa.record.data(), in, 0, out, &len);
                   },
                   SDR_INARGERR, 0, 0},
                  {"sign 512-bit public key",
                   [&] {
                     ECCrefPublicKey p = bad_bits;
                     return VQSDF_ImportKeyWithKEKAndSign_ECC(s, kKek, 0x401, nullptr, &sm2.record, &p, SGD_SM2_1,
                                                              d32, 32, &sig);
                   },
                   SDR_INARGERR, 0, 0},
                  {"sign SGD_SM2_3",
                   [&] {
                     return VQSDF_ImportKeyWithKEKAndSign_ECC(s, kKek, 0x401, nullptr, &sm2.record, &sm2.pub, SGD_SM2_3,
                                                              d32, 32, &sig);
                   },
                   SDR_ALGNOTSUPPORT, 0, 0},
                  {"sign no signature",
                   [&] {
                     return VQSDF_ImportKeyWithKEKAndSign_ECC(s, kKek, 0x401, nullptr, &sm2.record, &sm2.pub, SGD_SM2_1,
                                                              d32, 32, nullptr);
                   },
                   SDR_OUTARGERR, 0, 0},
                  {"load no handle",
                   [&] {
                     return VQSDF_ImportKeyWithECCAndKEK(s, kKek, 0x401, nullptr, &sm2.record, &sm2.pub, cipher,
                                                         nullptr);
                   },
                   SDR_OUTARGERR, 0, 0},
                  {"rsa env 1024-bit target",
                   [&] {
                     // The change is made on a copy, because rsa.pub is captured by reference and
                     // shared with the other rows.
                     RSArefPublicKey p = rsa.pub;
                     p.bits = 1024;
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK(s, kKek, 0x401, nullptr,
                                                                                rsa.record.data(), &p, in, 256, out,
                                                                                &len);
                   },
                   SDR_INARGERR, 0, 0},
                  {"rsa env no output",
                   [&] {
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK(s, kKek, 0x401, nullptr,
                                                                                rsa.record.data(), &rsa.pub, in, 256,
                                                                                nullptr, &len);
                   },
                   SDR_OUTARGERR, 0, 0},
                  {"ecc env external 512 bits",
                   [&] {
                     ECCrefPublicKey p = bad_bits;
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(s, kKek, 0x401, nullptr, &sm2.record,
                                                                                &p, &sm2.pub, cipher, cipher);
                   },
                   SDR_INARGERR, 0, 0},
                  {"ecc env no output",
                   [&] {
                     // A null output gives SDR_INARGERR here, unlike the RSA envelope row above,
                     // which expects SDR_OUTARGERR. Callers see this difference, so keep it in
                     // mind before merging the two argument checks.
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(s, kKek, 0x401, nullptr, &sm2.record,
                                                                                &sm2.pub, &sm2.pub, cipher, nullptr);
                   },
                   SDR_INARGERR, 0, 0},
              };
              cases.insert(cases.end(), nulls.begin(), nulls.end());
              // The handle pointer is cleared once it passed its check.
              h = reinterpret_cast<void *>(1);
              // The missing grant stops the load after the pointer check but before a key exists.
              // Since h starts as 1, a null afterwards can only have been written by the call. The
              // setting goes off again before Run, whose rows expect it off.
              sdf_set_unified_kek_auth(1);
              const int r = load(s, kKek, 0x401);
              sdf_set_unified_kek_auth(0);
              std::string e = r == SDR_PARDENY && h == nullptr ? "" : "handle not cleared\n";
              return e + Run(cases);
            }),
            "");
}

// The limits are tested in neighbouring pairs. The last length allowed passes the size check,
// reaches the import and comes back with the firmware's status, as the content is only filler; one
// byte more gives SDR_EXT_SIZE with no command sent.
TEST_F(SdfKekWrapChecks, LengthsAndLimits) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              RsaPair rsa;
              Sm2Pair sm2;
              if (MakeRsaPair(s, &rsa) != 0 || MakeSm2Pair(s, &sm2) != 0) return "pairs";
              // The body is filler, not a wrapped key, so an import of it is expected to fail. It
              // has 3,104 bytes, more than the 3,073 claimed at most, so the claimed length stays
              // inside the buffer.
              std::vector<uint8_t> rbig(4 + 3104, 0x5A);
              auto rsa_bits = [&](uint32_t bits) {
                // The record starts with its length in bits: 24,576 / 8 = 3,072 bytes and 24,584 /
                // 8 = 3,073. The buffer is shared, so each row must set the length inside its
                // lambda, just before the call, and not while the table is built.
                std::memcpy(rbig.data(), &bits, 4);
                return rbig.data();
              };
              ECCrefPrivateKey long_sm2 = sm2.record;
              // 65 * 8 = 520 bits, one byte past the 64 that the form holds. Only the length field
              // is changed, so the call has to refuse on that field before it copies the key.
              long_sm2.bits = 65 * 8;
              // The input buffer has room for the longest L tried, 2,976. The output has room for
              // a short ciphertext only, because no row that writes to cout expects success.
              std::vector<uint8_t> big(168 + 3000, 0), small(168 + 32, 0);
              auto *cin = reinterpret_cast<ECCCipher *>(big.data());
              auto *cout = reinterpret_cast<ECCCipher *>(small.data());
              // C1 a point of the curve (the pair's public key): only the lengths are at stake.
              std::memcpy(cin->x, sm2.pub.x, sizeof cin->x);
              std::memcpy(cin->y, sm2.pub.y, sizeof cin->y);
              uint8_t in[256] = {1}, out[512];
              // Exactly as long as the longest envelope tried, 3,105 bytes, so the refused row
              // still names a length that is really there.
              std::vector<uint8_t> env(3105, 0x33), env_out(4096);
              uint32_t len = 0;
              ECCSignature sig;
              uint8_t d32[32] = {};
              void *h = nullptr;
              const std::vector<Case> cases = {
                  // The consumers' limit on the RSA form: 3,072 bytes.
                  {"rsa op 3072 bytes",
                   [&] {
                     // The size check passes, so one import goes out and its refusal is returned
                     // as the converted status. No slot was taken, which is why no destroy is
                     // expected.
                     return VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(s, kKek, 0x401, nullptr,
                                                                             rsa_bits(24576), in, 256, out, &len);
                   },
                   static_cast<int>(convert_to_sdf_err(-31)), 1, 0},
                  {"rsa op 3073 bytes",
                   [&] {
                     return VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(s, kKek, 0x401, nullptr,
                                                                             rsa_bits(24584), in, 256, out, &len);
                   },
                   SDR_EXT_SIZE, 0, 0},
                  {"rsa env 3073 bytes",
                   [&] {
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK(s, kKek, 0x401, nullptr,
                                                                                rsa_bits(24584), &rsa.pub, in, 256,
                                                                                out, &len);
                   },
                   SDR_EXT_SIZE, 0, 0},
                  // The SM2 form holds 64 bytes: more is refused before any command.
                  {"sign 65-byte SM2 form",
                   [&] {
                     return VQSDF_ImportKeyWithKEKAndSign_ECC(s, kKek, 0x401, nullptr, &long_sm2, &sm2.pub, SGD_SM2_1,
                                                              d32, 32, &sig);
                   },
                   SDR_EXT_SIZE, 0, 0},
                  {"load 65-byte SM2 form",
                   [&] {
                     // The rows share cin, and others set L to the limits. It is put back to 16
                     // here so that the SM2 form is the only thing that can be refused, whatever
                     // the order of the rows.
                     cin->L = 16;
                     return VQSDF_ImportKeyWithECCAndKEK(s, kKek, 0x401, nullptr, &long_sm2, &sm2.pub, cin, &h);
                   },
                   SDR_EXT_SIZE, 0, 0},
                  {"ecc env 65-byte SM2 form",
                   [&] {
                     cin->L = 16;
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(s, kKek, 0x401, nullptr, &long_sm2,
                                                                                &sm2.pub, &sm2.pub, cin, cout);
                   },
                   SDR_EXT_SIZE, 0, 0},
                  // The SM2 envelope exchange: L checked before any command, as the load's.
                  {"ecc env L 2975",
                   [&] {
                     // Two imports and one destroy: the private key gets its slot, the filler
                     // ciphertext is refused by the second import, and the first slot must then be
                     // released on the error path.
                     cin->L = 2975;
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(s, kKek, 0x401, nullptr, &sm2.record,
                                                                                &sm2.pub, &sm2.pub, cin, cout);
                   },
                   static_cast<int>(convert_to_sdf_err(-31)), 2, 1},
                  {"ecc env L 2976",
                   [&] {
                     cin->L = 2976;
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(s, kKek, 0x401, nullptr, &sm2.record,
                                                                                &sm2.pub, &sm2.pub, cin, cout);
                   },
                   SDR_EXT_SIZE, 0, 0},
                  // The session-key load takes the same L, checked before any command.
                  {"load L 2975",
                   [&] {
                     // The same count as for the envelope exchange: the SM2 key goes in, the
                     // session key does not, and the SM2 key's slot is destroyed before the call
                     // returns.
                     cin->L = 2975;
                     return VQSDF_ImportKeyWithECCAndKEK(s, kKek, 0x401, nullptr, &sm2.record, &sm2.pub, cin, &h);
                   },
                   static_cast<int>(convert_to_sdf_err(-31)), 2, 1},
                  {"load L 2976",
                   [&] {
                     cin->L = 2976;
                     return VQSDF_ImportKeyWithECCAndKEK(s, kKek, 0x401, nullptr, &sm2.record, &sm2.pub, cin, &h);
                   },
                   SDR_EXT_SIZE, 0, 0},
                  // The RSA envelope fills at most the blob's 3,104 bytes.
                  {"rsa env 3104-byte envelope",
                   [&] {
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK(
                         s, kKek, 0x401, nullptr, rsa.record.data(), &rsa.pub, env.data(), 3104, env_out.data(), &len);
                   },
                   static_cast<int>(convert_to_sdf_err(-31)), 2, 1},
                  {"rsa env 3105-byte envelope",
                   [&] {
                     return VQSDF_ExchangeDigitEnvelopeBaseOnExternalRSAWithKEK(
                         s, kKek, 0x401, nullptr, rsa.record.data(), &rsa.pub, env.data(), 3105, env_out.data(), &len);
                   },
                   SDR_EXT_SIZE, 0, 0},
                  // Wrapped under another KEK: the import's status, nothing to destroy.
                  {"wrong KEK",
                   [&] {
                     // The index is valid and its use is granted, but the record was wrapped under
                     // kKek. The mismatch is therefore found by the firmware during the import and
                     // not by an earlier check.
                     return VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(s, kKdfKek, 0x401, nullptr,
                                                                             rsa.record.data(), in, 256, out, &len);
                   },
                   static_cast<int>(convert_to_sdf_err(-31)), 1, 0},
                  // A result the firmware reports beyond any room (status 60 of
                  // the batch): the slot still goes.
                  {"rsa op overlong result",
                   [&] {
                     // The simulator is told to give an overlong answer to command 0x110D for this
                     // call alone. It is switched back before the lambda returns, so the setting
                     // cannot reach another row.
                     Ctl("psp km overlong 0x110D on");
                     const int r = VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(
                         s, kKek, 0x401, nullptr, rsa.record.data(), in, 256, out, &len);
                     Ctl("psp km overlong 0x110D off");
                     return r;
                   },
                   static_cast<int>(convert_to_sdf_err(60)), 1, 1},
              };
              return Run(cases);
            }),
            "");
}

TEST_F(SdfKekWrapChecks, OverlongGeneratedKeyWritesNothing) {
  Ctl("psp km overlong 0x1103 on");
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string e;
              // The outputs are filled with 0xAB so that any write shows. The room of 3,104 bytes
              // after the length word means that a write up to that size lands inside the vector,
              // where the comparison finds it.
              std::vector<uint8_t> rpriv(4 + 3104, 0xAB);
              RSArefPublicKey rpub;
              std::memset(&rpub, 0xAB, sizeof rpub);
              int r = VQSDF_GenerateRSAKeyPairWithKEK(s, kKek, 0x401, nullptr, 2048, &rpub, rpriv.data());
              if (r != SDR_EXT_SIZE) e += "rsa " + std::to_string(r) + "\n";
              // The whole private buffer is compared, while for the public key the length field
              // stands for the rest. Four bytes of 0xAB read as 0xABABABAB in either byte order.
              if (rpriv != std::vector<uint8_t>(4 + 3104, 0xAB) || rpub.bits != 0xABABABABu) e += "rsa written\n";
              ECCrefPrivateKey epriv;
              ECCrefPublicKey epub;
              std::memset(&epriv, 0xAB, sizeof epriv);
              std::memset(&epub, 0xAB, sizeof epub);
              r = VQSDF_GenerateECCKeyPairWithKEK(s, kKek, 0x401, nullptr, SGD_SM2, 256, &epub, &epriv);
              if (r != SDR_EXT_SIZE) e += "sm2 " + std::to_string(r) + "\n";
              if (epriv.bits != 0xABABABABu || epub.bits != 0xABABABABu || epriv.K[0] != 0xAB) e += "sm2 written\n";
              if (Temporary() != "0x89=0 0x90=0") e += "slots\n";
              return e;
            }),
            "");
}

}  // namespace
