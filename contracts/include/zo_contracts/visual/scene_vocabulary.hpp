#pragma once
// The vocabularies of the scene and its subject: weather, time of day, setting, people in the
// picture, main subject and the role of the shot. Each single-valued field of the scene facts
// ends with `unknown` (not determined), which is also what an absent key reads as.

#include "zo_contracts/visual/vocabulary.hpp"

namespace zo_contracts::visual {

enum class Weather { clear, partly_cloudy, overcast, fog, rain, snow, unknown };
ZO_ENUM(Weather, "clear", "partly_cloudy", "overcast", "fog", "rain", "snow", "unknown")

enum class TimeOfDay { dawn, morning, midday, afternoon, dusk, night, unknown };
ZO_ENUM(TimeOfDay, "dawn", "morning", "midday", "afternoon", "dusk", "night", "unknown")

// `vehicle`: inside a car, cable car, train or bus.
enum class Setting { outdoor, indoor, vehicle, mixed, unknown };
ZO_ENUM(Setting, "outdoor", "indoor", "vehicle", "mixed", "unknown")

// `none` states that nobody is in the picture; `unknown` that it was not determined.
enum class PeoplePresence { none, one, few, crowd, unknown };
ZO_ENUM(PeoplePresence, "none", "one", "few", "crowd", "unknown")

enum class Subject { person, crowd, landscape, architecture, food, animal, vehicle, object, text_sign, detail, unknown };
ZO_ENUM(Subject, "person", "crowd", "landscape", "architecture", "food", "animal", "vehicle", "object", "text_sign",
        "detail", "unknown")

// `insert`: a cutaway, b-roll or detail insert; `transition`: a bridging shot.
enum class ShotFunction { establishing, main, insert, transition, closing, unknown };
ZO_ENUM(ShotFunction, "establishing", "main", "insert", "transition", "closing", "unknown")

}  // namespace zo_contracts::visual
