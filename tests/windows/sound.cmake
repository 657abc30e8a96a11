# The sound tests of the Windows build, built for Linux beside the other wine tests
# (ENDCUE_WINDOWS_BIN names the folder of endcue.exe and playout.dll), in one program:
# - Sink/*: endcue.exe under wine playing into a private PulseAudio server's null sink, recorded
#   with the sound kit (judge/soundkit) in the test kit's sound session. Labelled "sound" like the Linux sound tests,
#   so that the test command runs them with those, apart from the rest.
# - Wine/RefusedSoundFile.*: endcue.exe with an endcue.wav that cannot be played.
add_executable(wine_sound_test
  ${CMAKE_CURRENT_LIST_DIR}/sound_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sound_file_test.cpp)
target_link_libraries(wine_sound_test PRIVATE endcue_sound_session endcue_winekit
  GTest::gtest_main)
gtest_discover_tests(wine_sound_test TEST_FILTER "Sink/*" TEST_PREFIX "wine."
  PROPERTIES TIMEOUT 180 LABELS sound)  # one label: gtest_discover_tests flattens a list
gtest_discover_tests(wine_sound_test TEST_FILTER "Wine/*" TEST_PREFIX "wine."
  PROPERTIES TIMEOUT 120 LABELS windows)
