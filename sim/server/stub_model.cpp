// An inert co-processor model, used only when the real one (sim/ccp) is not
// part of the build: a register window of zeros and no execution.
#include "sim/shared/sim_device.h"

namespace qlx::sim {
namespace {

class InertModel : public CcpModel {
 public:
  void Start() override {}
  void Stop() override {}
  void ResetQueues() override {}
  int Control(const std::string &, std::string *reply) override {
    *reply = "no model";
    return -95;  // EOPNOTSUPP
  }
};

}  // namespace

std::vector<RegionSpec> CcpModel::Regions(int, bool guest) {
  std::vector<RegionSpec> r{{2, 0x100000, true}};
  if (guest) {
    r.push_back({3, 0x1000, true});
    r.push_back({4, 0x1000, true});
  }
  return r;
}
size_t CcpModel::CtlPageSize() { return 4096; }
std::unique_ptr<CcpModel> CcpModel::Create(const CcpDeviceConfig &) {
  return std::make_unique<InertModel>();
}

}  // namespace qlx::sim
