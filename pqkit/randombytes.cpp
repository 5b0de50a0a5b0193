// randombytes.cpp - the kit's random source for key generation: OpenSSL's
// DRBG, which seeds itself from the operating system. A failure is reported
// (zero-filled output, -1) rather than ending the process.
#include <climits>
#include <cstring>

#include <openssl/rand.h>

#include "pqkit/aigis2.h"

extern "C" int randombytes(uint8_t *out, size_t outlen) {
  size_t done = 0;
  while (done < outlen) {
    const size_t chunk = outlen - done > INT_MAX ? INT_MAX : outlen - done;
    if (RAND_bytes(out + done, static_cast<int>(chunk)) != 1) {
      memset(out, 0, outlen);
      return -1;
    }
    done += chunk;
  }
  return 0;
}
