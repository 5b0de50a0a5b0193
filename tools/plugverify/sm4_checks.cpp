// The SM4 checks: ECB, CBC, CTR, CFB and OFB of the provider against
// OpenSSL's default provider, ciphertext bytes and length, and the
// provider's decryption of the reference ciphertext, with the data in one
// update, in fixed odd-sized pieces or in random chunks.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "tools/plugverify/plugverify.h"
#include "tools/test_util/accel.h"
#include "tools/test_util/runners.h"

#include "tools/plugverify/sm4_tables.inc"

namespace {

// Compares the provider's SM4 output with a reference and logs the first difference. The exported
// checks at the end go through RunList, which walks kCalls; each row reaches Drive through the
// static or the random driver, and Drive runs two or four sub-checks. A sub-check describes its
// input in a SubCheck and leaves the work to RunSubCheck, which opens one Sm4Pair and calls
// OneLength for each plaintext length. Results are 1 for a pass and 0 for a failure, and a failure
// ends the run at once while the callers add their own log lines.
constexpr int kRandomIterations = 1000;
constexpr int kMaxRandomLen = 20480;
constexpr int kDiffLines = 10;

// How the provider gets its input: in one update, in the pieces of a
// table (then the rest in one more update), or in random chunks.
enum class Feed { kOne, kPieces, kRandom };

// Where plaintext lengths come from: a table, or random draws (any size,
// or rounded up to the block).
enum class Lengths { kTable, kRandomAny, kRandomBlocks };

// With kOne each table entry is a plaintext length tested on its own; with kPieces the entries add
// up to a single plaintext and are fed one by one. The random sub-checks pass a null table and
// count 0, so the table may be read only under kTable or kPieces.
struct SubCheck {
  const char *func;
  Lengths lengths;
  const uint32_t *table;  // lengths (kTable with kOne) or pieces (kPieces)
  size_t count;
  Feed feed;
};

// Expands to two initialisers, the table and its count, for neighbouring fields of SubCheck. The
// argument must be a real array: with a pointer, sizeof would give a wrong count.
#define PV_TABLE(t) t, sizeof(t) / sizeof((t)[0])

// The reference and provider cipher contexts of one sub-check.
class Sm4Pair {
 public:
  // Set-up in the fixed order; logs in |func|'s name on failure.
  bool Open(const char *func, const char *algo, const char *property) {
    // The chain stops at the first null, and the members after it stay null for the destructor.
    // The reference lives in OpenSSL's default library context and qlx is loaded only into lib_,
    // so the two fetches search separate contexts. Loading a provider by name also turns off the
    // automatic fallback to the default provider in that context, so lib_ does not quietly fetch
    // the reference implementation.
    if ((def_ = OSSL_PROVIDER_load(nullptr, "default")) == nullptr ||
        (ref_cipher_ = EVP_CIPHER_fetch(nullptr, algo, PV_QUERY_DEFAULT)) == nullptr ||
        (ref_ = EVP_CIPHER_CTX_new()) == nullptr || (lib_ = OSSL_LIB_CTX_new()) == nullptr ||
        (qlx_ = OSSL_PROVIDER_load(lib_, "qlx")) == nullptr ||
        (cipher_ = EVP_CIPHER_fetch(lib_, algo, property)) == nullptr || (ctx_ = EVP_CIPHER_CTX_new()) == nullptr) {
      PV_ERR_IN(func, "ERROR at line %d\n", __LINE__);
      return false;
    }
    return true;
  }
  // Also runs after an Open that stopped halfway: the OpenSSL free functions accept null, and the
  // two unloads are guarded. Users go before what they use: contexts, then ciphers, then the
  // provider, and lib_ only after qlx_ is unloaded from it. A copied Sm4Pair would release the
  // same handles twice, so pass it by reference.
  ~Sm4Pair() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
    if (qlx_ != nullptr) OSSL_PROVIDER_unload(qlx_);
    OSSL_LIB_CTX_free(lib_);
    EVP_CIPHER_CTX_free(ref_);
    EVP_CIPHER_free(ref_cipher_);
    if (def_ != nullptr) OSSL_PROVIDER_unload(def_);
  }
  // Const methods that hand out writable contexts: OneLength gets a const pair but still
  // re-initialises both contexts for each length.
  EVP_CIPHER_CTX *ref() const { return ref_; }
  EVP_CIPHER_CTX *ctx() const { return ctx_; }
  const EVP_CIPHER *ref_cipher() const { return ref_cipher_; }
  const EVP_CIPHER *cipher() const { return cipher_; }

