// The read and write code of this component's records, compiled once here.

#include "zo_workflows/cloud/data_paths.hpp"
#include "zo_workflows/cloud/mode.hpp"
#include "zo_workflows/cloud/settings.hpp"
#include "zo_workflows/creative/slot_choice.hpp"
#include "zo_workflows/panel.hpp"
#include "zo_workflows/resume.hpp"
#include "zo_workflows/review_model/raw.hpp"

namespace zo_workflows::backend {

ZO_RECORD_DEFINE(PanelMoment)
ZO_RECORD_DEFINE(PanelWindow)
ZO_RECORD_DEFINE(UnderstandingPanel)

}  // namespace zo_workflows::backend

namespace zo_workflows::resume {

ZO_RECORD_DEFINE(Saved)

}  // namespace zo_workflows::resume

namespace zo_workflows::cloud::sync {

ZO_RECORD_DEFINE(DataPaths)

}  // namespace zo_workflows::cloud::sync

namespace zo_workflows::cloud::mode {

ZO_RECORD_DEFINE(CheckStep)
ZO_RECORD_DEFINE(CloudSettings)
ZO_RECORD_DEFINE(Edition)
ZO_RECORD_DEFINE(CloudStatus)

}  // namespace zo_workflows::cloud::mode

namespace zo_workflows::creative {

ZO_RECORD_DEFINE(SlotChoice)

}  // namespace zo_workflows::creative

namespace zo_workflows::review_model {

ZO_RECORD_DEFINE(Raw)
ZO_RECORD_DEFINE(RawOutput)

}  // namespace zo_workflows::review_model
