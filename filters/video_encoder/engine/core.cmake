# Engine core: parameters, frames and pools, quantisers, standard tables.
list(APPEND VIDEO_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/encoder_parameters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_allocator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quantizer.cpp
)
list(APPEND VIDEO_ENGINE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/encoder_parameters_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpeg_tables_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_sync_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_allocator_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quantizer_test.cpp
)

# Processor forms of the quantiser, each in its own translation unit built
# for exactly the instructions it uses. The MMX form is built without SSE2:
# with it an x86-64 compiler carries 64-bit vectors in XMM registers, and the
# form would neither be MMX code nor run on its processor class.
if(TVB_ARCH_X86)
  list(APPEND VIDEO_ENGINE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/quantizer_mmx.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quantizer_sse2.cpp
  )
  # Except by Clang for x86-64, which cannot build 64-bit vector code without
  # SSE2 there (see kernels/CMakeLists.txt): it keeps SSE2, which every
  # x86-64 processor has.
  set(_ve_no_sse2 -mno-sse2)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND TVB_ARCH_X86_64)
    set(_ve_no_sse2)
  endif()
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/quantizer_mmx.cpp PROPERTIES COMPILE_OPTIONS "-mmmx;-msse;${_ve_no_sse2}")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/quantizer_sse2.cpp PROPERTIES COMPILE_OPTIONS "-msse2")
endif()
