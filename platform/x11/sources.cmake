# The X11 backend: RandR monitors as displays, XShm capture with the XFixes cursor and
# libyuv conversion, XTest events, the screen saver as the power manager, the CLIPBOARD
# selection as the clipboard (other image types made PNG with gdk-pixbuf).
list(APPEND NIVRA_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keysyms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power.cpp)
pkg_check_modules(NIVRA_X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xext xtst xrandr xfixes xdamage)
pkg_check_modules(NIVRA_PIXBUF REQUIRED IMPORTED_TARGET GLOBAL gdk-pixbuf-2.0)
find_library(NIVRA_YUV_LIBRARY yuv REQUIRED)
list(APPEND NIVRA_PLATFORM_PRIVATE_LIBS PkgConfig::NIVRA_X11 PkgConfig::NIVRA_PIXBUF ${NIVRA_YUV_LIBRARY})
