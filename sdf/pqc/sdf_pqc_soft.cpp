// sdf_pqc_soft.cpp - Aigis-2 with the caller's keys, in software: key
// pairs, signatures, and verification under a given public key. Private
// keys and signing contexts are wiped before the call returns.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_single.h"
#include "sdf/pqc/sdf_pqc_internal.h"

namespace {

using namespace sdf::pqc;

// Works on the caller's key alone: the session is only checked for validity, and no access right
// is needed.
int ExternalVerify(void *s, uint32_t alg, const uint8_t *key, uint32_t key_len, const uint8_t *data,
                   uint32_t data_len, const uint8_t *sig, uint32_t sig_len) {
  if (int rc = Null(key, "pucPublicKey"); rc != SDR_OK) return rc;
  if (int rc = Null(data, "pucData"); rc != SDR_OK) return rc;
  if (int rc = Zero(data_len, "uiDataLen"); rc != SDR_OK) return rc;
  if (int rc = Null(sig, "pucSignature"); rc != SDR_OK) return rc;
  if (int rc = Zero(sig_len, "uiSignatureLen"); rc != SDR_OK) return rc;
  if (int rc = sdf_vendor_check_session(s); rc != SDR_OK) return rc;
  if (int rc = CheckAlg(alg); rc != SDR_OK) return rc;
  // An exact match, which also bounds the key copy in Verify. It follows CheckAlg because the
  // length belongs to that one algorithm, and a wrong length gives SDR_ALGMODNOTSUPPORT rather
  // than SDR_INARGERR.
  if (key_len != kPubLen) {
    QLX_LOG(QLX_LOG_ERR, "uiPublicKeyLen %d unsupport for SGD_AIGIS_SIG2\n", static_cast<int>(key_len));
    return SDR_ALGMODNOTSUPPORT;
  }
  // With the zero test above, this leaves 1 to 3,044 bytes.
  if (int rc = CheckSigLen(sig_len); rc != SDR_OK) return rc;
  return Verify(key, key_len, data, data_len, sig, sig_len);
}

// The pair is made in local buffers and handed out only when both rooms suffice, so the caller
// never gets half a pair. A call reports one short length at a time: with both rooms at 1,000, the
// first call sets 1,312 for the public key, the second, with that room raised, sets 3,376 for the
// private key, and the third returns a newly generated pair.
int GenerateKeypair(void *s, uint32_t alg, uint8_t *pub, uint32_t *pub_len, uint8_t *priv, uint32_t *priv_len) {
  if (int rc = Null(pub, "pucPublicKey"); rc != SDR_OK) return rc;
  if (int rc = Null(pub_len, "puiPublicKeyLen"); rc != SDR_OK) return rc;
  if (int rc = Null(priv, "pucPrivateKey"); rc != SDR_OK) return rc;
  if (int rc = Null(priv_len, "puiPrivateLen"); rc != SDR_OK) return rc;
  if (int rc = sdf_vendor_check_session(s); rc != SDR_OK) return rc;
  if (int rc = CheckAlg(alg); rc != SDR_OK) return rc;
  uint8_t sk[kPrivRoom], pk[kPubField];
  // Each carries the buffer's room into the call and the length produced out of it.
  uint64_t skl = sizeof sk, pkl = sizeof pk;
  int rc = qlx_aigis_akcipher_gen_keypair(0, 2, sk, &skl, pk, &pkl);
  // No branch from here on returns directly: all of them fall through to the wipe of sk, and a
  // return added among them would leave the private key on the stack. pk is public and needs no
  // wipe.
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "qlx_aigis_akcipher_gen_keypair failed with %d\n", rc);
    rc = SDR_KEYERR;
  } else if (*pub_len < pkl) {
    *pub_len = static_cast<uint32_t>(pkl);
    rc = SDR_EXT_SIZE;
  } else if (*priv_len < skl) {
    *priv_len = static_cast<uint32_t>(skl);
    rc = SDR_EXT_SIZE;
  } else {
    *pub_len = static_cast<uint32_t>(pkl);
    *priv_len = static_cast<uint32_t>(skl);
    memcpy(pub, pk, pkl);
    memcpy(priv, sk, skl);
  }
  OPENSSL_cleanse(sk, sizeof sk);  // a pair not handed out is gone
  return rc;
}

