/* internal.h - private declarations of the co-processor SM4 driver.
 *
 * The request record passed from the entry of qlx_ccp_sm4_cipher_do_cipher
 * (argument checks, carried-over key stream, XTS tweak, device length) to
 * the synchronous and the asynchronous paths, the DMA staging offsets, and
 * the small helpers the files share. */
#ifndef QLX_CCP_ALG_SM4_INTERNAL_H
#define QLX_CCP_ALG_SM4_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "azn.h"
#include "ccp/alg/sm4/ccp_sm4.h"
#include "ccp/ccp_dev.h"
#include "foundation/log.h"

// Log lines carry the name of the entry point they belong to.
#define SM4_LOG(fn, level, ...) qlx_log_site(&g_qlx_log_level, (level), (fn), __LINE__, __VA_ARGS__)

namespace qlx::ccp::sm4 {

inline constexpr char kDoCipher[] = "qlx_ccp_sm4_cipher_do_cipher";
inline constexpr char kFinish[] = "qlx_ccp_sm4_cipher_do_cipher_finish";
inline constexpr char kSubmit[] = "ccp_submit_sm4_cmd";
inline constexpr char kBurst[] = "_qlx_ccp_sm4_cipher_burst";

// Synchronous staging: key at 0, chaining value at 16, data at 96.
inline constexpr size_t kKeyOff = 0, kIvOff = 16, kDataOff = 96;
// Asynchronous staging: key at 0, chaining value at 16, data at 64.
inline constexpr size_t kAsyncDataOff = 64;
// GCM: the device block (counter, accumulator, pending block) and the AAD
// one run takes (the command's 7-bit size field).
inline constexpr size_t kGcmBlock = 64, kGcmMaxAad = 127;
// Waits of requests below this many bytes sleep only every interval-th time.
inline constexpr size_t kIntervalBelow = 4096;

// Copy into or out of DMA memory.
void DmaCopy(void *dst, const void *src, size_t n);

// StreamCopy: a CTR request's own copies of its data into and out of the
// DMA area, in place of the plain copies of the caller's buffers (the GCM
// host path hashes its ciphertext on the way and may put a block of its
// own ahead of the data). The request is a stream of whole blocks; |off|
// is a piece's place in it, pieces are whole blocks. In may fill the
// staging area; Out may also wipe what it read.
class StreamCopy {
 public:
  virtual void In(uint8_t *dma, size_t off, size_t n) = 0;
  virtual void Out(uint8_t *dma, size_t off, size_t n) = 0;
  // Ahead: bytes of the stream's own ahead of the caller's data in the
  // first piece (whole blocks, at most 64). That piece's run then starts
  // so much before the data offset, so the caller's data keeps the
  // alignment every other request's has (256-bit copies split no line).
  virtual size_t Ahead() const { return 0; }

 protected:
  ~StreamCopy() = default;
};

// Request: one call after the entry steps (buffers advanced past the
// carried-over key stream). dev_len is what the device processes, eom the
// end-of-message flag of the main part.
struct Request {
  QLX_SM4_CIPHER_CTX *ctx;
  __sm4_ccp_cipher_ctx *c;
  uint8_t *out;
  uint8_t *iv;
  const uint8_t *in;
  size_t len;
  size_t dev_len;
  uint32_t eom;
  int vq;  // the thread's preferred vq
  int lb;  // the thread's load-balancing switch
  StreamCopy *copy;  // CTR only, synchronous: the data's copies (NULL: plain)
};

// The thread's count of successful requests (the interval waits' number).
uint32_t &CipherSeq();

// Statistics index of a mode: ECB 0, CBC 1, OFB 2, CFB 3, CTR 4, else 5.
uint32_t StatIndex(uint32_t mode);

// True when |dir| decrypts or the mode's output is plaintext, so the DMA
// data must be wiped after the request.
inline bool WipeData(const __sm4_ccp_cipher_ctx *c) { return c->dir == CCP_CIPHER_DIR_DECRYPT; }

// CtrStream: SM4-CTR over |len| bytes (whole blocks) whose copies into
// and out of DMA memory |copy| makes, synchronously on the context's
// co-processor queue, from the counter in |iv| (the next one on return).
// The context must be a CTR one without a used partial block. Results as
// qlx_ccp_sm4_cipher_do_cipher's (-22 for the above).
[[nodiscard]] int CtrStream(QLX_SM4_CIPHER_CTX *ctx, uint8_t *iv, size_t len, StreamCopy &copy);

// The synchronous path (queue or slot). 0, -11, -22, -110.
[[nodiscard]] int SyncRun(Request &r, bool *counted);
// The asynchronous branch (queueing). 0, -12, -22.
[[nodiscard]] int AsyncQueue(Request &r);

// The batched call's groups: at most this many per slice.
inline constexpr uint32_t kBurstMaxGroups = 80;
// PlanGroups: the group sizes of a slice of |n| requests, in request
// order: G = n / 100 * 10 groups (10 at least, 80 at most) as even as
// possible, larger first, each request a group of its own when n < G.
// Returns the number of groups; 0 (with *cap) when n exceeds the slice cap
// (8190 - G) * G / 4, or n is 0.
uint32_t PlanGroups(uint32_t n, uint32_t sizes[kBurstMaxGroups], uint32_t *cap);

// Constant-time-enough wipe that the compiler keeps.
void Wipe(void *p, size_t n);

}  // namespace qlx::ccp::sm4

#endif
