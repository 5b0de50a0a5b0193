/* sdf_err_map.h - the table that maps internal results to GM/T 0018
 * codes: 4,101 entries indexed by the absolute value of a key-management
 * result (a firmware status, a key-management code 4097-4099) or of a
 * negative errno-style library result; SDR_UNKNOWERR where no row says
 * otherwise. A constant table, complete before any reader (see
 * convert_to_sdf_err in qlx_sdf.h). */
#ifndef QLX_SDF_SDF_ERR_MAP_H
#define QLX_SDF_SDF_ERR_MAP_H

#include <array>
#include <cstdint>

#define SDF_ERR_MAP_SIZE 4101

extern const std::array<uint32_t, SDF_ERR_MAP_SIZE> sdf_err_map;

/* sdf_err_code: convert_to_sdf_err for the library's own callers. */
static inline uint32_t sdf_err_code(int code) {
  // |INT_MIN| does not fit an int: widen before negating.
  const int64_t c = code;
  const uint64_t a = static_cast<uint64_t>(c < 0 ? -c : c);
  return a < SDF_ERR_MAP_SIZE ? sdf_err_map[a] : static_cast<uint32_t>(a);
}

#endif
