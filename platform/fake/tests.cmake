# Test doubles of the platform interfaces.
nivra_library(platform_fake
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fakes.cpp
  PUBLIC_LIBS platform platform_xserver)
