/* sdf_owner.h - owner words of the SDF layer's shared objects: which
 * process (which take of a process id) owns a pool block or a ring slot.
 *
 * An owner word is g_id (the process id * 256, bits 8-18) with 19 bits of
 * the stamp of that id's take in bits 2-7 and 19-31; bits 0-1 are left to
 * the user (the pool's block flags, the ring's "results in" bit). The
 * stamp tells a dead owner apart from a later process that took the same
 * id: an id alone names whoever holds it now. */
#ifndef QLX_SDF_SDF_OWNER_H
#define QLX_SDF_SDF_OWNER_H

#include <stdint.h>

#define SDF_OWNER_USER_BITS 0x3u   /* bits an owner word leaves to its user */
#define SDF_OWNER_ID_BITS 0x7FF00u /* g_id's bits */

/* sdf_owner_word: this process's owner word, taking a process id first
 * when it has none; 0 when none can be had (logged). */
uint32_t sdf_owner_word(void);

/* sdf_owner_gone: 1 when |word| (user bits ignored) names no living
 * process: its id is held by nobody, or by a later take (another stamp).
 * 0 when it lives or cannot be judged, and for this process's own word.
 * A word without stamp bits (a bare g_id) is judged by its id alone. */
int sdf_owner_gone(uint32_t word);

#ifdef __cplusplus
namespace sdf {

// OwnerJudge: sdf_owner_gone over one scan, each owner word (user bits
// ignored) looked up once; 0 is never gone.
class OwnerJudge {
 public:
  bool Gone(uint32_t word) {
    word &= ~SDF_OWNER_USER_BITS;
    if (word == 0) return false;
    for (int i = 0; i < n_; ++i)
      if (word_[i] == word) return gone_[i];
    const bool g = sdf_owner_gone(word) != 0;
    if (n_ < kMax) {
      word_[n_] = word;
      gone_[n_++] = g;
    }
    return g;
  }

 private:
  static constexpr int kMax = 32;
  uint32_t word_[kMax];
  bool gone_[kMax];
  int n_ = 0;
};

}  // namespace sdf
#endif

#endif
