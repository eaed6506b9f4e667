#pragma once
// The trip overview: a project's understood footage by shooting day and session, with what the
// windows of each session show. Built by the search component, answered by the studio and the cloud
// service as the same JSON. Every key is always written (absent optionals as null); the maps of
// seconds are written in their vocabulary's order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_contracts/visual/camera_vocabulary.hpp"
#include "zo_contracts/visual/light_vocabulary.hpp"
#include "zo_contracts/visual/scene_vocabulary.hpp"

namespace zo_contracts::overview {

// Seconds of footage per value of a vocabulary.
template <class V>
using Seconds = std::map<V, double>;

// The window a text, event or highlight was found in.
struct WindowRef {
  std::string asset_id;
  std::string asset_name;
  std::string window_id;
  analysis::TimeRange range;

  friend bool operator==(const WindowRef&, const WindowRef&) = default;
};
ZO_RECORD(WindowRef, ZO_F(asset_id), ZO_F(asset_name), ZO_F(window_id), ZO_F(range))

struct OverviewAsset {
  std::string asset_id;
  std::string name;
  MediaKind kind = MediaKind::video;
  std::int64_t duration_us = 0;
  std::optional<std::string> at;  // "HH:MM" of the capture; none when undated

  friend bool operator==(const OverviewAsset&, const OverviewAsset&) = default;
};
ZO_RECORD(OverviewAsset, ZO_F(asset_id), ZO_F(name), ZO_F(kind), ZO_F(duration_us), ZO_F(at))

// A visible text as first spelled, and how often it was seen, letter case ignored.
struct OverviewText {
  std::string text;
  visual::TextKind kind = visual::TextKind::other;
  std::uint32_t count = 0;
  WindowRef at;

  friend bool operator==(const OverviewText&, const OverviewText&) = default;
};
ZO_RECORD(OverviewText, ZO_F(text), ZO_F(kind), ZO_F(count), ZO_F(at))

struct OverviewEvent {
  std::string text;
  WindowRef at;  // the first window naming it

  friend bool operator==(const OverviewEvent&, const OverviewEvent&) = default;
};
ZO_RECORD(OverviewEvent, ZO_F(text), ZO_F(at))

struct OverviewHighlight {
  std::uint8_t score = 0;
  std::string reason;
  std::string title;
  WindowRef at;
  std::optional<std::int64_t> moment_at_us;  // the first best moment with a known time

  friend bool operator==(const OverviewHighlight&, const OverviewHighlight&) = default;
};
ZO_RECORD(OverviewHighlight, ZO_F(score), ZO_F(reason), ZO_F(title), ZO_F(at), ZO_F(moment_at_us))

struct OverviewSession {
  std::string id;                    // "2024-05-01#2"; "unknown#1" for the undated assets
  std::optional<std::string> start;  // "HH:MM" of the earliest capture
  std::optional<std::string> end;    // "HH:MM" of the latest capture end
  std::vector<OverviewAsset> assets;
  std::int64_t duration_us = 0;
  std::uint64_t windows = 0;
  std::uint64_t structured_windows = 0;
  Seconds<visual::Weather> weather;
  Seconds<visual::TimeOfDay> time_of_day;
  Seconds<visual::Setting> setting;
  Seconds<visual::PeoplePresence> people;
  Seconds<visual::CameraMove> camera;
  Seconds<visual::ShotSize> shot_size;
  std::vector<OverviewText> visible_text;
  std::vector<OverviewEvent> events;
  std::vector<OverviewHighlight> highlights;

  friend bool operator==(const OverviewSession&, const OverviewSession&) = default;
};
ZO_RECORD(OverviewSession, ZO_F(id), ZO_F(start), ZO_F(end), ZO_F(assets), ZO_F(duration_us), ZO_F(windows),
          ZO_F(structured_windows), ZO_F(weather), ZO_F(time_of_day), ZO_F(setting), ZO_F(people),
          ZO_F(camera).def(), ZO_F(shot_size).def(), ZO_F(visible_text), ZO_F(events), ZO_F(highlights))

struct OverviewDay {
  std::string date;  // "2024-05-01", or "unknown" for the undated assets
  std::vector<OverviewSession> sessions;

  friend bool operator==(const OverviewDay&, const OverviewDay&) = default;
};
ZO_RECORD(OverviewDay, ZO_F(date), ZO_F(sessions))

struct TripOverview {
  std::vector<OverviewDay> days;  // in time order, the undated day last
  std::uint64_t assets = 0;       // understood assets
  std::uint64_t windows = 0;
  std::uint64_t structured_windows = 0;
  std::uint64_t dated_assets = 0;
  std::uint64_t not_understood = 0;  // assets the catalog left out
  std::vector<std::string> notes;

  friend bool operator==(const TripOverview&, const TripOverview&) = default;
};
ZO_RECORD(TripOverview, ZO_F(days), ZO_F(assets), ZO_F(windows), ZO_F(structured_windows), ZO_F(dated_assets),
          ZO_F(not_understood), ZO_F(notes))

}  // namespace zo_contracts::overview
