# The module itself: prendle.vfx, exporting exactly vxDLLGetEffInfo and vxDLLApplyEffect, and on
# Linux the command line's prendleInternalApplyEffect (include/prendle/vfx_internal.h).
if(WIN32)
  set(prendle_entry ${CMAKE_SOURCE_DIR}/src/plugin/entry_win32.cpp)
else()
  set(prendle_entry ${CMAKE_SOURCE_DIR}/src/plugin/entry_elf.cpp)
endif()
add_library(prendle_module SHARED ${prendle_entry})
# Whole archive: nothing in the module refers to the exports, yet they must be in it.
target_link_libraries(prendle_module PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,prendle_plugin>")
set_target_properties(prendle_module PROPERTIES
  OUTPUT_NAME prendle PREFIX "" SUFFIX ".vfx"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(WIN32)
  target_sources(prendle_module PRIVATE ${CMAKE_SOURCE_DIR}/src/resources/prendle.rc
                                        ${CMAKE_SOURCE_DIR}/src/plugin/prendle.def)
  target_link_options(prendle_module PRIVATE -Wl,--kill-at)
else()
  target_link_options(prendle_module PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/src/plugin/exports.map -Wl,--no-undefined)
  set_property(TARGET prendle_module APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/plugin/exports.map)
endif()
