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

# zo_component(NAME zo_x SOURCES ... [SOLO ...] DEPS ...): one library per component, public headers
# in include/.
function(zo_component)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;SOLO;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES} ${ARG_SOLO})
  zo_batched(${ARG_NAME} ${ARG_SOLO})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zo_tests(NAME zo_x_tests SOURCES ... [SOLO ...] DEPS ...): one GoogleTest binary, each test its own
# CTest case, batched as above.
function(zo_tests)
  if(NOT ZO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;SOLO;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES} ${ARG_SOLO})
  zo_batched(${ARG_NAME} ${ARG_SOLO})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} fmt::fmt GTest::gtest GTest::gtest_main)
  # Tests are mostly tables and templates: -O1 with line tables only halves their compile time.
  target_compile_options(${ARG_NAME} PRIVATE -O1 -g1)
  # Shared test support (zo_test/…), for tests only.
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/testing)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZO_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# The system python, which has Debian's python3-onnx and numpy for the tiny test models (a python3
# earlier on PATH may not see them).
find_program(ZO_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZO_SYSTEM_PYTHON3)
  find_program(ZO_SYSTEM_PYTHON3 python3)
endif()