 private:
  OSSL_PROVIDER *def_ = nullptr, *qlx_ = nullptr;
  OSSL_LIB_CTX *lib_ = nullptr;
  EVP_CIPHER *ref_cipher_ = nullptr, *cipher_ = nullptr;
  EVP_CIPHER_CTX *ref_ = nullptr, *ctx_ = nullptr;
};

// The four buffers of one plaintext length.
struct Buffers {
  // The null defaults let the destructor run after an Alloc that got only some of the buffers,
  // since free ignores null.
  unsigned char *plain = nullptr, *crypto_buf = nullptr, *result = nullptr, *plain_buf = nullptr;
  // Padding adds 1 to 16 bytes, so 32 bytes of plaintext become 48 of ciphertext; the 16 spare
  // bytes hold that extra block. plain gets none because it is filled with exactly n bytes and
  // then only read.
  bool Alloc(size_t n) {
    plain = static_cast<unsigned char *>(malloc(n));
    crypto_buf = static_cast<unsigned char *>(malloc(n + 16));
    result = static_cast<unsigned char *>(malloc(n + 16));
    plain_buf = static_cast<unsigned char *>(malloc(n + 16));
    return plain != nullptr && crypto_buf != nullptr && result != nullptr && plain_buf != nullptr;
  }
  ~Buffers() {
    free(plain);
    free(crypto_buf);
    free(result);
    free(plain_buf);
  }
};

// Init (direction |enc|) and padding setting of |ctx|.
bool Start(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, int enc, int padding) {
  // Init comes first because EVP_CipherInit resets the context, which would undo an earlier
  // padding setting. Key and IV are passed again each time, so a context used for encryption can
  // be turned to decryption and starts from the same state.
  return EVP_CipherInit(ctx, cipher, sm4_key, sm4_iv, enc) == 1 && EVP_CIPHER_CTX_set_padding(ctx, padding) == 1;
}

// Feeds |in| as |c| says, appending the output at |out|, then the final
// step; the whole output length in *outl.
bool FeedAndFinish(EVP_CIPHER_CTX *ctx, const SubCheck &c, unsigned char *out, int *outl, const unsigned char *in,
                   int inl) {
  int total = 0, n = 0;
  if (c.feed == Feed::kOne) {
    if (EVP_CipherUpdate(ctx, out, &n, in, inl) != 1) return false;
    total = n;
  } else if (c.feed == Feed::kRandom) {
    // total has to cover all the update output on return, since the final step appends at out +
    // total.
    if (cipher_multi_update(ctx, out, &total, in, inl) != 1) return false;
  } else {
    // done counts input and total counts output, and the two drift apart because a block mode
    // holds back partial blocks. Encrypting pieces of 20 and 12 bytes with padding gives 16, then
    // 16, then 16 more from the final step.
    int done = 0;
    for (size_t i = 0; i < c.count && done < inl; ++i) {
      // Clips a piece to what is left: entries 10 and 20 with 25 bytes of input give pieces of 10
      // and 15.
      const int piece = static_cast<int>(c.table[i]) < inl - done ? static_cast<int>(c.table[i]) : inl - done;
      if (EVP_CipherUpdate(ctx, out + total, &n, in + done, piece) != 1) return false;
      total += n;
      done += piece;
    }
    // For example, pieces that sum to 32 leave 16 bytes of a 48-byte padded ciphertext, and these
    // go in here.
    if (done < inl) {  // what padding added after the pieces
      if (EVP_CipherUpdate(ctx, out + total, &n, in + done, inl - done) != 1) return false;
      total += n;
    }
  }
  // With padding on, decryption checks and strips the padding here. With padding off, ECB and CBC
  // fail here if a partial block is left over. On failure *outl is not written.
  if (EVP_CipherFinal(ctx, out + total, &n) != 1) return false;
  *outl = total + n;
  return true;
}

