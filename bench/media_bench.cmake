# The media backend against bare ffprobe/ffmpeg: import-style work and frame sampling.
add_executable(media_bench ${CMAKE_CURRENT_SOURCE_DIR}/media_bench.cpp)
target_link_libraries(media_bench PRIVATE zo_media zo_basics Threads::Threads)
