// The SM3 checks: the provider's digest against stored digests and against
// OpenSSL's default provider, each message in one update and in random
// chunks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "tools/plugverify/plugverify.h"
#include "tools/test_util/accel.h"
#include "tools/test_util/runners.h"

#include "tools/plugverify/sm3_cases.inc"

namespace {

// Checks the provider's SM3 by hashing stored messages against stored digests, and random messages
// against the default provider's result. QlxDigest and DefaultDigest hold what each side needs for
// the length of one sub-check, and DigestOnce and DigestChunks run the same message through one
// update or several. Sm3Check runs the stored cases first and goes on to the random ones only if
// those pass, for the mode its query selects.
constexpr size_t kSm3Len = 32;
// Both the size of the message buffer and the upper bound of the random length, so raising it
// keeps the two in step.
constexpr size_t kRandomMax = 16384;

// One library context with "qlx" and its "sm3" for |property|.
struct QlxDigest {
  OSSL_LIB_CTX *lib = nullptr;
  OSSL_PROVIDER *prov = nullptr;
  EVP_MD *md = nullptr;
  EVP_MD_CTX *ctx = nullptr;

  // Each step runs only when the one before succeeded, so a non-null ctx proves that all four did.
  // A partial set-up is left to the destructor.
  bool Open(const char *property) {
    lib = OSSL_LIB_CTX_new();
    if (lib != nullptr) prov = OSSL_PROVIDER_load(lib, "qlx");
    if (prov != nullptr) md = EVP_MD_fetch(lib, "sm3", property);
    if (md != nullptr) ctx = EVP_MD_CTX_new();
    return ctx != nullptr;
  }
  // Releases in reverse order of Open: the digest objects before their provider, the provider
  // before its library context.
  ~QlxDigest() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    if (prov != nullptr) OSSL_PROVIDER_unload(prov);
    OSSL_LIB_CTX_free(lib);
  }
};

// OpenSSL's own "sm3" in the default library context.
struct DefaultDigest {
  OSSL_PROVIDER *prov = nullptr;
  EVP_MD *md = nullptr;
  EVP_MD_CTX *ctx = nullptr;

  bool Open() {
    // A NULL library context means the process-wide default one, so this type has no context of
    // its own to free.
    prov = OSSL_PROVIDER_load(nullptr, "default");
    if (prov != nullptr) md = EVP_MD_fetch(nullptr, "sm3", PV_QUERY_DEFAULT);
    if (md != nullptr) ctx = EVP_MD_CTX_new();
    return ctx != nullptr;
  }
  ~DefaultDigest() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    if (prov != nullptr) OSSL_PROVIDER_unload(prov);
  }
};

// Each init restarts the context, so one ctx serves many messages in turn. The out buffer must
// hold 32 bytes, and a digest of another length counts as failure. Nothing is logged here; the
// callers do that.
bool DigestOnce(EVP_MD_CTX *ctx, const EVP_MD *md, const unsigned char *msg, size_t len, unsigned char *out) {
  unsigned int n = 0;
  return EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, msg, len) == 1 &&
         EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == kSm3Len;
}

// The message in random chunks; |i| names the case in the failure lines.
int DigestChunks(EVP_MD_CTX *ctx, const EVP_MD *md, const unsigned char *msg, size_t len, unsigned char *out,
                 int i) {
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    PV_ERR("sm3 digest initialization failed in case%d!\n", i);
    return 0;
  }
  // The chunks feed one running digest, so the result must equal that of a single update over the
  // same bytes.
  if (digest_multi_update(ctx, msg, len) != 1) {
    PV_ERR("sm3 digest update failed in case%d!\n", i);
    return 0;
  }
  if (EVP_DigestFinal_ex(ctx, out, &n) != 1 || n != kSm3Len) {
    PV_ERR("sm3 digest final failed in case%d!\n", i);
    return 0;
  }
  return 1;
}

