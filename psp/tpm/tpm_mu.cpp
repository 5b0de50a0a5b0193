// tpm_mu.cpp - TPM 2.0 marshalling of the base integers, TPM2B_DIGEST, the
// PCR selection and the two lists (see tpm_mu.h for the contract).
#include "psp/tpm/tpm_mu.h"

#include <string.h>
#include <sys/types.h>

#include "foundation/log.h"

// Every message is logged under the exported function's own name.
#define MU_ERR(func, ...) qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, (func), __LINE__, __VA_ARGS__)

namespace {

// Moves integers, digests, PCR selections and their lists between C structures and big-endian wire
// bytes. Two integer templates do the byte shifting, and a macro wraps them as exported functions.
// A PCR selection is composed from those exported functions, while ListMu writes or reads a count
// and then calls an element function for each entry. Selections and lists advance a local cursor
// and copy it to the caller's offset only after everything has succeeded, so a failed call never
// moves that offset.
constexpr int kBadRef = -1;
constexpr int kShort = -9;
constexpr int kCount = -10;
constexpr int kDigestSize = -11;
constexpr int kRef = -12;
constexpr int kSelectSize = -13;

// Room: |need| bytes from |start| in a buffer of |size| bytes, tested so
// that no start can wrap the sum.
bool Room(const char *func, size_t size, size_t start, size_t need) {
  // The first comparison must come first, because size - start would wrap to a huge value if start
  // were past the end. With size 10, start 8 and need 4, the 2 bytes left are fewer than 4 and the
  // object is refused.
  if (size < start || size - start < need) {
    MU_ERR(func, "buffer_size: %zu with offset: %zu are insufficient for object of size %zu", size, start, need);
    return false;
  }
  return true;
}

// Writes v at *off, or at 0 without an offset. Without a buffer it only adds the width to *off and
// does not look at size, which is what lets the selection and list functions count by passing
// their NULL buffer down.
template <typename T>
int MarshalInt(const char *func, T v, uint8_t *buf, size_t size, size_t *off) {
  if (buf == nullptr) {
    if (off != nullptr) {
      *off += sizeof(T);
      return 0;
    }
    MU_ERR(func, "buffer and offset parameter are NULL");
    return kBadRef;
  }
  const size_t start = off != nullptr ? *off : 0;
  if (!Room(func, size, start, sizeof(T))) return kShort;
  // The most significant byte goes first. For the 16-bit value 0x1234, i = 0 shifts by 8 and
  // stores 0x12, then i = 1 shifts by 0 and stores 0x34.
  for (size_t i = 0; i < sizeof(T); ++i)
    buf[start + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (sizeof(T) - 1 - i)));
  if (off != nullptr) *off = start + sizeof(T);
  return 0;
}

// Reads a T at *off. Unlike marshalling there is no counting without a buffer; a NULL dest with an
// offset skips the value, but the bytes must still be there.
template <typename T>
int UnmarshalInt(const char *func, const uint8_t *buf, size_t size, size_t *off, T *dest) {
  if (buf == nullptr || (off == nullptr && dest == nullptr)) {
    MU_ERR(func, "buffer or dest and offset parameter are NULL");
    return kBadRef;
  }
  const size_t start = off != nullptr ? *off : 0;
  if (!Room(func, size, start, sizeof(T))) return kShort;
  if (dest != nullptr) {
    uint64_t v = 0;
    // Each step makes room for one lower byte, so the bytes 12 34 give 0x12 and then 0x1234.
    for (size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | buf[start + i];
    *dest = static_cast<T>(v);
  }
  if (off != nullptr) *off = start + sizeof(T);
  return 0;
}

}  // namespace

extern "C" {

// __func__ expands inside each generated function, so the shared templates log under the exported
// name that was called.
#define QLX_MU_BASE(NAME, T)                                                                 \
  int TPM2_MU_##NAME##_Marshal(T src, uint8_t *buffer, size_t buffer_size, size_t *offset) { \
    return MarshalInt<T>(__func__, src, buffer, buffer_size, offset);                        \
  }                                                                                          \
  int TPM2_MU_##NAME##_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset, T *dest) { \
    return UnmarshalInt<T>(__func__, buffer, buffer_size, offset, dest);                     \
  }

