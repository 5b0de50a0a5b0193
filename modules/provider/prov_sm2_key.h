/* prov_sm2_key.h - the provider's SM2 key: the library's forms (private key
 * d as 32 big-endian bytes, public key x || y, 64 bytes), as the key
 * management "SM2" makes, imports and exports it and as the signature and
 * cipher contexts read it. The record lives in OpenSSL's secure heap when
 * there is one and is wiped when freed. */
#ifndef QLX_MODULES_PROVIDER_PROV_SM2_KEY_H
#define QLX_MODULES_PROVIDER_PROV_SM2_KEY_H

#include <stddef.h>
#include <stdint.h>

namespace qlx::prov {

struct Sm2Key {
  uint8_t pub[64];
  uint8_t priv[32];
  bool has_pub;
  bool has_priv;
  bool pub_on_curve;  // set when pub is made or imported; operations need it
  // A software signing record parked with the key (see prov_sm2_run.h):
  // it keeps (1 + d)^-1 from the key's last software signature, so a
  // fresh signing context does not compute it again. Taken and parked
  // with atomic exchanges; never copied with the key; wiped and freed
  // with the key (Sm2KeyDropRecord).
  void *sw_record;
};

/* Sm2PubOnCurve: true when x || y is a point of the SM2 curve (not the
 * point at infinity). */
bool Sm2PubOnCurve(const uint8_t pub[64]);
/* Sm2PrivInRange: true when 1 <= d <= n - 2 (constant time in d). */
bool Sm2PrivInRange(const uint8_t d[32]);
/* Sm2PubOf: x || y of d*G; false when d is out of range or the arithmetic
 * fails. */
bool Sm2PubOf(const uint8_t d[32], uint8_t pub[64]);

}  // namespace qlx::prov

#endif
