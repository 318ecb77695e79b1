# The libx264 backend of video compression sessions.
list(APPEND NIVRA_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/session.cpp)
pkg_check_modules(NIVRA_X264 REQUIRED IMPORTED_TARGET x264)
list(APPEND NIVRA_PLATFORM_PRIVATE_LIBS PkgConfig::NIVRA_X264)
