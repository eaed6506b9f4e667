# Frame sampling of a 5-minute clip near its start, near its end, at nine times spread over it and
# on an interval near its end, each against ffmpeg's seeks to those times; and evenly spaced times
# over a 10-minute MP4 and MPEG-TS against one bare pass over the span and a bare seek per time.
add_executable(sampling_bench ${CMAKE_CURRENT_SOURCE_DIR}/sampling_bench.cpp)
target_link_libraries(sampling_bench PRIVATE zo_media zo_basics fmt::fmt)
