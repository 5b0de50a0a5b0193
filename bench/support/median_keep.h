// median_keep.h - a console reporter that also keeps, per benchmark name,
// the median of its repetitions (or its single run without repetitions):
// real time, or CPU time per thread with |cpu| set, in nanoseconds. The
// programs print their ratios from it at the end.
#ifndef QLX_BENCH_SUPPORT_MEDIAN_KEEP_H
#define QLX_BENCH_SUPPORT_MEDIAN_KEEP_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qlx::bench {

class MedianKeep : public benchmark::ConsoleReporter {
 public:
  explicit MedianKeep(bool cpu = false) : cpu_(cpu) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if ((median || single) && r.iterations > 0)
        ns_[r.run_name.str()] = cpu_ ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The kept figure of |name| ("Frame/threads:8"), 0 when none.
  double Ns(const std::string &name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  bool cpu_;
  std::map<std::string, double> ns_;
};

}  // namespace qlx::bench

#endif
