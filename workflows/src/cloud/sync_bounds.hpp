#pragma once
// The bounds of what the project file sync takes from the service, and the errors past the bounds
// of what it sends and takes. What it sends and how long its callers wait: SendBounds and
// WaitBounds (zo_workflows/cloud/client.hpp).

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "zo_contracts/tool_error.hpp"

namespace zo_workflows::cloud::client::file_sync {

// A sync reply writes at most this many files and bytes: more than a real project changes at once
// (every analysis result and plan file of a few thousand assets), far less than fills a disk.
inline constexpr std::size_t kMaxWrittenFiles = 10000;
inline constexpr std::size_t kMaxWrittenBytes = std::size_t{256} << 20;
// The files a project's artifact folders hold from the sync, all replies together, whatever the
// folder (plan files, songs' beats and meta, analysis results, the capture and place-name caches):
// every plan file of about a thousand plans. Past it, no new file is taken there (an offered one
// may still change).
inline constexpr std::size_t kMaxArtifactFiles = 20000;
// The bytes of the same files: the records and transcripts of a few hundred plans, and what a scan
// reads of the artifact folders. Past it, no write that grows them is taken.
inline constexpr std::size_t kMaxArtifactBytes = std::size_t{256} << 20;
// A project record the sync takes: over twice what the studio grows itself (10,000 analysed assets
// with their plans make about 28 MB). A larger one stays the service's copy and is named, before
// anything parses it.
inline constexpr std::size_t kMaxProjectRecordBytes = std::size_t{64} << 20;

// The error of a round or a sync (`what`) that would send `bytes`, past `bound`.
zo_contracts::ToolError too_much_to_send(std::string_view what, std::size_t bytes, std::size_t bound);

// A reply that would write more than a real project changes at once is refused before anything is
// written.
zo_contracts::Result<void> check_write_bounds(const std::map<std::string, std::string>& writes);

}  // namespace zo_workflows::cloud::client::file_sync
