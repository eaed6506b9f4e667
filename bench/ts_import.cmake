# The import of MPEG-TS and M2TS files against an MP4 of the same picture.
add_executable(ts_import_bench ${CMAKE_CURRENT_SOURCE_DIR}/ts_import_bench.cpp)
target_link_libraries(ts_import_bench PRIVATE zo_media zo_basics Threads::Threads)
