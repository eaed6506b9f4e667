#include "still_colour.hpp"

#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "byte_reading.hpp"
#include "heif_still.hpp"
#include "jpeg_markers.hpp"
#include "tiff_directory.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/digest.hpp"
#include "zo_media/import_scan.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_media::detail {

namespace fs = std::filesystem;
using zo_contracts::Result;

namespace {

// Larger profiles are not photos' (camera and phone profiles are a few kilobytes): left unread.
constexpr std::size_t kMostProfileBytes = 4u << 20;

// A JPEG's profile: the APP2 "ICC_PROFILE" chunks before the first scan, joined in their order.
std::vector<std::uint8_t> jpeg_profile(ByteFile& f) {
  auto walk = JpegMarkers::open(f);
  if (!walk) return {};
  std::map<int, std::vector<std::uint8_t>> chunks;
  int count = 0;
  std::size_t total = 0;
  static constexpr char kTag[] = "ICC_PROFILE";  // with its terminating zero: 12 bytes
  while (const auto segment = walk->next()) {
    if (segment->marker != 0xE2 || segment->size <= sizeof kTag + 1) continue;
    const auto data = walk->rest();
    if (!data) return {};
    if (std::memcmp(data->data(), kTag, sizeof kTag) != 0) continue;
    const int seq = (*data)[sizeof kTag];
    const int n = (*data)[sizeof kTag + 1];
    total += data->size() - sizeof kTag - 2;
    if (seq < 1 || n < 1 || (count && n != count) || chunks.count(seq) || total > kMostProfileBytes) return {};
    count = n;
    chunks.emplace(seq, std::vector<std::uint8_t>(data->begin() + sizeof kTag + 2, data->end()));
  }
  if (walk->stop() != JpegStop::scan) return {};
  if (!count || chunks.size() != static_cast<std::size_t>(count)) return {};
  std::vector<std::uint8_t> out;
  for (auto& [seq, data] : chunks) {
    if (seq > count) return {};
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// zlib data inflated, at most kMostProfileBytes; empty when damaged or larger.
std::vector<std::uint8_t> inflated(const std::uint8_t* data, std::size_t n) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  std::vector<std::uint8_t> out(std::min<std::size_t>(kMostProfileBytes, std::max<std::size_t>(n * 4, 4096)));
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(n);
  int r = Z_OK;
  while (r == Z_OK) {
    if (z.total_out == out.size()) {
      if (out.size() >= kMostProfileBytes) break;
      out.resize(std::min(out.size() * 2, kMostProfileBytes));
    }
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    r = inflate(&z, Z_NO_FLUSH);
  }
  const bool done = r == Z_STREAM_END;
  out.resize(z.total_out);
  inflateEnd(&z);
  return done ? out : std::vector<std::uint8_t>();
}

// A PNG's iCCP chunk before its picture data, inflated.
std::vector<std::uint8_t> png_profile(ByteFile& f) {
  static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::uint8_t head[8];
  if (!f.read_exact(head, 8) || std::memcmp(head, kSig, 8) != 0) return {};
  for (;;) {
    std::uint8_t chunk[8];
    if (!f.read_exact(chunk, 8)) return {};
    const std::uint32_t len = be32(chunk);
    const std::string_view type(reinterpret_cast<const char*>(chunk + 4), 4);
    if (type == "IDAT" || type == "IEND") return {};
    if (type == "iCCP") {
      if (len > kMostProfileBytes) return {};
      std::vector<std::uint8_t> data(len);
      if (!f.read_exact(data.data(), len)) return {};
      // A name of 1 to 79 bytes, its zero, the compression method (0: zlib), the profile.
      const auto zero = std::find(data.begin(), data.end(), 0);
      if (zero == data.end() || zero + 2 > data.end() || zero[1] != 0) return {};
      const std::size_t at = static_cast<std::size_t>(zero - data.begin()) + 2;
      return inflated(data.data() + at, data.size() - at);
    }
    if (!f.seek(static_cast<long>(len) + 4, SEEK_CUR)) return {};
  }
}

// A WebP's ICCP chunk, which comes before its picture data.
std::vector<std::uint8_t> webp_profile(ByteFile& f) {
  std::uint8_t head[12];
  if (!f.read_exact(head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) return {};
  for (;;) {
    std::uint8_t chunk[8];
    if (!f.read_exact(chunk, 8)) return {};
    const std::uint32_t len = le32(chunk + 4);
    const std::string_view type(reinterpret_cast<const char*>(chunk), 4);
    if (type == "VP8 " || type == "VP8L" || type == "ANMF") return {};
    if (type == "ICCP") {
      if (len > kMostProfileBytes) return {};
      std::vector<std::uint8_t> data(len);
      if (!f.read_exact(data.data(), len)) return {};
      return data;
    }
    if (!f.seek(static_cast<long>(len + (len & 1)), SEEK_CUR)) return {};
  }
}

// A TIFF's profile: the ICC tag of its first picture's directory.
std::vector<std::uint8_t> tiff_profile(ByteFile& f) {
  constexpr std::uint32_t kIccTag = 34675;
  const auto dir = TiffDirectory::first(TiffBytes(f));
  const TiffEntry* entry = dir ? dir->find(kIccTag) : nullptr;
  // Four bytes or fewer would sit in the entry, but no profile is that short.
  if (!entry || entry->count <= 4) return {};
  return dir->bytes(*entry, kMostProfileBytes).value_or(std::vector<std::uint8_t>());
}

struct ProfileDel {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using LcmsProfile = std::unique_ptr<void, ProfileDel>;
struct TransformDel {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDel>;
struct CurveDel {
  void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};

// The decoding curve of an H.273 transfer; none for HDR (PQ, HLG) and transfers not known here.
std::unique_ptr<cmsToneCurve, CurveDel> transfer_curve(int code) {
  auto parametric = [](int type, std::initializer_list<double> p) {
    std::array<double, 5> v{};
    std::copy(p.begin(), p.end(), v.begin());
    return std::unique_ptr<cmsToneCurve, CurveDel>(cmsBuildParametricToneCurve(nullptr, type, v.data()));
  };
  switch (code) {
    case 2:   // unspecified: a still's default, sRGB
    case 13:  // IEC 61966-2-1 (sRGB)
      return parametric(4, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045});
    case 1:  // BT.709, BT.601, BT.2020 SDR: the inverse of their camera curve
    case 6:
    case 14:
    case 15:
      return parametric(4, {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081});
    case 4:
      return parametric(1, {2.2});
    case 5:
      return parametric(1, {2.8});
    case 8:
      return parametric(1, {1.0});
    default:
      return nullptr;
  }
}

// The profile a HEIF colour box's primaries and transfer describe; none where it asks for no change.
LcmsProfile profile_of_primaries(const std::array<float, 8>& xy, int transfer) {
  auto curve = transfer_curve(transfer);
  if (!curve) return nullptr;
  const cmsCIExyY white{xy[6], xy[7], 1.0};
  const cmsCIExyYTRIPLE rgb{{xy[0], xy[1], 1.0}, {xy[2], xy[3], 1.0}, {xy[4], xy[5], 1.0}};
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  return LcmsProfile(cmsCreateRGBProfile(&white, &rgb, curves));
}

LcmsProfile srgb_profile() { return LcmsProfile(cmsCreate_sRGBProfile()); }

Transform transform_to_srgb(void* from, cmsUInt32Number in, cmsUInt32Number out, cmsUInt32Number flags) {
  LcmsProfile to = srgb_profile();
  if (!to) return nullptr;
  return Transform(cmsCreateTransform(from, in, to.get(), out, INTENT_RELATIVE_COLORIMETRIC, flags));
}

// Whether a profile's conversion to sRGB changes no 8-bit value by more than a level.
bool within_a_level_of_srgb(void* profile) {
  Transform t = transform_to_srgb(profile, TYPE_RGB_8, TYPE_RGB_8, cmsFLAGS_NOCACHE);
  if (!t) return true;
  std::vector<std::uint8_t> grid, out;
  for (int r = 0; r <= 255; r += 15)
    for (int g = 0; g <= 255; g += 15)
      for (int b = 0; b <= 255; b += 15) grid.insert(grid.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
  out.resize(grid.size());
  cmsDoTransform(t.get(), grid.data(), out.data(), static_cast<cmsUInt32Number>(grid.size() / 3));
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (std::abs(int(grid[i]) - int(out[i])) > 1) return false;
  return true;
}

// Whether a HEIF colour box states what a still without one is taken as: BT.709 primaries (or
// none named) and the sRGB curve (or none named).
bool states_srgb(const StatedColour& s) {
  if (!s.primaries_xy) return true;
  const auto& p = *s.primaries_xy;
  const bool bt709 = std::abs(p[0] - 0.64f) < 1e-3f && std::abs(p[1] - 0.33f) < 1e-3f &&
                     std::abs(p[2] - 0.30f) < 1e-3f && std::abs(p[3] - 0.60f) < 1e-3f &&
                     std::abs(p[4] - 0.15f) < 1e-3f && std::abs(p[5] - 0.06f) < 1e-3f &&
                     std::abs(p[6] - 0.3127f) < 1e-3f && std::abs(p[7] - 0.3290f) < 1e-3f;
  return bt709 && (s.transfer == 2 || s.transfer == 13);
}

// The filter text of a path inside a single-quoted option value of a filter graph.
std::string quoted_path(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    // A quote ends the quoting, is escaped and starts it again; the option parser's escapes too.
    if (c == '\'')
      out += "'\\\\\\''";
    else if (c == '\\' || c == ':')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

Result<StatedColour> stated_colour(const fs::path& source) {
  static constexpr std::string_view kJpeg[] = {"jpg", "jpeg"};
  static constexpr std::string_view kPng[] = {"png"};
  static constexpr std::string_view kWebp[] = {"webp"};
  static constexpr std::string_view kTiff[] = {"tif", "tiff"};
  static constexpr std::string_view kHeif[] = {"heic", "heif", "avif"};
  if (has_extension(source, kHeif)) return heif_stated_colour(source);
  std::vector<std::uint8_t> (*read)(ByteFile&) = nullptr;
  if (has_extension(source, kJpeg)) read = jpeg_profile;
  if (has_extension(source, kPng)) read = png_profile;
  if (has_extension(source, kWebp)) read = webp_profile;
  if (has_extension(source, kTiff)) read = tiff_profile;
  if (!read) return StatedColour{};
  // A still that is not there is named by its decoder; one that could not be opened otherwise
  // (descriptors short, an I/O error), or whose read failed, tells nothing of its colour.
  const auto f = ZO_TRY(open_bytes(source));
  if (!f) return StatedColour{};
  ByteFile bytes(f->get());
  StatedColour out;
  out.icc = read(bytes);
  ZO_TRY(reads_whole(source, bytes));
  return out;
}

// The conversion of one stated colour, made once: the profile read, checked against sRGB and
// tabulated. Shared between threads, so only what Little CMS may use from several at once is kept:
// transforms without their one-pixel cache (a profile reads its tags through a handle of its own).
struct StillColour::Profile {
  Transform rgb, rgba;
  std::string cube;  // the 3D table's text; empty when Little CMS could not make it
};

namespace {

// The .cube text of a profile's conversion to sRGB; empty when Little CMS cannot convert it.
std::string cube_text(void* profile) {
  // 33 points a side: within a level of the direct conversion, and read by ffmpeg in milliseconds.
  constexpr int kSide = 33;
  Transform t = transform_to_srgb(profile, TYPE_RGB_FLT, TYPE_RGB_FLT, cmsFLAGS_NOCACHE);
  if (!t) return {};
  std::vector<float> in, out;
  in.reserve(std::size_t{kSide} * kSide * kSide * 3);
  // The .cube order: red changes fastest, then green, then blue.
  for (int b = 0; b < kSide; ++b)
    for (int g = 0; g < kSide; ++g)
      for (int r = 0; r < kSide; ++r)
        in.insert(in.end(), {float(r) / (kSide - 1), float(g) / (kSide - 1), float(b) / (kSide - 1)});
  out.resize(in.size());
  cmsDoTransform(t.get(), in.data(), out.data(), static_cast<cmsUInt32Number>(in.size() / 3));
  std::string text = fmt::format("LUT_3D_SIZE {}\n", kSide);
  text.reserve(out.size() * 9 + 32);
  for (std::size_t i = 0; i < out.size(); i += 3) {
    // Colours beyond sRGB are clipped to its edge.
    auto v = [&](std::size_t k) { return std::clamp(out[i + k], 0.0f, 1.0f); };
    text += fmt::format("{:.6f} {:.6f} {:.6f}\n", v(0), v(1), v(2));
  }
  return text;
}

// The conversion a statement asks for; none where it asks for no change.
std::shared_ptr<const StillColour::Profile> made_conversion(const StatedColour& stated) {
  LcmsProfile p;
  if (!stated.icc.empty()) {
    p.reset(cmsOpenProfileFromMem(stated.icc.data(), static_cast<cmsUInt32Number>(stated.icc.size())));
    if (!p || cmsGetColorSpace(p.get()) != cmsSigRgbData) return nullptr;
  } else {
    if (states_srgb(stated)) return nullptr;
    p = profile_of_primaries(*stated.primaries_xy, stated.transfer);
    if (!p) return nullptr;
  }
  if (within_a_level_of_srgb(p.get())) return nullptr;
  auto made = std::make_shared<StillColour::Profile>();
  made->rgb = transform_to_srgb(p.get(), TYPE_RGB_8, TYPE_RGB_8, cmsFLAGS_NOCACHE);
  made->rgba = transform_to_srgb(p.get(), TYPE_RGBA_8, TYPE_RGBA_8, cmsFLAGS_COPY_ALPHA | cmsFLAGS_NOCACHE);
  made->cube = cube_text(p.get());
  return made;
}

// The conversions of the statements met last, by a digest of what each states: a camera's or a
// phone's photos share one profile, and reading, checking and tabulating it costs a small photo
// more than its decode. Bounded: each holds a table of about a megabyte.
std::shared_ptr<const StillColour::Profile> conversion(const StatedColour& stated) {
  if (stated.icc.empty() && states_srgb(stated)) return nullptr;
  std::string key;
  if (!stated.icc.empty()) {
    key = "icc " + zo_basics::sha256_hex(std::string_view(reinterpret_cast<const char*>(stated.icc.data()),
                                                          stated.icc.size()));
  } else {
    key = fmt::format("colr {} {}", fmt::join(*stated.primaries_xy, " "), stated.transfer);
  }
  struct Entry {
    std::string key;
    std::shared_ptr<const StillColour::Profile> conversion;
  };
  constexpr std::size_t kMostKept = 8;
  static std::mutex mutex;
  static std::vector<Entry> kept;  // the latest used last
  std::lock_guard lock(mutex);
  const auto found = std::find_if(kept.begin(), kept.end(), [&](const Entry& e) { return e.key == key; });
  Entry entry = found != kept.end() ? std::move(*found) : Entry{std::move(key), made_conversion(stated)};
  if (found != kept.end()) kept.erase(found);
  if (kept.size() == kMostKept) kept.erase(kept.begin());
  kept.push_back(std::move(entry));
  return kept.back().conversion;
}

}  // namespace

std::optional<StillColour> StillColour::of(const StatedColour& stated) {
  auto made = conversion(stated);
  if (!made) return std::nullopt;
  return StillColour(std::move(made));
}

void StillColour::convert(std::uint8_t* pixels, std::size_t count, PixelFormat format) const {
  if (format == PixelFormat::gray || count == 0) return;
  void* t = format == PixelFormat::rgba ? profile_->rgba.get() : profile_->rgb.get();
  if (!t) return;
  // In pieces, so the pixel count always fits the library's 32-bit count.
  constexpr std::size_t kPiece = 1u << 24;
  const std::size_t step = channels_of(format);
  for (std::size_t at = 0; at < count; at += kPiece) {
    const auto n = static_cast<cmsUInt32Number>(std::min(kPiece, count - at));
    cmsDoTransform(t, pixels + at * step, pixels + at * step, n);
  }
}

Result<std::string> StillColour::lut_filter(const fs::path& folder) const {
  if (profile_->cube.empty())
    return std::unexpected(zo_contracts::ToolError("media_error", "无法转换照片的色彩")
                               .with_details("Little CMS cannot convert the photo's colour profile to sRGB"));
  const fs::path file = folder / "to-srgb.cube";
  ZO_TRY(zo_basics::write_atomic(file, profile_->cube, zo_basics::Sync::none));
  // The profile goes with the conversion: an encoder would write it into a picture that no longer
  // holds its colour, and a viewer would convert it again.
  return fmt::format("sidedata=mode=delete:type=ICC_PROFILE,lut3d=file={}:interp=tetrahedral,", quoted_path(file));
}

Result<StillColourStage> StillColourStage::of(const fs::path& source) {
  StillColourStage stage;
  const auto colour = ZO_TRY(StillColour::of_file(source));
  if (!colour) return stage;
  stage.folder = std::make_unique<TempFolder>(ZO_TRY(TempFolder::make("zo-colour")));
  stage.filter = ZO_TRY(colour->lut_filter(stage.folder->path()));
  return stage;
}

}  // namespace zo_media::detail
