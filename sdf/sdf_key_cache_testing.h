/* sdf_key_cache_testing.h - what the key caches offer their tests: stop
 * points inside the windows where a key can change under a cache user.
 *
 * sdf_key_cache_test_stop: NULL in production; when a test sets it (with
 * release order), every pass of a stop point calls it with the point and
 * the key index, on the caller's thread, holding no lock of the caches
 * (the function may change keys, run other SDF calls or wait for another
 * thread). */
#ifndef QLX_SDF_SDF_KEY_CACHE_TESTING_H
#define QLX_SDF_SDF_KEY_CACHE_TESTING_H

#include <stdint.h>

enum sdf_key_cache_stop_point {
  SDF_KEY_CACHE_STOP_SERVED = 1,   /* signing or decryption: the cached private key taken, not yet used */
  SDF_KEY_CACHE_STOP_PRIVATE_READ, /* key-pair export: the private key read out of the firmware, the public not yet */
  SDF_KEY_CACHE_STOP_PUBLIC_READ,  /* public-key export: the firmware's answer in hand, not yet cached */
};

extern void (*sdf_key_cache_test_stop)(int point, uint32_t index);

static inline void sdf_key_cache_test_pass(int point, uint32_t index) {
  void (*f)(int, uint32_t) = __atomic_load_n(&sdf_key_cache_test_stop, __ATOMIC_ACQUIRE);
  if (f != nullptr) f(point, index);
}

#endif
