# The cost of flushing what the server answers: a save, an import's folders and thumbnail, an export's files.
add_executable(durability_bench ${CMAKE_CURRENT_SOURCE_DIR}/durability_bench.cpp)
target_link_libraries(durability_bench PRIVATE zo_basics)
