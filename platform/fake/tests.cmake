# Test doubles of the platform interfaces, and a fixture that runs a private X server.
nivra_library(platform_fake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fakes.cpp ${CMAKE_CURRENT_LIST_DIR}/xvfb.cpp
          ${CMAKE_CURRENT_LIST_DIR}/painter.cpp
  PUBLIC_LIBS platform
  PRIVATE_LIBS PkgConfig::NIVRA_X11)
