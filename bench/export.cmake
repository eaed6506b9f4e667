# The video export against bare ffmpeg work and, for photo clips, against one long clip, pinned to 2, 4 and 8 cores.
add_executable(export_bench ${CMAKE_CURRENT_SOURCE_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE zo_editor zo_media zo_observability zo_basics fmt::fmt Threads::Threads)
