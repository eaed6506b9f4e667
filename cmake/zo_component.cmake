# zo_component(NAME zo_x SOURCES ... DEPS ...): one library per component, public headers in include/.
function(zo_component)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zo_tests(NAME zo_x_tests SOURCES ... [SOLO ...] DEPS ...): one GoogleTest binary, each test its own
# CTest case. SOLO lists the sources compiled on their own, outside the batches (local names that
# clash with another file's).
function(zo_tests)
  if(NOT ZO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;SOLO;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES} ${ARG_SOLO})
  if(ARG_SOLO)
    set_source_files_properties(${ARG_SOLO} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} fmt::fmt GTest::gtest GTest::gtest_main)
  # Tests are mostly tables and templates: -O1 with line tables only halves their compile time.
  target_compile_options(${ARG_NAME} PRIVATE -O1 -g1)
  # Test files compiled together in batches: the headers they share are parsed and their inline code
  # generated once a batch.
  set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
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
