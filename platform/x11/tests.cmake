# The X11 clipboard against other programs (xclip and plain Xlib clients) on a private Xvfb.
nivra_test(platform_x11_clipboard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/clipboard_test.cpp
  LIBS platform platform_fake PkgConfig::NIVRA_X11 PkgConfig::NIVRA_PIXBUF
  LABELS x11 tsan
  TIMEOUT 180)

# Every X11 connection of the backend when its X server is killed and another one starts.
nivra_test(platform_x11_server_restart_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/server_restart_test.cpp
  LIBS platform platform_fake PkgConfig::NIVRA_X11
  LABELS x11 tsan
  TIMEOUT 180
  ENV "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1")