// One plaintext length |n| through both providers and back.
int OneLength(const char *func, const Sm4Pair &p, const SubCheck &c, int padding, size_t n) {
  Buffers b;
  if (!b.Alloc(n)) {
    PV_ERR_IN(func, "No memory\n");
    return 0;
  }
  (void)get_trandom_bytes(b.plain, static_cast<uint32_t>(n));
  const int inl = static_cast<int>(n);
  int r1 = 0, r2 = 0, ref_len = 0, qlx_len = 0, dec_len = 0;
  // The reference takes its input in one update whatever c.feed says, so the expected bytes do not
  // depend on how the provider is fed.
  if (!Start(p.ref(), p.ref_cipher(), 1, padding) || EVP_CipherUpdate(p.ref(), b.result, &r1, b.plain, inl) != 1 ||
      EVP_CipherFinal(p.ref(), b.result + r1, &r2) != 1) {
    PV_ERR_IN(func, "ERROR at line %d\n", __LINE__);
    return 0;
  }
  ref_len = r1 + r2;
  if (!Start(p.ctx(), p.cipher(), 1, padding) || !FeedAndFinish(p.ctx(), c, b.crypto_buf, &qlx_len, b.plain, inl)) {
    PV_ERR_IN(func, "ERROR at line %d\n", __LINE__);
    return 0;
  }
  // Lengths are compared before contents, because the memcmp below reads ref_len bytes from both
  // buffers.
  if (qlx_len != ref_len) {
    PV_ERR_IN(func, "Wrong ciphertext length!\nqlx encryption output %u bytes, default encryption output %u bytes\n",
              static_cast<unsigned>(qlx_len), static_cast<unsigned>(ref_len));
    return 0;
  }
  if (memcmp(b.crypto_buf, b.result, static_cast<size_t>(ref_len)) != 0) {
    PV_ERR_IN(func, "Wrong ciphertext content!\n");
    __print_bytes_diff(b.crypto_buf, "crypto_buf", b.result, "result", static_cast<size_t>(ref_len), kDiffLines);
    return 0;
  }
  // Decrypts the reference ciphertext in b.result with the same context that has just encrypted;
  // Start puts it into the other direction.
  if (!Start(p.ctx(), p.cipher(), 0, padding) || !FeedAndFinish(p.ctx(), c, b.plain_buf, &dec_len, b.result, ref_len)) {
    PV_ERR_IN(func, "ERROR at line %d\n", __LINE__);
    return 0;
  }
  // Padding must be gone again: 20 bytes encrypt to 32 with padding and have to come back as 20.
  if (dec_len != inl) {
    PV_ERR_IN(func,
              "Wrong decryption length!\nqlx decryption output %u bytes, the original plain text is %u bytes\n",
              static_cast<unsigned>(dec_len), static_cast<unsigned>(n));
    return 0;
  }
  if (memcmp(b.plain_buf, b.plain, n) != 0) {
    PV_ERR_IN(func, "Wrong decryption content!\n");
    __print_bytes_diff(b.plain_buf, "plain_buf", b.plain, "plain", n, kDiffLines);
    return 0;
  }
  return 1;
}

