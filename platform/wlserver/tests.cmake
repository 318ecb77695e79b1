# A private headless sway desktop (with PipeWire when asked) for tests and benchmarks.
nivra_library(platform_wlserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/sway.cpp)

nivra_test(platform_wlserver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sway_test.cpp
  LIBS platform_wlserver PkgConfig::NIVRA_WAYLAND
  LABELS wayland
  TIMEOUT 120)
