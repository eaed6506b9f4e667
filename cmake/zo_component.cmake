# Sources compiled together in batches of 8 (CMake's unity build): the headers they share are parsed,
# and their inline code generated, once a batch. SOLO sources are compiled on their own: their local
# names clash with another file's.
function(zo_batched target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # GCC takes a file of the batch for a header and warns of its types with file-local members.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(ARGN)
    set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# The layers, lowest first. A component may use its own layer and those below it, never one above.
set(ZO_LAYERS foundation tools agents workflows studio)

# zo_component(NAME zo_x LAYER <layer> [SOURCES ...] [SOLO ...] [EXCLUDE ...] DEPS ... PRIVATE_DEPS ...):
# one library per component, public headers in include/. Its sources are every .cpp under src/
# (EXCLUDE takes some out, SOURCES adds generated ones); a component without any fails to configure.
function(zo_component)
  cmake_parse_arguments(ARG "" "NAME;LAYER" "SOURCES;SOLO;EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_LAYER IN_LIST ZO_LAYERS)
    message(FATAL_ERROR "${ARG_NAME}: LAYER must be one of ${ZO_LAYERS}, not \"${ARG_LAYER}\"")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "${ARG_NAME}: no sources under ${CMAKE_CURRENT_SOURCE_DIR}/src")
  endif()
  add_library(${ARG_NAME} STATIC ${sources} ${ARG_SOURCES})
  zo_batched(${ARG_NAME} ${ARG_SOLO})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${ARG_NAME} PROPERTIES ZO_LAYER ${ARG_LAYER} ZO_DEPS "${ARG_DEPS};${ARG_PRIVATE_DEPS}"
                                               ZO_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(DIRECTORY PROPERTY ZO_LAYER ${ARG_LAYER})
  set_property(GLOBAL APPEND PROPERTY ZO_COMPONENTS ${ARG_NAME})
endfunction()

# zo_tests(NAME zo_x_tests [DIR tests] [SOLO ...] DEPS ...): one GoogleTest binary of every .cpp in DIR
# (tests/ unless told), each test its own CTest case, batched as above. It belongs to the layer of the
# component beside it.
function(zo_tests)
  if(NOT ZO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;DIR" "SOLO;DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR tests)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "${ARG_NAME}: no tests in ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}")
  endif()
  add_executable(${ARG_NAME} ${sources})
  zo_batched(${ARG_NAME} ${ARG_SOLO})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} fmt::fmt GTest::gtest GTest::gtest_main)
  # Tests are mostly tables and templates: -O1 with line tables only halves their compile time.
  target_compile_options(${ARG_NAME} PRIVATE -O1 -g1)
  # Shared test support (zo_test/…), for tests only.
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/testing)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZO_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  get_property(layer DIRECTORY PROPERTY ZO_LAYER)
  if(layer)
    set_target_properties(${ARG_NAME} PROPERTIES ZO_LAYER ${layer} ZO_DEPS "${ARG_DEPS}")
    set_property(GLOBAL APPEND PROPERTY ZO_TEST_BINARIES ${ARG_NAME})
  endif()
endfunction()

# The layer rule, once every component is declared: each dependency of a component or of its tests
# lies in the same layer or a lower one, and each component header a component includes
# (#include "zo_y/…") belongs to itself or to a dependency it declares.
function(zo_check_layers)
  get_property(components GLOBAL PROPERTY ZO_COMPONENTS)
  get_property(tests GLOBAL PROPERTY ZO_TEST_BINARIES)
  set(problems "")
  foreach(target IN LISTS components tests)
    get_target_property(layer ${target} ZO_LAYER)
    get_target_property(deps ${target} ZO_DEPS)
    list(FIND ZO_LAYERS ${layer} rank)
    foreach(dep IN LISTS deps)
      if(NOT TARGET ${dep})
        continue()
      endif()
      get_target_property(dep_layer ${dep} ZO_LAYER)
      if(NOT dep_layer)
        continue()
      endif()
      list(FIND ZO_LAYERS ${dep_layer} dep_rank)
      if(dep_rank GREATER rank)
        string(APPEND problems "\n  ${target} (${layer}) depends on ${dep} (${dep_layer})")
      endif()
    endforeach()
  endforeach()
  foreach(target IN LISTS components)
    get_target_property(deps ${target} ZO_DEPS)
    get_target_property(dir ${target} ZO_DIR)
    file(GLOB_RECURSE files ${dir}/src/*.cpp ${dir}/src/*.hpp ${dir}/include/*.hpp)
    set(used "")
    foreach(file IN LISTS files)
      file(STRINGS ${file} lines REGEX "^#include [\"<]zo_[a-z_]+/")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^#include [\"<](zo_[a-z_]+)/.*" "\\1" name "${line}")
        list(APPEND used ${name})
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES used)
    foreach(name IN LISTS used)
      if(NOT name STREQUAL target AND name IN_LIST components AND NOT name IN_LIST deps)
        string(APPEND problems "\n  ${target} includes ${name}/ headers without declaring ${name} in its DEPS")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "The layers (${ZO_LAYERS}, lowest first) are not kept:${problems}")
  endif()
endfunction()

# The system python, which has Debian's python3-onnx and numpy for the tiny test models (a python3
# earlier on PATH may not see them).
find_program(ZO_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZO_SYSTEM_PYTHON3)
  find_program(ZO_SYSTEM_PYTHON3 python3)
endif()
