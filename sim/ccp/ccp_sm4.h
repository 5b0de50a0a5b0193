// ccp_sm4.h - the SM4 engines of the simulated co-processor.
//
// Engine 10 (Sm4Engine): ECB, CBC, OFB, CFB-128 and XTS. Function bit 7 is
// the direction (1 encrypt), bits 8-11 the mode (0 ECB, 1 CBC, 2 OFB, 3 CFB,
// 4 XTS); any other function is kErrIllegalFunction.
// Engine 11 (Sm4CtrEngine): CTR; function 0x13F with bit 7 the direction
// (which CTR ignores).
//
// The 16-byte key is read at the key address. Every mode but ECB takes its
// register (IV, counter, encrypted XTS tweak) from the queue's cipher LSB
// slot (LSB context id * 32, 16 bytes) and leaves there, after the run:
//   CBC  the last ciphertext block;
//   OFB  the last key-stream block;
//   CFB  the last ciphertext block (decrypting: the last input block, so a
//        zero-filled partial block is taken as it was given);
//   CTR  the next counter (128-bit big endian; a partial last block counts);
//   XTS  the next tweak (T * alpha in GB/T 17964 bit order).
// CTR takes any length, the other modes whole 16-byte blocks only (else
// kErrLength). Length 0 changes nothing. INIT and EOM change nothing: the
// register carries over between descriptors, so a long stream may be cut
// into several descriptors. Results are computed with OpenSSL's SM4-ECB.
#ifndef QLX_SIM_CCP_CCP_SM4_H
#define QLX_SIM_CCP_CCP_SM4_H

#include <openssl/evp.h>

#include "sim/ccp/ccp_engine.h"

namespace qlx::sim::ccp {

// Sm4Block: SM4-ECB of OpenSSL, one direction (the SM4 engines' cipher).
class Sm4Block {
 public:
  Sm4Block() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~Sm4Block() { EVP_CIPHER_CTX_free(ctx_); }
  Sm4Block(const Sm4Block &) = delete;
  Sm4Block &operator=(const Sm4Block &) = delete;
  bool Init(const uint8_t key[16], bool enc) {
    return ctx_ != nullptr && EVP_CipherInit_ex(ctx_, EVP_sm4_ecb(), nullptr, key, nullptr, enc ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
  }
  // |n| a multiple of 16; |in| may equal |out|.
  bool Run(const uint8_t *in, uint8_t *out, size_t n) {
    int l = 0;
    return EVP_CipherUpdate(ctx_, out, &l, in, static_cast<int>(n)) == 1 && static_cast<size_t>(l) == n;
  }

 private:
  EVP_CIPHER_CTX *ctx_;
};

EngineStatus Sm4Engine(EngineCall &call);
EngineStatus Sm4CtrEngine(EngineCall &call);

// Adds engines 10, 11 and 12 (SM4-GCM, ccp_sm4_gcm.h) to |table|.
void InstallSm4Engines(EngineTable *table);

}  // namespace qlx::sim::ccp

#endif
