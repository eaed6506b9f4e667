// The read and write code of this component's records, compiled once here.

#include "zo_media/capture.hpp"
#include "zo_media/files.hpp"
#include "zo_media/places.hpp"

namespace zo_media {

ZO_RECORD_DEFINE(CaptureEntry)
ZO_RECORD_DEFINE(CaptureCache)

}  // namespace zo_media

namespace zo_media::files {

ZO_RECORD_DEFINE(MediaPaths)

}  // namespace zo_media::files

namespace zo_media::places {

ZO_RECORD_DEFINE(Found)
ZO_RECORD_DEFINE(PlaceNames)

}  // namespace zo_media::places
