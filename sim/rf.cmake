# The RF scene: the stations on the air and, per front end, the signal path
# from the antenna through the tuner's local oscillator to the demodulators;
# and the default scene host programs use.
# The chip models (sim_chips) read it, so they link it.
tvb_library(NAME sim_rf SOURCES rf/rf_scene.cpp rf/default_scene.cpp)
target_link_libraries(sim_chips PUBLIC sim_rf)
tvb_test(NAME sim_rf_test SOURCES rf/rf_scene_test.cpp rf/default_scene_test.cpp DEPS sim_rf)