// BYTE and TPMI_ALG_HASH are typedefs of uint8_t and uint16_t, so their pairs behave exactly like
// UINT8 and UINT16 apart from the logged name.
QLX_MU_BASE(BYTE, BYTE)
QLX_MU_BASE(UINT8, uint8_t)
QLX_MU_BASE(UINT16, uint16_t)
QLX_MU_BASE(UINT32, uint32_t)
QLX_MU_BASE(UINT64, uint64_t)
QLX_MU_BASE(TPMI_ALG_HASH, TPMI_ALG_HASH)

#undef QLX_MU_BASE

int TPM2_MU_TPM2B_DIGEST_Marshal(const TPM2B_DIGEST *src, uint8_t *buffer, size_t buffer_size, size_t *offset) {
  if (src == nullptr) {
    MU_ERR(__func__, "src param is NULL");
    return kRef;
  }
  if (buffer == nullptr) {
    if (offset != nullptr) {
      *offset += size_t{2} + src->size;  // counting: the size is not bounded here
      return 0;
    }
    MU_ERR(__func__, "buffer and offset parameter are NULL");
    return kRef;
  }
  const size_t start = offset != nullptr ? *offset : 0;
  // Room is tested before the digest bound, so the buffer decides which error is seen: a size of
  // 65 needs 67 bytes and gives kShort in a 50-byte buffer, but kDigestSize in a 100-byte one.
  if (!Room(__func__, buffer_size, start, size_t{2} + src->size)) return kShort;
  // This bound keeps the memcpy below from reading past the 64 bytes of src->buffer.
  if (src->size > TPM2_MU_DIGEST_MAX) {
    MU_ERR(__func__, "size: %u for buffer of TPM2B_DIGEST is larger than max length of buffer: %zu",
           static_cast<unsigned>(src->size), size_t{TPM2_MU_DIGEST_MAX});
    return kDigestSize;
  }
  buffer[start] = static_cast<uint8_t>(src->size >> 8);
  buffer[start + 1] = static_cast<uint8_t>(src->size);
  memcpy(buffer + start + 2, src->buffer, src->size);
  // A 32-byte digest written at 0 leaves the offset at 34: two length bytes and the data.
  if (offset != nullptr) *offset = start + 2 + src->size;
  return 0;
}

int TPM2_MU_TPM2B_DIGEST_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset, TPM2B_DIGEST *dest) {
  if (buffer == nullptr || (offset == nullptr && dest == nullptr)) {
    MU_ERR(__func__, "buffer or dest and offset parameter are NULL");
    return kRef;
  }
  const size_t start = offset != nullptr ? *offset : 0;
  // Two room tests are needed because the length is known only once its two bytes are read. After
  // the first one passes, start + 2 is at most buffer_size and cannot wrap.
  if (!Room(__func__, buffer_size, start, 2)) return kShort;
  const uint16_t size = static_cast<uint16_t>(buffer[start] << 8 | buffer[start + 1]);
  if (!Room(__func__, buffer_size, start + 2, size)) return kShort;
  // Tested even when dest is NULL, so an oversized digest cannot be skipped either.
  if (size > TPM2_MU_DIGEST_MAX) {
    MU_ERR(__func__, "The dest field size of %zu is too small to unmarshal %d bytes", size_t{TPM2_MU_DIGEST_MAX},
           static_cast<int>(size));
    return kShort;
  }
  // dest is untouched until all checks have passed. Bytes of dest->buffer beyond size keep their
  // old contents, so readers must go by size.
  if (dest != nullptr) {
    dest->size = size;
    memcpy(dest->buffer, buffer + start + 2, size);
  }
  if (offset != nullptr) *offset = start + 2 + size;
  return 0;
}

