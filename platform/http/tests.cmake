if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
nivra_test(platform_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transfer_test.cpp
  LIBS platform CURL::libcurl PkgConfig::HTTPLIB
  TIMEOUT 60)
