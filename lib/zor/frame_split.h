/* frame_split.h - the batch checks and the reusable batch splitter (C++
 * only; from frame.h).
 *
 * A family gives its op word (the short name in messages), its size
 * estimate for the first k requests and its execute step; the splitter
 * cuts the caller's array into slices that fit one DMA block and runs the
 * execute step on each in order. */
#ifndef QLX_LIB_ZOR_FRAME_SPLIT_H
#define QLX_LIB_ZOR_FRAME_SPLIT_H

namespace qlx::zor {

struct ZorBatchFamily {
  const char *op;      /* e.g. "key_encrypt_convert" */
  uint32_t head_len;   /* the family's header length */
  size_t record_size;  /* bytes of one caller record */
  /* estimate: parameter length of a command carrying reqs[0..k) (offset
   * mode: header, record area and data with their alignment slack; legacy
   * mode usually the header alone); never smaller for a larger k. */
  uint64_t (*estimate)(const zor_batch_param *p, const void *reqs, uint32_t k, void *ctx);
  /* execute: builds, sends and completes one command for reqs[0..k). */
  int (*execute)(zor_batch_param *p, void *reqs, uint32_t k, void *ctx);
  /* The family's own wording of the splitter's two messages (printf
   * formats: the op word; the op word and the result), null for the
   * frame's "%s request requires too much memory and is not supported"
   * and "_zor_%s_execute_batch failed with ret: %d". */
  const char *too_big = nullptr;
  const char *failed = nullptr;
};

/* zor_batch_check: reqs NULL -2 ("reqs is null pointer"), num 0 -13
 * ("num is zero"), num above 128 -6; 0. Logged under |fn|. */
[[nodiscard]] int zor_batch_check(const char *fn, const void *reqs, uint32_t num);
/* zor_batch_param_init: cmd_id 0x120, max_buf_size, alignments 32. */
void zor_batch_param_init(zor_batch_param *p);
/* zor_batch_max_executable: the largest k <= num whose command fits one
 * block (buf_size, head_len, cmd_id of that k recorded in p once the
 * answer is known: the estimate sees p as it was on entry); 0 when none
 * does or max_buf_size is 0 (logged). */
uint32_t zor_batch_max_executable(const ZorBatchFamily &f, zor_batch_param *p, const void *reqs, uint32_t num,
                                  void *ctx);
/* zor_batch_run: checks, then slices and executes until every request ran;
 * 0, a check's result, -10 when a request fits no block, or the first
 * failing execute step's result (later requests untouched). */
[[nodiscard]] int zor_batch_run(const ZorBatchFamily &f, const char *fn, void *reqs, uint32_t num, void *ctx);

}  // namespace qlx::zor

#endif