// A null output pointer gives SDR_OUTARGERR here, whereas Sign for device keys answers
// SDR_INARGERR.
int ExternalSign(void *s, uint32_t alg, const uint8_t *priv, uint32_t priv_len, const uint8_t *data,
                 uint32_t data_len, uint8_t *sig, uint32_t *sig_len) {
  if (int rc = Null(priv, "pucPrivateKey"); rc != SDR_OK) return rc;
  if (int rc = Zero(priv_len, "uiPrivateKeyLen"); rc != SDR_OK) return rc;
  if (int rc = Null(data, "pucData"); rc != SDR_OK) return rc;
  if (int rc = Zero(data_len, "uiDataLen"); rc != SDR_OK) return rc;
  if (int rc = Null(sig, "pucSignature", SDR_OUTARGERR); rc != SDR_OK) return rc;
  if (int rc = Null(sig_len, "puiSignatureLen", SDR_OUTARGERR); rc != SDR_OK) return rc;
  if (int rc = sdf_vendor_check_session(s); rc != SDR_OK) return rc;
  if (int rc = CheckAlg(alg); rc != SDR_OK) return rc;
  if (priv_len != kPrivLen) {
    QLX_LOG(QLX_LOG_ERR, "uiPrivateKeyLen %d unsupport for SGD_AIGIS_SIG2\n", static_cast<int>(priv_len));
    return SDR_ALGMODNOTSUPPORT;
  }
  AIGIS_PKEY_CTX ctx;
  memset(&ctx, 0, sizeof ctx);
  int r = qlx_aigis_akcipher_init(&ctx, 0, 2);
  // This is the one early return after ctx exists; the private key has not been loaded into it
  // yet.
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "qlx_aigis_akcipher_init failed with %d\n", r);
    return SDR_SIGNERR;
  }
  uint8_t out[kSigRoom];
  uint64_t n = sizeof out;
  int rc = SDR_OK;
  // From here on the context may hold the private key, so the steps form one chain that sets rc
  // and ends at the cleanup below.
  if ((r = qlx_aigis_akcipher_set_key(&ctx, priv, priv_len, nullptr, 0)) != 0) {
    QLX_LOG(QLX_LOG_ERR, "qlx_aigis_akcipher_set_key failed with %d\n", r);
    rc = SDR_SIGNERR;
  } else if ((r = qlx_aigis_akcipher_sign(&ctx, data, data_len, out, &n)) != 0 || n > sizeof out) {
    QLX_LOG(QLX_LOG_ERR, "qlx_aigis_akcipher_sign failed with %d\n", r);
    rc = SDR_SIGNERR;
  } else if (*sig_len < n) {
    *sig_len = static_cast<uint32_t>(n);
    rc = SDR_EXT_SIZE;
  } else {
    *sig_len = static_cast<uint32_t>(n);
    memcpy(sig, out, n);
  }
  (void)qlx_aigis_akcipher_cleanup(&ctx);  // wipes the key copy it holds
  // Clears the structure whatever the cleanup returned, as its result is ignored; a plain memset
  // on a local about to go out of scope may be optimised away.
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return rc;
}

}  // namespace

extern "C" {

int VQSDF_ExternalVerify_PQC(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucPublicKey, uint32_t uiPublicKeyLen,
                             uint8_t *pucData, uint32_t uiDataLen, uint8_t *pucSignature, uint32_t uiSignatureLen) {
  return sdf_vendor_run(__func__, [&] {
    return ExternalVerify(hSessionHandle, uiAlgID, pucPublicKey, uiPublicKeyLen, pucData, uiDataLen, pucSignature,
                          uiSignatureLen);
  });
}

// The pair goes back to the caller in the two buffers; no key index is involved.
int VQSDF_GenerateKeypair_PQC(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucPublicKey,
                              uint32_t *puiPublicKeyLen, uint8_t *pucPrivateKey, uint32_t *puiPrivateLen) {
  return sdf_vendor_run(__func__, [&] {
    return GenerateKeypair(hSessionHandle, uiAlgID, pucPublicKey, puiPublicKeyLen, pucPrivateKey, puiPrivateLen);
  });
}

// No access right is looked up, since the private key comes with the call.
int VQSDF_ExternalSign_PQC(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucPrivateKey, uint32_t uiPrivateKeyLen,
                           uint8_t *pucData, uint32_t uiDataLen, uint8_t *pucSignature, uint32_t *puiSignatureLen) {
  return sdf_vendor_run(__func__, [&] {
    return ExternalSign(hSessionHandle, uiAlgID, pucPrivateKey, uiPrivateKeyLen, pucData, uiDataLen, pucSignature,
                        puiSignatureLen);
  });
}

}  // extern "C"
