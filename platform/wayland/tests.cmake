# The Wayland backends against a private headless sway, with wev and wl-clipboard as the
# other programs.
nivra_test(platform_wayland_events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/events_test.cpp
  LIBS platform platform_wlserver PkgConfig::NIVRA_WAYLAND
  LABELS wayland tsan
  TIMEOUT 180)

nivra_test(platform_wayland_clipboard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/clipboard_test.cpp
  LIBS platform platform_wlserver nivra_wayland_protocols PkgConfig::NIVRA_PIXBUF
  LABELS wayland tsan
  TIMEOUT 180)

nivra_test(platform_desktop_kind_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/desktop_test.cpp
  LIBS platform)

nivra_test(platform_wayland_restart_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/restart_test.cpp
  LIBS platform platform_wlserver
  LABELS wayland tsan
  TIMEOUT 180)
