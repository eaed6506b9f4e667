#pragma once
// How far a long piece of work has got, told while it runs: a share from 0 to 1 handed to a
// callback. The callback may be called from any thread the work uses; an empty sink hears nothing.

#include <cstdint>
#include <functional>
#include <memory>

namespace zo_contracts {

class ProgressSink {
 public:
  ProgressSink() = default;
  explicit ProgressSink(std::function<void(double)> callback);

  explicit operator bool() const { return callback_ != nullptr; }

  // The share limited to [0, 1]; a NaN is not passed on.
  void operator()(double fraction) const;
  // done / total as the share; nothing when total is not positive.
  void done(std::int64_t done, std::int64_t total) const;
  // A sink whose share 0 to 1 is the part from a to b of this one's share.
  ProgressSink part(double a, double b) const;

 private:
  std::shared_ptr<const std::function<void(double)>> callback_;
};

}  // namespace zo_contracts
