# Round trips through the model-provider process (1 and 32 in flight) against a bare node echo.
add_executable(provider_bench ${CMAKE_CURRENT_SOURCE_DIR}/provider_bench.cpp)
target_link_libraries(provider_bench PRIVATE zo_provider zo_basics benchmark::benchmark)
