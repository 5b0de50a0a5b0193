/* eng_aes_gcm.h - the engine's AES-128/192/256-GCM method tables. */
#ifndef QLX_MODULES_ENGINE_ENG_AES_GCM_H
#define QLX_MODULES_ENGINE_ENG_AES_GCM_H

#include <openssl/evp.h>

namespace qlx::eng {

bool CreateAesGcmCiphers();
void FreeAesGcmCiphers();
const EVP_CIPHER *AesGcmCipher(int nid);

}  // namespace qlx::eng

#endif
