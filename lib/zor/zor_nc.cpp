// zor_nc.cpp - the key-management layer's co-processor start and stop, and
// the software SM2 key-pair batch the SDF layer uses beside the firmware
// batches.
#include "foundation/log.h"
#include "lib/zor/zor_helper_args.h"
#include "qlx_ccp.h"
#include "qlx_sm2.h"
#include "qlx_zor_helpers.h"

extern "C" int zor_nc_init(void) { return qlx_ccp_init(0); }

extern "C" int zor_nc_destroy(void) {
  qlx_ccp_destroy();
  return 0;
}

extern "C" int ccp_sm2_keypair_gen_batch(ccp_sm2_keypair_req *reqs, uint32_t num) {
  const int rc = qlx::zor::HelperArgs(reqs, num, __func__);
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < num; ++i) {
    ccp_sm2_keypair_req &r = reqs[i];
    r.status = qlx_sw_sm2_gen_keypair(r.priv_key, sizeof r.priv_key, r.pub_key, sizeof r.pub_key);
  }
  return 0;
}
