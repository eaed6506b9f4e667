#pragma once
// What decides the outcome of a synchronisation apart from the stored rows: for every asset of the
// project, in order, the fields the synchronisation reads (id, name, kind, source path and its
// first visual reference), and the state on disk of its source file and of its visual result
// (device, inode, size, modification and change times, after the data-path check), with the media
// layout. Equal inputs over an unchanged assets table give the same coverage and write nothing, so
// a synchronisation whose inputs match the ones recorded after the last full pass can stop there.
//
// The process also remembers the inputs of each index's last full pass with a watch of the files
// they were read from: while the watch reads as unchanged and the fields are the same, they are
// the inputs again, without a look at the files.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zo_basics/file_watch.hpp"
#include "zo_contracts/project.hpp"
#include "zo_media/files.hpp"

namespace zo_search::index::sync_state {

// A file whose change time is this close to now may still change within the same clock tick
// without its times showing it; inputs that include one are not recorded.
inline constexpr std::chrono::nanoseconds settle_time = zo_basics::settle_time;

// The inputs as bytes, compared whole; none when a file involved changed within `settle_time`
// before `now` (the system clock), or later.
std::optional<std::string> inputs(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files,
                                  std::chrono::system_clock::time_point now);

// The inputs' fields without the state of any file: equal fields and unchanged files give equal
// inputs.
std::string fields(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files);

// The files whose state the inputs hold, as paths to watch.
std::vector<std::filesystem::path> files_read(const zo_contracts::Project& project,
                                              const zo_media::files::MediaFiles& files);

// The inputs remembered for the index `database` under these fields, while nothing they were read
// from changed; `remember` keeps inputs read after `mark` was made (a bounded number of indexes).
std::optional<std::string> recall(const std::filesystem::path& database, const std::string& fields);
void remember(const std::filesystem::path& database, std::string fields, zo_basics::FileWatch::Mark mark,
              std::string inputs);

}  // namespace zo_search::index::sync_state
