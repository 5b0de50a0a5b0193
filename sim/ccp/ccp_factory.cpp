// ccp_factory.cpp - CcpModel's static members: regions, control page size
// and creation of the co-processor model.
#include "sim/ccp/ccp_hw.h"
#include "sim/ccp/ccp_model.h"
#include "sim/ccp/ccp_zip.h"

namespace qlx::sim {

std::vector<RegionSpec> CcpModel::Regions(int /*version*/, bool guest) {
  std::vector<RegionSpec> r{{2, ccp::kBar2Size, true}};
  if (guest) {
    r.push_back({3, ccp::kGuestPageSize, true});  // the device's shared page
    r.push_back({4, ccp::kGuestPageSize, true});  // PASID and VM owner id
  }
  return r;
}

size_t CcpModel::CtlPageSize() { return QLX_CCP_CTL_SIZE; }

std::unique_ptr<CcpModel> CcpModel::Create(const CcpDeviceConfig &cfg) {
  const size_t want = Regions(cfg.version, cfg.guest).size();
  if (cfg.version != 5 && cfg.version != 6) return nullptr;
  if (cfg.regions.size() != want || cfg.ctl_page == nullptr) return nullptr;
  for (uint8_t *p : cfg.regions)
    if (p == nullptr) return nullptr;
  auto dev = std::make_unique<ccp::CcpDevice>(cfg);
  if (cfg.version == 6) ccp::InstallZipEngines(&dev->engines());  // version 6 compresses
  return dev;
}

}  // namespace qlx::sim
