# The X11 backend: RandR monitors as displays, XShm capture with the XFixes cursor and
# libyuv conversion, XTest events, the screen saver as the power manager.
list(APPEND NIVRA_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keysyms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power.cpp)
pkg_check_modules(NIVRA_X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xext xtst xrandr xfixes xdamage)
find_library(NIVRA_YUV_LIBRARY yuv REQUIRED)
list(APPEND NIVRA_PLATFORM_PRIVATE_LIBS PkgConfig::NIVRA_X11 ${NIVRA_YUV_LIBRARY})
