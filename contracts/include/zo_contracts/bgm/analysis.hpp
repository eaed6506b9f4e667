#pragma once
// The analysis of a song as the audio-cue tool writes it ("beats.json"), its parts, the kind of cue
// a plan is cut on, and the tone of the music that a script states.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace zo_contracts::bgm {

// One point in time with a strength (greater is stronger). In an analysis the time counts from the
// start of the song, in the brief's music from the start of the chosen part.
struct CuePoint {
  std::int64_t t_us = 0;
  double strength = 0.0;

  friend bool operator==(const CuePoint&, const CuePoint&) = default;
};
ZO_RECORD(CuePoint, ZO_F(t_us), ZO_F(strength))

// A stretch of the song with one energy level ("low", "high" or another word, read as medium).
struct EnergySection {
  std::int64_t start_us = 0;
  std::int64_t end_us = 0;
  std::string level;
  double rms_db = 0.0;

  friend bool operator==(const EnergySection&, const EnergySection&) = default;
};
ZO_RECORD(EnergySection, ZO_F(start_us), ZO_F(end_us), ZO_F(level), ZO_F(rms_db))

// The brightness class of the whole song ("bright", "dark", another word, or empty).
struct Brightness {
  std::string level;
  double centroid_hz = 0.0;

  friend bool operator==(const Brightness&, const Brightness&) = default;
};
ZO_RECORD(Brightness, ZO_F(level), ZO_F(centroid_hz))

// A regular beat grid fitted to the song; passed on, not interpreted.
struct TempoGrid {
  double bpm = 0.0;
  std::int64_t period_us = 0;
  std::int64_t offset_us = 0;
  double residual_ms = 0.0;
  double inlier_share = 0.0;

  friend bool operator==(const TempoGrid&, const TempoGrid&) = default;
};
ZO_RECORD(TempoGrid, ZO_F(bpm), ZO_F(period_us), ZO_F(offset_us), ZO_F(residual_ms), ZO_F(inlier_share))

// Only `version` and `duration_us` are required. The lists are kept in the order given (the tool
// writes the points in ascending time); nothing is sorted or tested.
struct BeatAnalysis {
  std::uint32_t version = 0;
  std::int64_t start_us = 0;
  std::int64_t duration_us = 0;
  std::optional<double> bpm;
  double bpm_confidence = 0.0;
  std::vector<CuePoint> beats;
  std::vector<CuePoint> accents;
  std::vector<EnergySection> energy;
  Brightness brightness;
  std::optional<TempoGrid> grid;
  std::vector<std::string> notes;

  friend bool operator==(const BeatAnalysis&, const BeatAnalysis&) = default;
};
ZO_RECORD(BeatAnalysis, ZO_F(version), ZO_F(start_us).def(), ZO_F(duration_us), ZO_F(bpm).def(),
          ZO_F(bpm_confidence).def(), ZO_F(beats).def(), ZO_F(accents).def(), ZO_F(energy).def(),
          ZO_F(brightness).def(), ZO_F(grid).def(), ZO_F(notes).def())

// Which point list of the analysis a plan is cut on.
enum class CueKind { beats, accents };
ZO_ENUM(CueKind, "beats", "accents")

// The points of the list `kind` names that lie strictly inside (start_us, end_us), in list order,
// each with its time counted from start_us.
std::vector<CuePoint> cues_in(const BeatAnalysis& analysis, CueKind kind, std::int64_t start_us,
                              std::int64_t end_us);

// The sections that overlap [start_us, end_us), cut to it, their times counted from start_us.
std::vector<EnergySection> energy_in(const std::vector<EnergySection>& energy, std::int64_t start_us,
                                     std::int64_t end_us);

// The tone of the background music that a script follows. `source` is free text here ("user_topic",
// "model_search", "local" are what the script rules accept). Unknown keys are refused.
struct AudioTone {
  std::string description;
  std::string source;
  std::vector<std::string> references;
  std::string lyrics_imagery;

  friend bool operator==(const AudioTone&, const AudioTone&) = default;
};
ZO_RECORD_STRICT(AudioTone, ZO_F(description), ZO_F(source), ZO_F(references).def(), ZO_F(lyrics_imagery).def())

}  // namespace zo_contracts::bgm
