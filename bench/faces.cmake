# The face pipeline on the tiny test models: detection, alignment and embedding of 100 frames.
add_executable(faces_bench ${CMAKE_CURRENT_SOURCE_DIR}/faces_bench.cpp)
target_link_libraries(faces_bench PRIVATE zo_person zo_media zo_basics)
# The split into decode, inference and post-processing uses the engine's own steps.
target_include_directories(faces_bench PRIVATE ${CMAKE_SOURCE_DIR}/tools/person/src)
target_compile_definitions(faces_bench PRIVATE ZO_PYTHON3="${ZO_SYSTEM_PYTHON3}"
  ZO_TINY_MODELS="${CMAKE_SOURCE_DIR}/testing/models/make_tiny_face_models.py")
