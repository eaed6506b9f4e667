// The read and write code of the visual records, compiled once here.

#include "zo_contracts/visual/attempt.hpp"
#include "zo_contracts/visual/claim.hpp"
#include "zo_contracts/visual/context.hpp"
#include "zo_contracts/visual/donor.hpp"
#include "zo_contracts/visual/evidence.hpp"
#include "zo_contracts/visual/location.hpp"
#include "zo_contracts/visual/options.hpp"
#include "zo_contracts/visual/result.hpp"
#include "zo_contracts/visual/scene_facts.hpp"
#include "zo_contracts/visual/scene_parts.hpp"
#include "zo_contracts/visual/segment.hpp"

namespace zo_contracts::visual {

// VisualSegment has no line in this list: segment.cpp reads and writes it by hand, because its
// output members sit flat beside its own keys. That reader still depends on the record description
// of VisualWindowOutput, which it uses to fill the segment's output from the keys it set aside.
// SegmentHead is defined there too, next to its only use.
ZO_RECORD_DEFINE(VisualWindowFailure)
ZO_RECORD_DEFINE(VisualAttempt)
ZO_RECORD_DEFINE(VisualPersonGroupRef)
ZO_RECORD_DEFINE(VisualClaim)
ZO_RECORD_DEFINE(VisualDependency)
ZO_RECORD_DEFINE(VisualContext)
ZO_RECORD_DEFINE(DonorWindow)
ZO_RECORD_DEFINE(Donor)
ZO_RECORD_DEFINE(VisualFrameEvidence)
ZO_RECORD_DEFINE(VisualLocalEvidence)
ZO_RECORD_DEFINE(VisualLocation)
ZO_RECORD_DEFINE(VisualOptions)
ZO_RECORD_DEFINE(VisualResult)
ZO_RECORD_DEFINE(SceneFacts)
ZO_RECORD_DEFINE(LightFacts)
ZO_RECORD_DEFINE(SubjectMotion)
ZO_RECORD_DEFINE(VisibleText)
ZO_RECORD_DEFINE(BestMoment)
ZO_RECORD_DEFINE(VisualWindowOutput)

}  // namespace zo_contracts::visual
