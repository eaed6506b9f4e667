#pragma once
// The colour a still's file states (an embedded ICC profile, a HEIF colour box) converted to the
// output's sRGB / BT.709 as it is decoded, through Little CMS. A still that states no colour, or
// states sRGB, is taken as it is, at no cost beyond reading its header.
//
// The conversion is relative colorimetric, as web browsers show photos: colours inside sRGB keep
// their measured values, colours beyond it are clipped to its edge. (For the matrix profiles that
// phones and cameras write, Display P3 and Adobe RGB, lcms has no perceptual table to use anyway.)

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stated_colour.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_media/image_codec.hpp"
#include "zo_media/temp_folder.hpp"

namespace zo_media::detail {

// The stated colour of a still file, read from its header only: a JPEG's APP2 profile, a PNG's
// iCCP, a WebP's ICCP, a TIFF's ICC tag, a HEIF/AVIF's colr box (through libheif). A file that is not
// there, or a format that states none here, gives an empty statement (the decoder names a file it
// cannot read); a file that could not be opened otherwise (tells_of_file), or whose read failed, is
// the error (file_io_error).
zo_contracts::Result<StatedColour> stated_colour(const std::filesystem::path& source);

// The conversion of one stated colour to sRGB.
class StillColour {
 public:
  // None where the statement asks for no change: no statement, sRGB (to within a level), a profile
  // lcms cannot read or that is not RGB (taken as sRGB, as viewers do), or an HDR transfer (PQ,
  // HLG), which is left as it is.
  static std::optional<StillColour> of(const StatedColour& stated);
  static zo_contracts::Result<std::optional<StillColour>> of_file(const std::filesystem::path& source) {
    return of(ZO_TRY(stated_colour(source)));
  }

  // Converts interleaved 8-bit RGB or RGBA pixels in place (alpha kept); grey is left.
  void convert(std::uint8_t* pixels, std::size_t count, PixelFormat format) const;

  // Writes the conversion as a 3D table (.cube) into `folder` and returns the ffmpeg filter that
  // applies it, followed by a comma.
  zo_contracts::Result<std::string> lut_filter(const std::filesystem::path& folder) const;

  // Made once per distinct statement and kept for the next photos that state the same.
  struct Profile;

 private:
  explicit StillColour(std::shared_ptr<const Profile> p) : profile_(std::move(p)) {}
  std::shared_ptr<const Profile> profile_;
};

// The stage of an ffmpeg chain that decodes a still which turns its RGB pixels into sRGB, best
// placed after the chain's scale to the size wanted (it costs per pixel); it ends with a comma.
// Empty for a still that needs no conversion; otherwise a 3D table in a private temporary folder,
// which lives as long as the value.
struct StillColourStage {
  std::unique_ptr<TempFolder> folder;
  std::string filter;

  // `source` is the still as the user gave it (not a picture decoded from it).
  static zo_contracts::Result<StillColourStage> of(const std::filesystem::path& source);
};

}  // namespace zo_media::detail