int TPM2_MU_TPMS_PCR_SELECTION_Marshal(const TPMS_PCR_SELECTION *src, uint8_t *buffer, size_t buffer_size,
                                       size_t *offset) {
  if (src == nullptr) {
    MU_ERR(__func__, "src param is NULL");
    return kBadRef;
  }
  // This case returns without a log line, unlike the NULL source above.
  if (buffer == nullptr && offset == nullptr) return kRef;
  if (src->sizeofSelect > TPM2_MU_SELECT_MAX) {
    MU_ERR(__func__, "sizeofSelect value %x/%zi too big", static_cast<unsigned>(src->sizeofSelect),
           static_cast<ssize_t>(TPM2_MU_SELECT_MAX));
    return kCount;
  }
  // The local cursor also serves callers without an offset: passing NULL on to the integer
  // functions would make each of them start at 0 and overwrite the one before.
  size_t at = offset != nullptr ? *offset : 0;
  int r = TPM2_MU_TPMI_ALG_HASH_Marshal(src->hash, buffer, buffer_size, &at);
  if (r == 0) r = TPM2_MU_UINT8_Marshal(src->sizeofSelect, buffer, buffer_size, &at);
  // With sizeofSelect 3 the wire form is 2 + 1 + 3 = 6 bytes. The first failure stops the loop,
  // though bytes already written stay in the buffer.
  for (uint8_t i = 0; r == 0 && i < src->sizeofSelect; ++i)
    r = TPM2_MU_BYTE_Marshal(src->pcrSelect[i], buffer, buffer_size, &at);
  if (r == 0 && offset != nullptr) *offset = at;
  return r;
}

int TPM2_MU_TPMS_PCR_SELECTION_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset,
                                         TPMS_PCR_SELECTION *dest) {
  // A NULL buffer is not tested here; the first integer read refuses it with kBadRef, by which
  // time a given dest has been cleared.
  if (offset == nullptr && dest == nullptr) return kRef;
  size_t at = offset != nullptr ? *offset : 0;
  uint8_t n = 0;
  int r;
  if (dest != nullptr) {
    // Clearing first makes the pcrSelect bytes beyond sizeofSelect read as zero.
    memset(dest, 0, sizeof *dest);
    r = TPM2_MU_TPMI_ALG_HASH_Unmarshal(buffer, buffer_size, &at, &dest->hash);
    if (r == 0) r = TPM2_MU_UINT8_Unmarshal(buffer, buffer_size, &at, &dest->sizeofSelect);
    n = dest->sizeofSelect;
  } else {
    r = TPM2_MU_TPMI_ALG_HASH_Unmarshal(buffer, buffer_size, &at, nullptr);
    if (r == 0) r = TPM2_MU_UINT8_Unmarshal(buffer, buffer_size, &at, &n);
  }
  if (r != 0) return r;
  // Must precede the loop, which would otherwise write past the four bytes of pcrSelect. dest
  // already holds the hash and the refused size here, so its contents mean nothing after a
  // failure.
  if (n > TPM2_MU_SELECT_MAX) {
    MU_ERR(__func__, "sizeofSelect value %x / %zi too big", static_cast<unsigned>(n),
           static_cast<ssize_t>(TPM2_MU_SELECT_MAX));
    return kSelectSize;
  }
  for (uint8_t i = 0; r == 0 && i < n; ++i)
    r = TPM2_MU_BYTE_Unmarshal(buffer, buffer_size, &at, dest != nullptr ? &dest->pcrSelect[i] : nullptr);
  if (r == 0 && offset != nullptr) *offset = at;
  return r;
}

}  // extern "C"

namespace {

// The two lists: a u32 count bounded by |Bound|, then the elements.
template <typename List, typename Elem, uint32_t Bound>
struct ListMu {
  using MarshalFn = int (*)(const Elem *, uint8_t *, size_t, size_t *);
  using UnmarshalFn = int (*)(const uint8_t *, size_t, size_t *, Elem *);

