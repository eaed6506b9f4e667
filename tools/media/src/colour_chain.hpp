#pragma once
// The colour chain that leads every picture decoded from a video, so that every step after it sees
// SDR BT.709: the tone map of an HDR picture, or the conversion of an SDR one in wide primaries.
// leading_filters_for puts it after the deinterlacer; the stream predicates it asks are colour.hpp's.

#include <string>

#include "file_reading.hpp"

namespace zo_media::detail {

// For a stream whose transfer is HLG ("arib-std-b67") or PQ ("smpte2084"): zscale to linear light
// and a tone map to SDR BT.709 in 8-bit 4:2:0, limited range, tagged so (mobius, the HDR reference
// white of 203 cd/m² made SDR white, a peak of 1000 cd/m²), with a comma after it; for an SDR stream
// whose primaries are not the output's (converted_primaries): zscale from its own transfer,
// primaries, matrix and range to BT.709's, limited range, with a comma after it. Empty for a BT.709
// or BT.601 SDR stream, or one that states no primaries.
std::string colour_chain(const FileReading& reading);

}  // namespace zo_media::detail
