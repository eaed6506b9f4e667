# The import of one MP4, a folder of clips and a folder of photos against a bare ffprobe and
# thumbnail per file, and the CPU of a wait on a long child at rest.
add_executable(import_bench ${CMAKE_CURRENT_SOURCE_DIR}/import_bench.cpp)
target_link_libraries(import_bench PRIVATE zo_workflows zo_editor zo_media zo_observability zo_basics fmt::fmt
                      Threads::Threads)
