# The shake analysis against the same ffmpeg gray-frame pipe run bare, on a 30 s 1080p clip.
add_executable(shake_bench ${CMAKE_CURRENT_SOURCE_DIR}/shake_bench.cpp)
target_link_libraries(shake_bench PRIVATE zo_shake zo_media zo_basics)
