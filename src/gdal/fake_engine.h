// Test support: an engine whose runs are answered by a function the test
// sets, for what the runtime builds around a run (classification, details,
// the calls it passes on). It starts nothing.
#ifndef MIRELO_GDAL_FAKE_ENGINE_H_
#define MIRELO_GDAL_FAKE_ENGINE_H_

#include <functional>
#include <mutex>
#include <vector>

#include "gdal/engine.h"

namespace mirelo::gdal {

class FakeEngine : public Engine {
 public:
  using RunFunc = std::function<ToolRun(const ctx::Context&, const ToolCall&)>;

  // Answers every run; unset, a run succeeds with no output. Set it while no
  // run is under way.
  RunFunc answer;

  Status Start(const ctx::Context&) override { return Ok(); }
  ToolRun Run(const ctx::Context& ctx, const ToolCall& call) const override {
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(call);
    }
    return answer ? answer(ctx, call) : ToolRun{};
  }

  // Every call run so far, in order.
  std::vector<ToolCall> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<ToolCall> calls_;  // guarded by mu_
};

}  // namespace mirelo::gdal

#endif  // MIRELO_GDAL_FAKE_ENGINE_H_
