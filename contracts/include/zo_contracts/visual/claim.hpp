#pragma once
// The model's statements about a window. Claims and person-group references are strict: a key
// outside their own list fails the read. Ids are not looked up anywhere; that is the reply
// checker's business.

#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::visual {

// Whether a claim reports what the frames show or what is concluded from them.
enum class VisualClaimKind { observation, inference };
ZO_ENUM(VisualClaimKind, "observation", "inference")

// One person group of a person-groups analysis run.
struct VisualPersonGroupRef {
  std::string group_id;
  std::string run_id;

  friend bool operator==(const VisualPersonGroupRef&, const VisualPersonGroupRef&) = default;
};
ZO_RECORD_STRICT(VisualPersonGroupRef, ZO_F(group_id), ZO_F(run_id))

struct VisualClaim {
  std::string text;
  VisualClaimKind kind = VisualClaimKind::observation;
  std::vector<std::string> evidence_ids;
  std::vector<VisualPersonGroupRef> person_group_refs;

  friend bool operator==(const VisualClaim&, const VisualClaim&) = default;
};
ZO_RECORD_STRICT(VisualClaim, ZO_F(text), ZO_F(kind), ZO_F(evidence_ids), ZO_F(person_group_refs).def())

}  // namespace zo_contracts::visual
