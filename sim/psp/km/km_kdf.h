// km_kdf.h - the key derivations of the simulated firmware's KDF command,
// shared with the commands that derive a key before using it.
#ifndef QLX_SIM_PSP_KM_KM_KDF_H
#define QLX_SIM_PSP_KM_KM_KDF_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qlx::sim::psp::km {

// Derive: |n| bytes into |out|: with |x963| the X9.63 KDF with SM3 over
// |key| || |data|, else the SP 800-108 counter-mode KDF with HMAC-SM3
// keyed by |key| with |data| as context (OpenSSL's KBKDF defaults); false
// when OpenSSL refuses.
bool Derive(bool x963, const std::vector<uint8_t> &key, const std::vector<uint8_t> &data, uint8_t *out, size_t n);

}  // namespace qlx::sim::psp::km

#endif
