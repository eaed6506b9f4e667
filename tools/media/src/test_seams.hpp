#pragma once
// What tests reach in the media backend that no product code calls. Declared for the tests alone,
// which include this file by its path; each is defined beside the state it reaches.

#include <cstddef>

namespace zo_media {

// How many folder listings the import scan has made in this process: a test sees with it that a
// folder is listed once, however many Live Photos it holds.
std::size_t folder_listings();

}  // namespace zo_media
