# The sound tests of the Windows build: endcue.exe under wine playing into a private PulseAudio
# server's null sink, recorded from its monitor. Built for Linux beside the other wine tests
# (ENDCUE_WINDOWS_BIN names the folder of endcue.exe and playout.dll); it needs the sound tests'
# kit (tests/sound) and is labelled "sound" like them, so that the test command gives it the same
# up to three runs, since a stall of the whole machine can open a hole in a recording.
add_executable(wine_sound_test ${CMAKE_CURRENT_LIST_DIR}/sound_test.cpp)
target_link_libraries(wine_sound_test PRIVATE endcue_soundkit endcue_testkit GTest::gtest_main)
target_compile_definitions(wine_sound_test PRIVATE
  ENDCUE_WINDOWS_BIN="${ENDCUE_WINDOWS_BIN}"
  ENDCUE_WINE_RUN="${PROJECT_SOURCE_DIR}/scripts/wine-run.sh")
gtest_discover_tests(wine_sound_test PROPERTIES TIMEOUT 180 LABELS "windows;sound")

# endcue.exe with an endcue.wav that cannot be played: the codes, at once, under wine.
add_executable(wine_sound_file_test ${CMAKE_CURRENT_LIST_DIR}/sound_file_test.cpp)
target_link_libraries(wine_sound_file_test PRIVATE endcue_testkit GTest::gtest_main)
target_compile_definitions(wine_sound_file_test PRIVATE
  ENDCUE_WINDOWS_BIN="${ENDCUE_WINDOWS_BIN}"
  ENDCUE_WINE_RUN="${PROJECT_SOURCE_DIR}/scripts/wine-run.sh")
gtest_discover_tests(wine_sound_file_test PROPERTIES TIMEOUT 120 LABELS windows)
