/* sym_join.h - the joined input of one multi-part step (held-back bytes
 * followed by new input), shared by the symmetric and GCM streams. */
#ifndef QLX_SDF_SYM_SYM_JOIN_H
#define QLX_SDF_SYM_SYM_JOIN_H

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>

#include "sdf/sym/sym_internal.h"

namespace sdf {

// Joined: room for |size| bytes: the thread's join buffer, or a block of
// this step's own when it does not fit; data() is NULL when neither can be
// had. The bytes are wiped (and a step's own block freed) when it goes.
class Joined {
 public:
  explicit Joined(uint64_t size) : size_(size) {
    if (size <= SDF_SYM_JOIN_SIZE) {
      p_ = sdf_sym_join_buffer();
    } else if (size <= SIZE_MAX) {
      p_ = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
      own_ = true;
    }
  }
  ~Joined() {
    if (p_ == nullptr) return;
    OPENSSL_cleanse(p_, static_cast<size_t>(size_));
    if (own_) std::free(p_);
  }
  Joined(const Joined &) = delete;
  Joined &operator=(const Joined &) = delete;
  uint8_t *data() const { return p_; }

 private:
  uint64_t size_;
  uint8_t *p_ = nullptr;
  bool own_ = false;
};

}  // namespace sdf

#endif
