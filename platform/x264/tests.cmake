nivra_test(platform_x264_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session_test.cpp
  LIBS platform
  LABELS tsan
  TIMEOUT 60)
