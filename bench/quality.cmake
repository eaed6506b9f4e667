# The quality and scene-cut analyses against the same ffmpeg filter graph run bare, and the cut
# analysis against scdet alone, on a 30 s 1080p clip made at bench time.
add_executable(quality_bench ${CMAKE_CURRENT_SOURCE_DIR}/quality_bench.cpp)
target_link_libraries(quality_bench PRIVATE zo_quality zo_temporal zo_media zo_basics)
