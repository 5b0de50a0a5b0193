// psp_store_gen.cpp - the key-store generation in the shared PSP record:
// every process that changes the firmware's key store advances it, every
// process that caches key material compares it before use.
#include "psp/psp_config.h"

static_assert(PSP_KEY_STORE_GEN_OFFSET % 8 == 0 && PSP_KEY_STORE_GEN_OFFSET + 8 <= PSP_CONFIG_SIZE &&
              PSP_KEY_STORE_GEN_OFFSET >= offsetof(psp_config, reserved));

namespace {
uint64_t *Gen() {
  if (g_psp_config == nullptr) return nullptr;
  return reinterpret_cast<uint64_t *>(reinterpret_cast<uint8_t *>(g_psp_config) + PSP_KEY_STORE_GEN_OFFSET);
}
}  // namespace

extern "C" uint64_t psp_key_store_gen(void) {
  const uint64_t *g = Gen();
  return g == nullptr ? 0 : __atomic_load_n(g, __ATOMIC_RELAXED);
}

extern "C" void psp_key_store_gen_advance(void) {
  if (uint64_t *g = Gen()) (void)__atomic_add_fetch(g, 1, __ATOMIC_RELAXED);
}
