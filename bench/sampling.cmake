# Frame sampling at one time near the start and near the end of a 5-minute clip against one seek
# of ffmpeg to that time.
add_executable(sampling_bench ${CMAKE_CURRENT_SOURCE_DIR}/sampling_bench.cpp)
target_link_libraries(sampling_bench PRIVATE zo_media zo_basics fmt::fmt)
