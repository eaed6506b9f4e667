#pragma once
// What decides the outcome of a synchronisation apart from the stored rows: for every asset of the
// project, in order, the fields the synchronisation reads (id, name, kind, source path and its
// first visual reference), and the state on disk of its source file and of its visual result
// (device, inode, size, modification and change times, after the data-path check), with the media
// layout. Equal inputs over an unchanged assets table give the same coverage and write nothing, so
// a synchronisation whose inputs match the ones recorded after the last full pass can stop there.

#include <chrono>
#include <optional>
#include <string>

#include "zo_contracts/project.hpp"
#include "zo_media/files.hpp"

namespace zo_search::index::sync_state {

// A file whose change time is this close to now may still change within the same clock tick
// without its times showing it; inputs that include one are not recorded.
inline constexpr std::chrono::nanoseconds settle_time = std::chrono::seconds(1);

// The inputs as bytes, compared whole; none when a file involved changed within `settle_time`
// before `now` (the system clock), or later.
std::optional<std::string> inputs(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files,
                                  std::chrono::system_clock::time_point now);

}  // namespace zo_search::index::sync_state