  // The element array comes as its own argument because its field has a different name in each
  // list type.
  static int Marshal(const char *func, const List *src, const Elem *elems, MarshalFn fn, uint8_t *buf, size_t size,
                     size_t *off) {
    if (src == nullptr) {
      MU_ERR(func, "src is NULL");
      return kBadRef;
    }
    if (buf == nullptr && off == nullptr) {
      MU_ERR(func, "buffer and offset parameter are NULL");
      return kBadRef;
    }
    size_t at = off != nullptr ? *off : 0;
    // With *off 0 and size 4 a whole list can be counted, since the element functions ignore size
    // when there is no buffer; with size 0 the count fails.
    if (!Room(func, size, at, 4)) return kShort;  // also when only counting
    if (src->count > Bound) {
      MU_ERR(func, "count too big");
      return kCount;
    }
    int r = TPM2_MU_UINT32_Marshal(src->count, buf, size, &at);
    // Two 32-byte digests take 4 + 34 + 34 = 72 bytes. An element's error is returned as it is, so
    // a digest list can also yield kDigestSize.
    for (uint32_t i = 0; r == 0 && i < src->count; ++i) r = fn(&elems[i], buf, size, &at);
    if (r == 0 && off != nullptr) *off = at;
    return r;
  }

  static int Unmarshal(const char *func, const uint8_t *buf, size_t size, size_t *off, List *dest, Elem *elems,
                       UnmarshalFn fn) {
    if (buf == nullptr || (off == nullptr && dest == nullptr)) {
      MU_ERR(func, "buffer or dest and offset parameter are NULL");
      return kBadRef;
    }
    size_t at = off != nullptr ? *off : 0;
    if (!Room(func, size, at, 4)) return kShort;
    // The count goes to a local first, so dest stays unchanged until the bound has been checked.
    uint32_t count = 0;
    int r = TPM2_MU_UINT32_Unmarshal(buf, size, &at, &count);
    if (r != 0) return r;
    if (count > Bound) {
      MU_ERR(func, "count too big");
      return kCount;
    }
    // Entries beyond count end up zero. count is set before the elements are read, so after a
    // failed element it covers entries that were not filled.
    if (dest != nullptr) {
      memset(dest, 0, sizeof *dest);
      dest->count = count;
    }
    // When skipping, each element is still parsed, because its length on the wire is known only
    // from its own size field.
    for (uint32_t i = 0; r == 0 && i < count; ++i) r = fn(buf, size, &at, dest != nullptr ? &elems[i] : nullptr);
    if (r == 0 && off != nullptr) *off = at;
    return r;
  }
};

using SelMu = ListMu<TPML_PCR_SELECTION, TPMS_PCR_SELECTION, TPM2_MU_NUM_BANKS>;
using DigMu = ListMu<TPML_DIGEST, TPM2B_DIGEST, TPM2_MU_DIGESTS_MAX>;

}  // namespace

extern "C" {

int TPM2_MU_TPML_PCR_SELECTION_Marshal(const TPML_PCR_SELECTION *src, uint8_t *buffer, size_t buffer_size,
                                       size_t *offset) {
  // The NULL test only avoids reaching into a missing list for its array; SelMu reports the
  // missing source itself.
  return SelMu::Marshal(__func__, src, src != nullptr ? src->pcrSelections : nullptr,
                        TPM2_MU_TPMS_PCR_SELECTION_Marshal, buffer, buffer_size, offset);
}

int TPM2_MU_TPML_PCR_SELECTION_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset,
                                         TPML_PCR_SELECTION *dest) {
  return SelMu::Unmarshal(__func__, buffer, buffer_size, offset, dest,
                          dest != nullptr ? dest->pcrSelections : nullptr, TPM2_MU_TPMS_PCR_SELECTION_Unmarshal);
}

int TPM2_MU_TPML_DIGEST_Marshal(const TPML_DIGEST *src, uint8_t *buffer, size_t buffer_size, size_t *offset) {
  return DigMu::Marshal(__func__, src, src != nullptr ? src->digests : nullptr, TPM2_MU_TPM2B_DIGEST_Marshal, buffer,
                        buffer_size, offset);
}

// At most 8 digests are accepted, so the longest list is 4 + 8 * 66 = 532 bytes.
int TPM2_MU_TPML_DIGEST_Unmarshal(const uint8_t *buffer, size_t buffer_size, size_t *offset, TPML_DIGEST *dest) {
  return DigMu::Unmarshal(__func__, buffer, buffer_size, offset, dest, dest != nullptr ? dest->digests : nullptr,
                          TPM2_MU_TPM2B_DIGEST_Unmarshal);
}

}  // extern "C"
