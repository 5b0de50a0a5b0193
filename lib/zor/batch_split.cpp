// batch_split.cpp - the batch argument checks and the splitter that cuts a
// batch into commands that each fit one DMA block.
#include <stdio.h>

#include "lib/zor/frame.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"

namespace qlx::zor {

int zor_batch_check(const char *fn, const void *reqs, uint32_t num) {
  if (reqs == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs is null pointer\n");
    return -2;
  }
  if (num == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "num is zero\n");
    return -13;
  }
  if (num > MAX_BATCH_NUMS) {
    ZOR_LOG(fn, QLX_LOG_ERR, "num: %u is beyond MAX_BATCH_NUMS: %d\n", num, MAX_BATCH_NUMS);
    return -6;
  }
  return 0;
}

void zor_batch_param_init(zor_batch_param *p) {
  memset(p, 0, sizeof *p);
  p->cmd_id = 0x120;
  p->max_buf_size = get_max_mem_alloc_size();
  p->buf_align = ZOR_BATCH_ALIGN;
  p->words[ZOR_BP_REQ_ALIGN] = ZOR_BATCH_ALIGN;
  p->words[ZOR_BP_DATA_ALIGN] = ZOR_BATCH_ALIGN;
}

uint32_t zor_batch_max_executable(const ZorBatchFamily &f, zor_batch_param *p, const void *reqs, uint32_t num,
                                  void *ctx) {
  if (p->max_buf_size == 0) {
    char name[96];
    snprintf(name, sizeof name, "_zor_%s_get_max_executable", f.op);
    ZOR_LOG(name, QLX_LOG_ERR, "Invalid max_buf_size input, please check it\n");
    return 0;
  }
  // The command mode is read once for the whole question: it is learned
  // once and then fixed, and its byte shares a cache line of the shared
  // record with the ring's exit mutex, which every process waiting for a
  // ring command writes (a read per step could fetch the line each time).
  // Before the mode is known every step goes through the public sizing,
  // which logs its refusal.
  const bool known = cmd_mode_is_inited() != 0, offset = cmd_is_offset_mode() != 0;
  // The slice description is written once, for the largest fit.
  uint32_t fit = 0, fit_id = p->cmd_id;
  uint64_t fit_size = 0;
  uint32_t k = 1;
  if (known) {
    // The whole rest is asked first: a prefix's command is never longer
    // than the whole's (the estimate does not fall as k grows), so when
    // the whole fits it is the answer, found by one estimate instead of
    // num growing ones. Otherwise the steps below find the largest fit.
    const uint64_t total = f.estimate(p, reqs, num, ctx);
    uint64_t size = total;
    uint32_t id = fit_id;
    CmdSize(offset, total, &size, &id);
    if (size + p->buf_align <= p->max_buf_size) {
      fit_size = size;
      fit_id = id;
      fit = num;
      k = num + 1;
    }
  }
  for (; k <= num; ++k) {
    const uint64_t total = f.estimate(p, reqs, k, ctx);
    uint64_t size = total;
    uint32_t id = fit_id;
    if (known)
      CmdSize(offset, total, &size, &id);
    else
      (void)zor_get_cmd_param_adaptive(total, &size, &id);
    // 64-bit sum: a request's lengths near 4 GiB never wrap into a fit.
    if (size + p->buf_align > p->max_buf_size) break;
    fit_size = size;
    fit_id = id;
    fit = k;
  }
  if (fit != 0) {
    p->buf_size = static_cast<uint32_t>(fit_size);
    p->head_len = f.head_len;
    p->cmd_id = fit_id;
  }
  return fit;
}

int zor_batch_run(const ZorBatchFamily &f, const char *fn, void *reqs, uint32_t num, void *ctx) {
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  zor_batch_param p;
  zor_batch_param_init(&p);
  auto *at = static_cast<uint8_t *>(reqs);
  while (num > 0) {
    const uint32_t k = zor_batch_max_executable(f, &p, at, num, ctx);
    if (k == 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, f.too_big != nullptr ? f.too_big : "%s request requires too much memory and is not supported\n", f.op);
      return -10;
    }
    r = f.execute(&p, at, k, ctx);
    if (r != 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, f.failed != nullptr ? f.failed : "_zor_%s_execute_batch failed with ret: %d\n", f.op, r);
      return r;
    }
    at += static_cast<size_t>(k) * f.record_size;
    num -= k;
  }
  return 0;
}

}  // namespace qlx::zor
