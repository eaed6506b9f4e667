# The search service at 100,000 windows with vectors of the real embedder's dimension (384), on
# stand-in models whose own run time is negligible: a synchronisation with nothing to do and the
# searches, through the entry the studio's route uses, against one pass over the stored vectors.
add_executable(search_bench ${CMAKE_CURRENT_SOURCE_DIR}/search_bench.cpp)
target_link_libraries(search_bench PRIVATE zo_search zo_basics zo_media)
target_compile_definitions(search_bench PRIVATE ZO_PYTHON3="${ZO_SYSTEM_PYTHON3}"
  ZO_SEARCH_MODELS_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/make_bench_search_models.py")
