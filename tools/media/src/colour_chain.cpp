// The colour chain that leads every picture decoded from a video: the tone map of an HDR picture
// to SDR BT.709, or the conversion of an SDR one in wide primaries to BT.709's.
#include "colour_chain.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "colour.hpp"

namespace zo_media::detail {

namespace {

// The tone map of an HDR picture (HLG or PQ) to SDR BT.709 as a player shows it: linear light with
// the HDR reference white (203 cd/m², BT.2408) at 1, so that it becomes SDR white; BT.709 primaries;
// mobius, which keeps the light below half of white as it is and rolls off the light above it up to
// a peak of 1000 cd/m² (HLG's nominal peak, and the mastering peak of phones' PQ) onto white, the
// colours kept (no desaturation); then BT.709's transfer, matrix and limited range in 8-bit 4:2:0,
// as an SDR source's frames come. The file's own primaries, matrix and range are taken where it
// states ones that zscale knows, else BT.2020's and limited range; all of them are stated to zscale,
// which finds no conversion for frames that leave one unstated.
constexpr std::string_view kToneMap =
    "zscale=tin={0}:pin={1}:min={2}:rin={3}:t=linear:p={1}:m={2}:npl=203,format=gbrpf32le,zscale=p=bt709,"
    "tonemap=mobius:param=0.5:peak=4.926:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p,";

std::string_view known(std::string_view name, std::initializer_list<std::string_view> names, std::string_view other) {
  for (std::string_view n : names)
    if (n == name) return name;
  return other;
}

// The conversion of an SDR picture whose primaries are not the output's (BT.2020 in a camera's or a
// phone's wide-gamut mode, DCI-P3) to BT.709 as a player shows it: from the stream's own transfer,
// primaries, matrix and range to BT.709's, limited range, in the pixel format it came in. The
// stream's transfer, where zscale does not know it, is taken as BT.709's; its matrix, where it states
// none that zscale knows, as BT.2020's for BT.2020 primaries, else as players take an untagged one.
constexpr std::string_view kToBt709 = "zscale=tin={0}:pin={1}:min={2}:rin={3}:t=bt709:p=bt709:m=bt709:r=tv,";

std::string_view known_matrix(const FileReading& reading, std::string_view other) {
  return known(reading.color_space, {"bt709", "bt470bg", "smpte170m", "bt2020nc", "bt2020c", "gbr"}, other);
}

std::string to_bt709(const FileReading& reading) {
  if (!converted_primaries(reading.color_primaries)) return {};
  const std::string_view transfer = known(
      reading.color_transfer, {"bt709", "smpte170m", "bt2020-10", "bt2020-12", "iec61966-2-1", "linear"}, "bt709");
  const std::string_view matrix = known_matrix(reading, reading.color_primaries == "bt2020"         ? "bt2020nc"
                                                        : hd_picture(reading.width, reading.height) ? "bt709"
                                                                                                    : "smpte170m");
  const std::string_view range = reading.color_range == "pc" ? "pc" : "tv";
  return fmt::format(kToBt709, transfer, reading.color_primaries, matrix, range);
}

}  // namespace

std::string colour_chain(const FileReading& reading) {
  if (!hdr_transfer(reading.color_transfer)) return to_bt709(reading);
  const std::string_view primaries = known(
      reading.color_primaries,
      {"bt709", "bt470m", "bt470bg", "smpte170m", "smpte240m", "film", "bt2020", "smpte428", "smpte431", "smpte432"},
      "bt2020");
  const std::string_view matrix = known_matrix(reading, "bt2020nc");
  const std::string_view range = reading.color_range == "pc" ? "pc" : "tv";
  return fmt::format(kToneMap, reading.color_transfer, primaries, matrix, range);
}

}  // namespace zo_media::detail