// The body of every sub-check.
int RunSubCheck(const SubCheck &c, const char *algo, const char *property, int padding) {
  // One pair serves every length of the sub-check, so providers are loaded once and the contexts
  // are reused from one length to the next.
  Sm4Pair p;
  if (!p.Open(c.func, algo, property)) return 0;
  // Must be tested before the plain kTable case, which would take each piece for a plaintext
  // length of its own. Entries 16, 32 and 48 make one plaintext of 96 bytes.
  if (c.lengths == Lengths::kTable && c.feed == Feed::kPieces) {
    size_t n = 0;
    for (size_t i = 0; i < c.count; ++i) n += c.table[i];
    return OneLength(c.func, p, c, padding, n);
  }
  if (c.lengths == Lengths::kTable) {
    for (size_t i = 0; i < c.count; ++i) {
      if (!OneLength(c.func, p, c, padding, c.table[i])) return 0;
    }
    return 1;
  }
  for (int i = 0; i < kRandomIterations; ++i) {
    int n = get_random_int(1, kMaxRandomLen);
    // Adds 15 and clears the low four bits: 1 becomes 16, 17 becomes 32, and 20480 stays as it is,
    // being a multiple of 16 already.
    if (c.lengths == Lengths::kRandomBlocks) n = (n + 15) & ~15;
    if (!OneLength(c.func, p, c, padding, static_cast<size_t>(n))) return 0;
  }
  return 1;
}

// __func__ is expanded here, not in RunSubCheck, so that failures are logged under the sub-check's
// own name.
int sm4_static_testcase_single_update_multiple_block_test(const char *algo, const char *property, int padding) {
  const SubCheck c{__func__, Lengths::kTable, PV_TABLE(sm4_single_update_multi_block_plain_len), Feed::kOne};
  return RunSubCheck(c, algo, property, padding);
}

// Tests a single plaintext, whose length is the sum of the table; decryption is fed in the same
// pieces.
int sm4_static_testcase_multiple_update_multiple_block_test(const char *algo, const char *property, int padding) {
  const SubCheck c{__func__, Lengths::kTable, PV_TABLE(sm4_multi_update_multi_block_each_len), Feed::kPieces};
  return RunSubCheck(c, algo, property, padding);
}

// Its lengths need not be block multiples, so Drive reaches it only when casual is set.
int sm4_static_testcase_single_update_casual_block_test(const char *algo, const char *property, int padding) {
  const SubCheck c{__func__, Lengths::kTable, PV_TABLE(sm4_single_update_casual_palin_len), Feed::kOne};
  return RunSubCheck(c, algo, property, padding);
}

int sm4_static_testcase_multiple_update_casual_block_test(const char *algo, const char *property, int padding) {
  const SubCheck c{__func__, Lengths::kTable, PV_TABLE(sm4_multi_update_casual_each_len), Feed::kPieces};
  return RunSubCheck(c, algo, property, padding);
}

// Draws kRandomIterations lengths and rounds each up to 16, which lets it run with padding off in
// ECB and CBC too.
int sm4_random_testcase_single_update_multiple_block_test(const char *algo, const char *property, int padding) {
  const SubCheck c{__func__, Lengths::kRandomBlocks, nullptr, 0, Feed::kOne};
  return RunSubCheck(c, algo, property, padding);
}

int sm4_random_testcase_multiple_update_multiple_block_test(const char *algo, const char *property, int padding) {
  const SubCheck c{__func__, Lengths::kRandomBlocks, nullptr, 0, Feed::kRandom};
  return RunSubCheck(c, algo, property, padding);
}

int sm4_random_testcase_single_update_casual_block_test(const char *algo, const char *property, int padding) {
  const SubCheck c{__func__, Lengths::kRandomAny, nullptr, 0, Feed::kOne};
  return RunSubCheck(c, algo, property, padding);
}

// Both the length and the chunking are random here, so partial blocks can be carried between
// updates.
int sm4_random_testcase_multiple_update_casual_block_test(const char *algo, const char *property, int padding) {
  const SubCheck c{__func__, Lengths::kRandomAny, nullptr, 0, Feed::kRandom};
  return RunSubCheck(c, algo, property, padding);
}

using SubCheckFn = int (*)(const char *, const char *, int);

struct NamedSubCheck {
  const char *name;
  SubCheckFn fn;
};

// Builds the logged name from the function's own identifier, so a renamed sub-check keeps a
// matching message.
#define PV_SUB(f) {#f, f}

