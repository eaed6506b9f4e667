#pragma once
// Places: the capture locations of a project's assets grouped into numbered places, named through a
// reverse-geocoding service, with the answers kept in a cache file so a place is asked about once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/tool_error.hpp"
#include "zo_media/capture.hpp"

namespace zo_media::places {

struct Place {
  std::string id;  // "p1", "p2", … in place order
  std::optional<std::string> name;
  std::optional<std::string> area;
  double lat = 0;
  double lon = 0;
  std::uint64_t count = 0;
};

struct PlaceMap {
  std::vector<Place> places;
  std::map<std::string, std::string> by_asset;  // asset id → place id

  const Place* of_asset(std::string_view asset_id) const;
};

// One answer of the service: a landmark name and a locality.
struct Found {
  std::optional<std::string> name;
  std::optional<std::string> area;
  friend bool operator==(const Found&, const Found&) = default;
};
ZO_RECORD(Found, ZO_F(name), ZO_F(area))

// The cache "places/names.json": location key ("%.3f,%.3f" of latitude, longitude) → answer, where
// null records that the service had none.
struct PlaceNames {
  std::map<std::string, std::optional<Found>> answers;

  // Never fails: a missing, unreadable or damaged file gives an empty cache.
  static PlaceNames load(const std::filesystem::path& path);
  // Written atomically (temporary sibling, then rename), so a broken write never damages the cache.
  zo_contracts::Result<void> save(const std::filesystem::path& path) const;
};
ZO_RECORD(PlaceNames, ZO_F(answers).def())

struct NamingStats {
  std::uint64_t places = 0, lookups = 0, cached = 0, failed = 0, named = 0, nearby = 0;
  friend bool operator==(const NamingStats&, const NamingStats&) = default;
};

class Geocoder {
 public:
  virtual ~Geocoder() = default;
  virtual zo_contracts::Result<std::optional<Found>> lookup(double lat, double lon) = 0;
};

// Nominatim's reverse endpoint through the curl program.
class NominatimCurl final : public Geocoder {
 public:
  static constexpr std::string_view kDefaultBase = "https://nominatim.openstreetmap.org";
  // The base address must be https, or http to a loopback host (the coordinates of the user's
  // footage never travel in the clear); otherwise geocode_failed.
  static zo_contracts::Result<NominatimCurl> make(std::string base);
  // The base from ZORVANE_GEOCODE_URL, or the default service.
  static zo_contracts::Result<NominatimCurl> from_env();

  const std::string& base() const { return base_; }
  zo_contracts::Result<std::optional<Found>> lookup(double lat, double lon) override;

 private:
  explicit NominatimCurl(std::string base) : base_(std::move(base)) {}
  std::string base_;
};

// Metres between two points given in degrees (equirectangular, as the clustering uses).
double distance_m(double lat1, double lon1, double lat2, double lon2);
// "35.012,135.768": each coordinate in fixed point with three decimals.
std::string location_key(double lat, double lon);
// A coordinate in its shortest decimal form without an exponent ("35.5", "-0.0000001").
std::string coordinate_text(double v);

PlaceMap cluster_places(const std::map<std::string, CaptureEntry>& captures, double radius_m);
NamingStats name_places(std::vector<Place>& places, Geocoder& geocoder, PlaceNames& cache, std::size_t limit,
                        std::chrono::nanoseconds pause);
// Clusters within 400 m, names the first 150 places with 1.1 s between requests, saves the cache
// (a failed save is ignored; an empty cache path is neither read nor written).
struct BuiltPlaces {
  PlaceMap map;
  NamingStats stats;
};
BuiltPlaces build_places(const std::map<std::string, CaptureEntry>& captures, Geocoder& geocoder,
                         const std::filesystem::path& cache_path);

zo_contracts::Result<std::optional<Found>> parse_nominatim(std::string_view reply);

}  // namespace zo_media::places
