# The search index on the tiny test embedder: sync throughput and search latency (p50/p99) over
# 10,000 and 100,000 windows, without the reranker, so the vector scan and the fusion dominate.
add_executable(search_bench ${CMAKE_CURRENT_SOURCE_DIR}/search_bench.cpp)
target_link_libraries(search_bench PRIVATE zo_search zo_basics zo_media)
target_compile_definitions(search_bench PRIVATE ZO_PYTHON3="${ZO_SYSTEM_PYTHON3}"
  ZO_SEARCH_MODELS_SCRIPT="${CMAKE_SOURCE_DIR}/tools/search/tests/make_search_models.py")
