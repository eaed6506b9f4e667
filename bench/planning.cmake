# The planning run's own overhead on a project of 200 understood lavfi-made videos, with a fake
# provider worker and an agent that answers at once: materials, catalog, saving and the timeline.
add_executable(planning_bench ${CMAKE_CURRENT_SOURCE_DIR}/planning_bench.cpp)
target_link_libraries(planning_bench PRIVATE zo_workflows zo_search zo_editor zo_media zo_observability zo_basics fmt::fmt)
target_include_directories(planning_bench PRIVATE ${CMAKE_SOURCE_DIR}/testing)
