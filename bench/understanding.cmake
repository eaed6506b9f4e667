# The local analysis run (one shared decode per clip for scene cuts, quality and shake) against the
# sum of the separate passes it replaces, on ten 10 s lavfi clips made at bench time.
add_executable(understanding_bench ${CMAKE_CURRENT_SOURCE_DIR}/understanding_bench.cpp)
target_link_libraries(understanding_bench PRIVATE zo_understanding_agent zo_temporal zo_quality zo_shake zo_media
                      zo_editor zo_observability zo_basics)