// The registered check |func|'s two sub-checks for |query|; a failure
// writes the check-failure line and the mode line in |func|'s name.
int Sm3Check(const char *func, const char *query, const char *mode) {
  char text[128];
  // Rebuilds the call as text for the check-failure line. The longest one, the random check with
  // the ccp query, takes 64 characters and so fits the buffer.
  snprintf(text, sizeof text, "sm3_static_testcase_test(\"%s\")", query);
  if (!sm3_static_testcase_test(query)) {
    harness_check_failed(func, __LINE__, text);
    PV_ERR_IN(func, "%s mode test failed!\n", mode);
    return 0;
  }
  snprintf(text, sizeof text, "sm3_random_testcase_ossl_check_test(\"%s\")", query);
  if (!sm3_random_testcase_ossl_check_test(query)) {
    harness_check_failed(func, __LINE__, text);
    PV_ERR_IN(func, "%s mode test failed!\n", mode);
    return 0;
  }
  return 1;
}

}  // namespace

int sm3_static_testcase_test(const char *property) {
  QlxDigest q;
  if (!q.Open(property)) return 0;
  unsigned char out[kSm3Len];
  // The bound of 5 must not exceed the entries in the message, size and result tables, which are
  // read in parallel by index.
  for (int i = 0; i < 5; ++i) {
    if (!DigestOnce(q.ctx, q.md, sm3_messages_list[i], sm3_messages_size_list[i], out)) {
      PV_ERR("sm3 digest failed in case%d!\n", i);
      return 0;
    }
    if (memcmp(out, sm3_results_list[i], kSm3Len) != 0) {
      PV_ERR("check sm3 digest result(case%d) failed!\n", i);
      return 0;
    }
  }
  // The same cases again in chunks, against the same stored digests. DigestChunks logs its own
  // failures, so only a mismatch is reported here.
  for (int i = 0; i < 5; ++i) {
    if (!DigestChunks(q.ctx, q.md, sm3_messages_list[i], sm3_messages_size_list[i], out, i)) return 0;
    if (memcmp(out, sm3_results_list[i], kSm3Len) != 0) {
      PV_ERR("check sm3 digest result(case%d) failed!\n", i);
      return 0;
    }
  }
  return 1;
}

int sm3_random_testcase_ossl_check_test(const char *property) {
  unsigned char *msg = static_cast<unsigned char *>(malloc(kRandomMax));
  if (msg == nullptr) {
    PV_ERR("No memory\n");
    return 0;
  }
  int ok = 0;
  {
    QlxDigest q;
    DefaultDigest d;
    // The verdict becomes 1 only once both sides are open; a failed set-up leaves it 0.
    if (q.Open(property) && d.Open()) {
      unsigned char got[kSm3Len], want[kSm3Len];
      ok = 1;
      // Pass 0 hashes in one update and pass 1 in chunks, with five fresh messages each, ten in
      // all. Clearing ok ends both loops.
      for (int pass = 0; ok && pass < 2; ++pass) {
        for (int i = 0; ok && i < 5; ++i) {
          const size_t n = static_cast<size_t>(get_random_int(4096, static_cast<int>(kRandomMax)));
          (void)get_trandom_bytes(msg, static_cast<uint32_t>(n));
          if (pass == 0 && !DigestOnce(q.ctx, q.md, msg, n, got)) {
            PV_ERR("sm3 digest failed!\n");
            ok = 0;
          } else if (pass == 1 && !DigestChunks(q.ctx, q.md, msg, n, got, i)) {
            // No line here, since DigestChunks has already written one.
            ok = 0;
          } else if (!DigestOnce(d.ctx, d.md, msg, n, want)) {
            // The reference takes the message in one update in both passes, so pass 1 also
            // compares chunked input with whole input.
            PV_ERR("sm3 digest failed!\n");
            ok = 0;
          } else if (memcmp(got, want, kSm3Len) != 0) {
            PV_ERR("check sm3 digest result failed!\n");
            ok = 0;
          }
        }
      }
    }
  }
  free(msg);
  return ok;
}

int qlx_provider_sm3_ccp_test(void) { return Sm3Check(__func__, PV_QUERY_CCP, "ccp"); }

int qlx_provider_sm3_sw_test(void) { return Sm3Check(__func__, PV_QUERY_SW, "sw"); }
