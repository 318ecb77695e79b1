# A private X server for tests and benchmarks (Xvfb with chosen monitors), and a painter that
# keeps parts of its screen changing.
nivra_library(platform_xserver
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xvfb.cpp ${CMAKE_CURRENT_LIST_DIR}/painter.cpp
  PRIVATE_LIBS PkgConfig::NIVRA_X11)