// A driver: the two block-multiple sub-checks, then with |casual| the two
// of any length; the first failure is logged in |func|'s name.
int Drive(const char *func, const NamedSubCheck (&subs)[4], const char *algo, const char *property, int casual,
          int padding) {
  // Relies on the order of subs: the first two entries must be the block-multiple ones, since they
  // are all that runs without casual.
  const int n = casual ? 4 : 2;
  for (int i = 0; i < n; ++i) {
    if (!subs[i].fn(algo, property, padding)) {
      PV_ERR_IN(func, "%s failed!\n", subs[i].name);
      return 0;
    }
  }
  return 1;
}

// The fourteen driver calls of a registered check, in order.
struct DriverCall {
  bool random;
  const char *algo;
  int casual, padding;
};
// Rows with padding 0 and casual 1 are CTR, CFB and OFB, which accept any length. ECB and CBC
// appear once padded with any length and once unpadded with casual 0, because an unpadded 20-byte
// input would fail in their final step.
const DriverCall kCalls[] = {
    {false, "sm4-ecb", 1, 1}, {false, "sm4-cbc", 1, 1}, {false, "sm4-ctr", 1, 0}, {false, "sm4-cfb", 1, 0},
    {false, "sm4-ofb", 1, 0}, {false, "sm4-ecb", 0, 0}, {false, "sm4-cbc", 0, 0}, {true, "sm4-ecb", 1, 1},
    {true, "sm4-cbc", 1, 1},  {true, "sm4-ctr", 1, 0},  {true, "sm4-cfb", 1, 0},  {true, "sm4-ofb", 1, 0},
    {true, "sm4-ecb", 0, 0},  {true, "sm4-cbc", 0, 0},
};

// The list for |query| in the registered check |func|; a failing call
// writes the check-failure line and the mode line.
int RunList(const char *func, const char *query, const char *mode) {
  for (const DriverCall &d : kCalls) {
    const char *driver = d.random ? "sm4_random_testcase_test" : "sm4_static_testcase_test";
    const int ok = d.random ? sm4_random_testcase_test(d.algo, query, d.casual, d.padding)
                            : sm4_static_testcase_test(d.algo, query, d.casual, d.padding);
    if (!ok) {
      char text[160];
      // Rebuilds the failed call as source text for the log; snprintf cuts it short if it does not
      // fit.
      snprintf(text, sizeof text, "%s(\"%s\", \"%s\", %d, %d)", driver, d.algo, query, d.casual, d.padding);
      harness_check_failed(func, __LINE__, text);
      PV_ERR_IN(func, "%s mode test failed!\n", mode);
      return 0;
    }
  }
  return 1;
}

}  // namespace

int sm4_static_testcase_test(const char *algo_name, const char *property, int casual_length_input_data,
                             int padding) {
  // Keep the block-multiple pair first, as Drive picks entries by position.
  static const NamedSubCheck subs[4] = {
      PV_SUB(sm4_static_testcase_single_update_multiple_block_test),
      PV_SUB(sm4_static_testcase_multiple_update_multiple_block_test),
      PV_SUB(sm4_static_testcase_single_update_casual_block_test),
      PV_SUB(sm4_static_testcase_multiple_update_casual_block_test),
  };
  return Drive(__func__, subs, algo_name, property, casual_length_input_data, padding);
}

int sm4_random_testcase_test(const char *algo_name, const char *property, int casual_length_input_data,
                             int padding) {
  static const NamedSubCheck subs[4] = {
      PV_SUB(sm4_random_testcase_single_update_multiple_block_test),
      PV_SUB(sm4_random_testcase_multiple_update_multiple_block_test),
      PV_SUB(sm4_random_testcase_single_update_casual_block_test),
      PV_SUB(sm4_random_testcase_multiple_update_casual_block_test),
  };
  return Drive(__func__, subs, algo_name, property, casual_length_input_data, padding);
}

int qlx_provider_sm4_sw_test(void) { return RunList(__func__, PV_QUERY_SW, "sw"); }

int qlx_provider_sm4_ccp_test(void) {
  // The auto list runs only after the ccp list has passed.
  return RunList(__func__, PV_QUERY_CCP, "ccp") && RunList(__func__, PV_QUERY_AUTO, "auto");
}
