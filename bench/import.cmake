# The import of one MP4, a folder of clips and folders of photos (plain and with a P3 profile)
# against a bare ffprobe and thumbnail per file, and the CPU of a wait on a long child at rest.
# Little CMS writes the P3 profile of the profiled photos.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_LCMS2 REQUIRED IMPORTED_TARGET lcms2)
add_executable(import_bench ${CMAKE_CURRENT_SOURCE_DIR}/import_bench.cpp)
target_link_libraries(import_bench PRIVATE zo_workflows zo_editor zo_media zo_observability zo_basics fmt::fmt
                      Threads::Threads PkgConfig::BENCH_LCMS2)
