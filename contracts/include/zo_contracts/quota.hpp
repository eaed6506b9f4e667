#pragma once
// Subscription quota readings of a model provider: one reading has a figure for the five-hour and
// one for the seven-day window, passed through as the provider reports them (no scaling, no range).

#include <optional>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts {

struct SubscriptionQuota {
  std::optional<double> five_hour{};
  std::optional<double> seven_day{};

  friend bool operator==(const SubscriptionQuota&, const SubscriptionQuota&) = default;
};
ZO_RECORD(SubscriptionQuota, ZO_F(five_hour), ZO_F(seven_day))

// The first and the latest reading taken during one run.
struct SubscriptionQuotaSpan {
  SubscriptionQuota start{};
  SubscriptionQuota end{};

  friend bool operator==(const SubscriptionQuotaSpan&, const SubscriptionQuotaSpan&) = default;
};
ZO_RECORD(SubscriptionQuotaSpan, ZO_F(start), ZO_F(end))

}  // namespace zo_contracts
