/* zip_frontend.cpp - the deflate and inflate front-end (include/qlx_zip.h):
 * handles that the library allocates, one mode per handle, every call
 * passed to the co-processor driver of that mode. No software path, no
 * balancing, no statistics. */
#include <cstdlib>

#include "foundation/log.h"
#include "qlx_zip.h"

namespace {

// Allocate: checks the mode and gives an empty handle a zeroed context.
// 0, -22 (mode above 1, NULL handle), -12 "No memory!".
template <typename Ctx>
int Allocate(Ctx **handle, uint8_t mode) {
  if (mode > QLX_ZIP_MODE_HIGH_RELIABILITY || handle == nullptr) return -22;
  if (*handle != nullptr) return 0;
  *handle = static_cast<Ctx *>(std::calloc(1, sizeof(Ctx)));
  if (*handle != nullptr) return 0;
  QLX_LOG(QLX_LOG_ERR, "No memory!\n");
  return -12;
}

// Release: frees the handle's context and empties the handle.
template <typename Ctx>
void Release(Ctx **handle) {
  if (handle == nullptr || *handle == nullptr) return;
  std::free(*handle);
  *handle = nullptr;
}

}  // namespace

extern "C" int qlx_deflate_init(QLX_DEFLATE_CTX **handle, uint8_t mode) {
  const int rc = Allocate(handle, mode);
  return rc != 0 ? rc : qlx_ccp_deflate_init(*handle, mode);
}

extern "C" int qlx_deflate_compress(QLX_DEFLATE_CTX **handle, int flush, const uint8_t *src, size_t len,
                                    uint8_t *out, size_t *outlen) {
  if (handle == nullptr || *handle == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Context uninitialized!\n");
    return -22;
  }
  QLX_DEFLATE_CTX *ctx = *handle;
  if ((ctx->flags & 1u) != 0) return qlx_ccp_deflate_compress_high_reliability(ctx, src, len, out, outlen);
  return qlx_ccp_deflate_compress_normal(ctx, static_cast<uint8_t>(flush & 0xFF), src, len, out, outlen);
}

extern "C" void qlx_deflate_cleanup(QLX_DEFLATE_CTX **handle) { Release(handle); }

extern "C" int qlx_inflate_init(QLX_INFLATE_CTX **handle, uint8_t mode) {
  const int rc = Allocate(handle, mode);
  return rc != 0 ? rc : qlx_ccp_inflate_init(*handle, mode);
}

extern "C" int qlx_inflate_uncompress(QLX_INFLATE_CTX **handle, int flush, const uint8_t *src, size_t len,
                                      uint8_t *out, size_t *outlen) {
  if ((flush & 0xFF) != QLX_INFLATE_FLUSH_END) {
    QLX_LOG(QLX_LOG_ERR, "@flush must be QLX_INFLATE_FLUSH_END.\n");
    return -22;
  }
  if (handle == nullptr || *handle == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Context uninitialized!\n");
    return -22;
  }
  QLX_INFLATE_CTX *ctx = *handle;
  if (ctx->mode != 0) return qlx_ccp_inflate_uncompress_high_reliability(ctx, src, len, out, outlen);
  return qlx_ccp_inflate_uncompress_normal(ctx, QLX_INFLATE_FLUSH_END, src, len, out, outlen);
}

extern "C" void qlx_inflate_cleanup(QLX_INFLATE_CTX **handle) { Release(handle); }
