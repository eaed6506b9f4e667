# The video export (clips composed by the frame renderer) against the equivalent bare ffmpeg graph.
add_executable(export_bench ${CMAKE_CURRENT_SOURCE_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE zo_editor zo_media zo_observability zo_basics fmt::fmt Threads::Threads)
