# Where `cmake --install` puts the module and its public header. The hosts install themselves
# (the prendle command into bin/, prendle.so into lib/frei0r-1/).
install(TARGETS prendle_module
        LIBRARY DESTINATION lib/prendle
        RUNTIME DESTINATION lib/prendle
        ARCHIVE EXCLUDE_FROM_ALL DESTINATION lib/prendle)
install(FILES ${CMAKE_SOURCE_DIR}/include/prendle/vfx.h DESTINATION include/prendle)
