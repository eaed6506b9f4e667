# The cloud client's trust anchors: Mozilla's root list (Debian's ca-certificates), embedded so that
# the system's trust settings play no part.
#
# zo_cloud_roots(<out>): writes cloud_roots.cpp (the roots declared in the cloud client's
# "cloud/roots.hpp") into the current binary folder and sets <out> to its path. The configuration
# runs again when the list changes.
function(zo_cloud_roots out)
  file(GLOB roots CONFIGURE_DEPENDS /usr/share/ca-certificates/mozilla/*.crt)
  list(LENGTH roots ZO_MOZILLA_ROOT_COUNT)
  if(ZO_MOZILLA_ROOT_COUNT EQUAL 0)
    message(FATAL_ERROR "no root certificates in /usr/share/ca-certificates/mozilla (install ca-certificates)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${roots})
  set(ZO_MOZILLA_PEM "")
  foreach(cert IN LISTS roots)
    file(READ ${cert} text)
    string(APPEND ZO_MOZILLA_PEM "${text}\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/generated/cloud_roots.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT [=[
// Generated from /usr/share/ca-certificates/mozilla at configure time.
#include "cloud/roots.hpp"
namespace zo_workflows::cloud::client::roots {
const char pem[] = R"zo_pem(@ZO_MOZILLA_PEM@)zo_pem";
const std::size_t pem_size = sizeof(pem) - 1;
const std::size_t count = @ZO_MOZILLA_ROOT_COUNT@;
}
]=] @ONLY)
  set(${out} ${file} PARENT_SCOPE)
endfunction()
