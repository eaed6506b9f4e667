# Scene cuts of a 1080p long-GOP clip against a bare scdet pass, and a local run over eight clips
# against eight bare decodes in parallel.
add_executable(cuts_bench ${CMAKE_CURRENT_SOURCE_DIR}/cuts_bench.cpp)
target_link_libraries(cuts_bench PRIVATE zo_understanding_agent zo_temporal zo_media zo_editor zo_observability
                      zo_basics Threads::Threads)
