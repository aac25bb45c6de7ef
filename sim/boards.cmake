# Board images (the EEPROM description of every board type) and simulated
# boards built from them: the card with the chips an image names.
tvb_library(NAME sim_boards
  SOURCES
    boards/board_image.cpp
    boards/board_images.cpp
    boards/simulated_board.cpp
  DEPS sim_card_kernel sim_chips sim_bridge platform_kernel
)

tvb_test(NAME sim_boards_test
  SOURCES boards/board_image_test.cpp
  DEPS sim_boards platform_kernel_testing
)

# Boards with the live chip models, the RF scene and the card's content:
# what a driver started on the card tunes and captures.
tvb_library(NAME sim_live_boards
  SOURCES boards/live_board.cpp
  DEPS sim_boards sim_sources sim_rf sim_chips sim_card_kernel platform_kernel
)

tvb_test(NAME sim_live_boards_test
  SOURCES boards/live_board_test.cpp
  DEPS sim_live_boards platform_kernel_testing
)
