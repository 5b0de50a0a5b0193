// hmac_step.cpp - the three firmware steps of a streamed HMAC on one step
// record: start, absorb (in requests the firmware takes), finish.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>

#include "qlx_zor_hmac.h"
#include "sdf/hmac/hmac_internal.h"

// Init, update and final requests are views of one record. With ctx at offset 0 in each, the state
// one step leaves is where the next looks for it, with no copying.
static_assert(offsetof(zor_hmac_init_req, ctx) == 0 && offsetof(zor_hmac_update_req, ctx) == 0 &&
                  offsetof(zor_hmac_final_req, ctx) == 0,
              "the steps share the running state in place");

namespace {

int Failed(const char *fn, int rc, int status) {
  sdf_log_batch_failure(fn, rc, status);
  return sdf_batch_result(rc, status);
}

}  // namespace

int sdf_hmac_step_init(sdf_hmac_step *st, const sdf_key_handle *key, uint32_t word) {
  // Besides removing an earlier stream's state, this zeroes the request fields that are not set
  // below.
  OPENSSL_cleanse(st, sizeof *st);
  zor_hmac_init_req *r = &st->init;
  r->key_id = sdf_hmac_key_id(key);
  r->alg = word;
  (void)fill_auth_info(&r->auth, key->auth_code);
  const int rc = zor_hmac_init_batch(r, 1);
  OPENSSL_cleanse(&r->auth, sizeof r->auth);
  return rc != 0 || r->status != 0 ? Failed("zor_hmac_init_batch", rc, r->status) : 0;
}

int sdf_hmac_step_update(sdf_hmac_step *st, const uint8_t *data, uint32_t len) {
  zor_hmac_update_req *r = &st->update;
  for (uint32_t done = 0; done < len;) {
    // For example, a length of two chunks plus 5 bytes gives requests of SDF_HMAC_CHUNK,
    // SDF_HMAC_CHUNK and 5. Since done < len here, the subtraction cannot wrap; a zero length
    // sends no request.
    const uint32_t n = len - done < SDF_HMAC_CHUNK ? len - done : SDF_HMAC_CHUNK;
    r->status = 0;
    r->src_len = n;
    r->src_data = data + done;
    const int rc = zor_hmac_update_batch(r, 1);
    r->src_data = nullptr;
    // Earlier chunks are already absorbed into the state, so the same data cannot simply be passed
    // again.
    if (rc != 0 || r->status != 0) return Failed("zor_hmac_update_batch", rc, r->status);
    done += n;
  }
  return 0;
}

int sdf_hmac_step_final(sdf_hmac_step *st, const sdf_key_handle *key, uint8_t *out) {
  uint8_t mac[SDF_HMAC_LEN];
  zor_hmac_final_req *r = &st->final;
  // Fields are set one by one because clearing the record would destroy the running state.
  r->status = 0;
  r->flags = 0;
  r->key_id = sdf_hmac_key_id(key);
  (void)fill_auth_info(&r->auth, key->auth_code);
  r->src_data = nullptr;
  r->src_len = 0;
  r->dest_data = mac;
  r->dest_len = sizeof mac;
  const int rc = zor_hmac_final_batch(r, 1);
  OPENSSL_cleanse(&r->auth, sizeof r->auth);
  // The pointer leads to a local buffer, while the record outlives this call.
  r->dest_data = nullptr;
  const bool ok = rc == 0 && r->status == 0;
  if (ok) std::memcpy(out, mac, SDF_HMAC_LEN);
  OPENSSL_cleanse(mac, sizeof mac);
  return ok ? 0 : Failed("zor_hmac_final_batch", rc, r->status);
}
