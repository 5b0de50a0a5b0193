/* sym_thread_buffer.h - a scratch buffer a thread takes on its first use
 * and keeps for its later calls (the multi-part calls' join buffer, the
 * MAC's chunk output). Declared thread_local by its user; wiped and freed
 * when the thread exits. Get() is NULL when the allocation failed (a later
 * call tries again). */
#ifndef QLX_SDF_SYM_SYM_THREAD_BUFFER_H
#define QLX_SDF_SYM_SYM_THREAD_BUFFER_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

template <size_t N>
class SdfThreadBuffer {
 public:
  static constexpr size_t kSize = N;
  SdfThreadBuffer() = default;
  ~SdfThreadBuffer() {
    if (buf_ != nullptr) {
      OPENSSL_cleanse(buf_, N);
      std::free(buf_);
    }
  }
  SdfThreadBuffer(const SdfThreadBuffer &) = delete;
  SdfThreadBuffer &operator=(const SdfThreadBuffer &) = delete;
  uint8_t *Get() {
    if (buf_ == nullptr) buf_ = static_cast<uint8_t *>(std::malloc(N));
    return buf_;
  }

 private:
  uint8_t *buf_ = nullptr;
};

#endif
