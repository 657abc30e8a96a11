# What both Chromium engines share (the browser, its DevTools pipe and the ten functions on a page),
# compiled once for the two adapters: chromium_core, made by the first engine folder that includes
# this with its engine's requirements.
if(NOT TARGET chromium_core)
  add_library(chromium_core OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/browser_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devtools_pipe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chromium_adapter.cpp)
  target_link_libraries(chromium_core PRIVATE adapter_kit ${chromium_requirements})
  target_compile_definitions(chromium_core PRIVATE CHROMIUM_PROGRAM="${chromium_program}")
  set_target_properties(chromium_core PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endif()
