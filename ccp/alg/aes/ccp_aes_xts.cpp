// ccp_aes_xts.cpp - XTS-AES (IEEE 1619-2007) with ciphertext stealing on
// the co-processor. The device keeps the running tweak in the queue's
// context slot (each block multiplies it by alpha); the host derives the
// first tweak on the device (ECB under key 2), moves the slot in and out
// and steals ciphertext around one or two extra runs, never computing a
// tweak itself. Between calls the tweak travels in the caller's IV buffer.
#include <cstring>

#include "ccp/alg/aes/ccp_aes.h"
#include "foundation/dma_copy.h"

namespace qlx_ccp_aes {
namespace {

// Encryption of a tail of b bytes: the bulk left CC, the last whole
// ciphertext block, at out + n - 16, and the slot holds the tweak of block
// n / 16. The partial plaintext block and the end of CC make the new last
// whole block; the head of CC becomes the final partial block.
int StealEncrypt(AesRun &run, uint8_t *out, const uint8_t *in, uint32_t n, uint32_t b) {
  uint8_t *d = run.data();
  qlx_dma_memcpy(d, in + n, b);
  qlx_dma_memcpy(d + b, out + n - 16 + b, 16 - b);
  std::memmove(out + n, out + n - 16, b);
  run.Data(16, 1, 1);
  if (int rc = run.Go(); rc < 0) return rc;
  qlx_dma_memcpy(out + n - 16, d, 16);
  return 0;
}

// Decryption of a tail of b bytes: n = len - b - 16; the slot and |iv| hold
// T, the tweak of block n / 16. The last whole ciphertext block decrypts
// under T x alpha (a 32-byte run whose throw-away first block advances the
// device's tweak) into PP; then T is loaded again and the partial block
// with the end of PP decrypts into the last whole plaintext block.
int StealDecrypt(AesRun &run, uint8_t *out, const uint8_t *iv, const uint8_t *in, uint32_t n, uint32_t b) {
  uint8_t *d = run.data();
  qlx_dma_memcpy(d + 16, in + n, 16);
  run.Data(32, 1, 1);
  if (int rc = run.Go(); rc < 0) return rc;
  qlx_dma_memcpy(run.iv_area(), iv, 16);
  run.Load(16);
  qlx_dma_memcpy(d, in + n + 16, b);
  std::memmove(d + b, d + 16 + b, 16 - b);
  run.Data(16, 1, 1);
  if (int rc = run.Go(); rc < 0) return rc;
  qlx_dma_memcpy(out + n, d, 16 + b);
  return 0;
}

}  // namespace

int XtsCipher(__aes_ccp_cipher_ctx *c, uint32_t kt, uint8_t *out, uint8_t *iv, const uint8_t *in, uint32_t len) {
  if (len < 16) return -22;
  const uint32_t b = len % 16;
  const bool enc = c->dir == QLX_CCP_AES_DIR_ENCRYPT;
  const uint32_t n = b == 0 ? len : enc ? len - b : len - b - 16;
  AesRun run(c, kt);
  if (int rc = run.Claim(); rc < 0) return rc;
  qlx_dma_memcpy(run.iv_area(), iv, 16);
  // First call of a data unit: the initial tweak is E(key 2, IV), computed
  // in place in the IV area.
  if (c->init != 0)
    run.Aes(QLX_CCP_AES_DIR_ENCRYPT, CCP_AES_MODE_ECB, run.key_area() + c->key_len / 2, run.iv_area(), 16, 1, 1, 0);
  run.Load(16);
  if (n > 0) {
    if (int rc = RunBlocks(run, c, out, in, n); rc < 0) return rc;
  } else if (int rc = run.Go(); rc < 0) {  // decryption of 17 to 31 bytes: the tweak set-up alone
    return rc;
  }
  // The running tweak: read back behind the bulk, or as loaded.
  qlx_dma_memcpy(iv, run.iv_area(), 16);
  if (b == 0) return static_cast<int>(len);
  const int rc = enc ? StealEncrypt(run, out, in, n, b) : StealDecrypt(run, out, iv, in, n, b);
  if (rc < 0) return rc;
  std::memset(iv, 0, 16);
  return static_cast<int>(len);
}

}  // namespace qlx_ccp_aes
