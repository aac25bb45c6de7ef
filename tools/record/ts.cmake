# The recorder's digital path: a digital channel's transport stream from the
# card's BDA tuner and transport-stream capture filters into a .ts file.
tvb_library(NAME record_ts
  SOURCES ts_recorder.cpp
  DEPS platform_ks sim_rf record_common
)

# An independent reading of a transport stream (packets, continuity,
# tables), for the tests.
tvb_library(NAME record_ts_check
  SOURCES testing/ts_check.cpp
)
tvb_test(NAME record_ts_check_test
  SOURCES testing/ts_check_test.cpp
  DEPS record_ts_check sim_sources
)

# The path on a card with the recording front-end stand-ins and the card's
# packet generator.
tvb_test(NAME record_ts_recorder_test
  SOURCES ts_recorder_test.cpp
  DEPS
    record_ts record_ts_check
    tvbridge driver_decoder_fake driver_decoder_glue_fake driver_frontend_fake sim_boards
    platform_kernel_testing platform_ks_testing
  LABELS integration
)

# Recordings of the default air's multiplexes on live cards (the driver's
# real front ends on the chip models), read by ffprobe and ffmpeg.
tvb_test(NAME record_ts_live_test
  SOURCES ts_live_test.cpp
  DEPS record_ts record_ts_check record_test_support driver_live_card
  LABELS integration card
)

# The command line of a digital recording and its run on a card host; the
# recorder's main hands a digital command line to it.
tvb_library(NAME record_ts_main
  SOURCES ts_main.cpp
  DEPS record_ts cardhost record_common
)
target_link_libraries(record PRIVATE record_ts_main)
tvb_test(NAME record_ts_main_test
  SOURCES ts_main_test.cpp
  DEPS record_ts_main record_ts_check record_test_support
  LABELS integration card
)
add_dependencies(record_ts_main_test record)
target_compile_definitions(record_ts_main_test PRIVATE RECORD_PATH="$<TARGET_FILE:record>")
