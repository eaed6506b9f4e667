# The project store: save_timeline of a 2,000-clip timeline, the list over 1,000 projects.
add_executable(editor_bench ${CMAKE_CURRENT_SOURCE_DIR}/editor_bench.cpp)
target_link_libraries(editor_bench PRIVATE zo_editor zo_basics benchmark::benchmark)
