// eng_cipher_meth.cpp - building the engine's EVP_CIPHER method tables.
#include "modules/engine/eng_cipher_meth.h"

namespace qlx::eng {

// Builds one EVP_CIPHER from a definition and its callbacks, checking each setter in turn. A
// refused setting frees the half-built table, so callers get either a complete one, which they
// then own and must free, or null.
EVP_CIPHER *MakeCipher(const CipherDef &def, const CipherFns &fns) {
  EVP_CIPHER *c = EVP_CIPHER_meth_new(def.nid, def.block, def.key_len);
  if (c == nullptr) return nullptr;
  if (EVP_CIPHER_meth_set_iv_length(c, def.iv_len) != 1 || EVP_CIPHER_meth_set_flags(c, def.flags) != 1 ||
      EVP_CIPHER_meth_set_init(c, fns.init) != 1 || EVP_CIPHER_meth_set_do_cipher(c, fns.do_cipher) != 1 ||
      EVP_CIPHER_meth_set_cleanup(c, fns.cleanup) != 1 || EVP_CIPHER_meth_set_ctrl(c, fns.ctrl) != 1 ||
      EVP_CIPHER_meth_set_impl_ctx_size(c, fns.ctx_size) != 1) {
    EVP_CIPHER_meth_free(c);
    return nullptr;
  }
  return c;
}

}  // namespace qlx::eng
