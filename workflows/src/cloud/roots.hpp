#pragma once
// The public root certificates the cloud client trusts: Mozilla's list as Debian's ca-certificates
// ships it, embedded at build time (PEM, concatenated).

#include <cstddef>
#include <string_view>

namespace zo_workflows::cloud::client::roots {

extern const char pem[];
extern const std::size_t pem_size;  // without the terminating NUL
extern const std::size_t count;     // certificates in `pem`

}  // namespace zo_workflows::cloud::client::roots
