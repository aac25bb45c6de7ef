# Bitstream writer, VLC tables, picture coding, motion estimation and rate
# control of the video engine (see CMakeLists.txt beside this file).
list(APPEND VIDEO_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bit_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vlc_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block_coding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generic_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rate_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpeg_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/motion_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/motion_vectors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smm_motion_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_coder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequential_encoder.cpp
)
list(APPEND VIDEO_ENGINE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/bit_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vlc_tables_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block_coding_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/generic_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rate_control_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/motion_estimator_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpeg_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_coder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequential_encoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_digest_test.cpp
)

# Streams checked by Debian's ffmpeg/ffprobe (an independent decoder). Built
# after the engine library exists (the including CMakeLists.txt creates it).
cmake_language(DEFER CALL tvb_test NAME video_coding_integration_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/coding_integration_test.cpp
  DEPS video_engine LABELS integration)
cmake_language(DEFER CALL tvb_test NAME video_coding_coverage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/coding_coverage_test.cpp
  DEPS video_engine LABELS integration)

# The declared rate and decoder buffer on natural pictures (photographs of
# Debian's mate-backgrounds, rendered by ffmpeg): a short clip in the
# integration run, the long one among the slow tests.
cmake_language(DEFER CALL tvb_test NAME video_rate_integration_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rate_integration_test.cpp
  DEPS video_engine_test_support LABELS integration)
cmake_language(DEFER CALL tvb_test NAME video_rate_slow_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rate_integration_test.cpp
  DEPS video_engine_test_support LABELS slow TIMEOUT 900)
cmake_language(DEFER CALL target_compile_definitions video_rate_slow_test PRIVATE VIDEO_RATE_LONG_CLIP)
