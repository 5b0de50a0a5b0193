// lb_para.cpp - the balancer's initial parameter sets, the thread's own
// copies of them and their installing by a family's first front-end init.
#include <string.h>

#include "azn.h"
#include "foundation/log.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_config.h"

namespace {

// Fields 1..15 of each initial set; 16..21 start at 0.
constexpr lb_para_t Set(uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4, uint32_t f5, uint32_t f6,
                        uint32_t f7, uint32_t f8, uint32_t f9, uint32_t f10, uint32_t f11, uint32_t f12,
                        uint32_t f13, uint32_t f14, uint32_t f15) {
  return lb_para_t{f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, 0, 0, 0, 0, 0, 0};
}

// The SM2 encrypt and decrypt sets start with a software threshold of 0:
// their software probe is complete after its first request.
constexpr lb_para_t kSm2Init[4] = {
    Set(1024, 32, 4096, 128, 32, 8, 8, 2048, 128, 8, 1, 1, 0, 1, 30),      // encrypt
    Set(1024, 32, 4096, 128, 32, 8, 8, 1024, 128, 8, 1, 1, 0, 1, 30),      // decrypt
    Set(8192, 1024, 8192, 1024, 1024, 1, 1, 1024, 128, 1, 16, 8, 8, 1, 30),  // sign
    Set(1024, 32, 4096, 128, 32, 1, 1, 4096, 128, 1, 16, 8, 8, 1, 30),     // verify
};
constexpr lb_para_t kSm3Init = Set(32768, 32, 131072, 16384, 32, 4, 1, 4096, 1024, 1, 1, 1, 1, 1024, 30);
constexpr lb_para_t kSm4Init = Set(4096, 128, 131072, 16384, 128, 1, 1, 4096, 1024, 1, 1, 1, 1, 1024, 30);

// The thread's own sets: one per SM2 column, one for SM3, one shared by the
// SM4 columns; bit f of t_installed once family f is installed.
__thread lb_para_t t_sm2[4];
__thread lb_para_t t_sm3;
__thread lb_para_t t_sm4;
__thread unsigned t_installed;

bool IsSm4Column(int c) { return c >= CCP_SM4_ECB && c <= CCP_SM4_XTS; }

void WriteColumn(lb_algo_data_t &col, const lb_para_t &p) {
  const uint64_t unit = p.unit;
  col.probe_interval = uint64_t{p.interval} * unit;
  col.probe[LB_PROBE_TYPE_CCP_SYNC].threshold = uint64_t{p.threshold} * unit;
  col.probe[LB_PROBE_TYPE_CCP_ASYNC].threshold = uint64_t{p.threshold} * unit;
  col.probe[LB_PROBE_TYPE_SW].threshold = uint64_t{p.sw_threshold} * unit;
}

}  // namespace

extern "C" {

int qlx_lb_install_params(int family) {
  if (family < QLX_LB_FAMILY_SM2 || family > QLX_LB_FAMILY_SM4) {
    QLX_LOG(QLX_LOG_ERR, "Invalid load balance family %d\n", family);
    return -22;
  }
  if ((t_installed & (1u << family)) != 0) return 1;
  const int policy = get_qlx_balance_policy();
  (void)qlx_init_load_balance();  // a registered thread keeps its block
  lb_thread_data_t *blk = lb_thread_data;
  if (blk == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "lb_thread_data is null, init lb_thread_data first.\n");
    return -22;
  }
  if (policy == QLX_BALANCE_AUTO) (void)qlx_set_load_balance(1);
  switch (family) {
    case QLX_LB_FAMILY_SM2:
      memcpy(t_sm2, kSm2Init, sizeof t_sm2);
      for (int c = CCP_SM2_ENC; c <= CCP_SM2_VRF; ++c) WriteColumn(blk->algo[c], t_sm2[c]);
      break;
    case QLX_LB_FAMILY_SM3:
      t_sm3 = kSm3Init;
      WriteColumn(blk->algo[CCP_SM3], t_sm3);
      break;
    default:
      t_sm4 = kSm4Init;
      for (int c = CCP_SM4_ECB; c <= CCP_SM4_XTS; ++c) WriteColumn(blk->algo[c], t_sm4);
      break;
  }
  t_installed |= 1u << family;
  return 0;
}

lb_para_t *qlx_lb_get_para(int column) {
  if (column >= CCP_SM2_ENC && column <= CCP_SM2_VRF)
    return (t_installed & (1u << QLX_LB_FAMILY_SM2)) != 0 ? &t_sm2[column] : nullptr;
  if (column == CCP_SM3) return (t_installed & (1u << QLX_LB_FAMILY_SM3)) != 0 ? &t_sm3 : nullptr;
  if (IsSm4Column(column)) return (t_installed & (1u << QLX_LB_FAMILY_SM4)) != 0 ? &t_sm4 : nullptr;
  return nullptr;
}

}  // extern "C"
