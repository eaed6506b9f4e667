#include "zo_contracts/progress.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zo_contracts {

ProgressSink::ProgressSink(std::function<void(double)> callback) {
  if (callback) callback_ = std::make_shared<const std::function<void(double)>>(std::move(callback));
}

void ProgressSink::operator()(double fraction) const {
  if (!callback_ || std::isnan(fraction)) return;
  (*callback_)(std::clamp(fraction, 0.0, 1.0));
}

void ProgressSink::done(std::int64_t done, std::int64_t total) const {
  if (total <= 0) return;
  (*this)(static_cast<double>(done) / static_cast<double>(total));
}

ProgressSink ProgressSink::part(double a, double b) const {
  if (!callback_) return {};
  return ProgressSink([outer = *this, a, b](double f) { outer(a + f * (b - a)); });
}

}  // namespace zo_contracts
