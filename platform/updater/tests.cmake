if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
nivra_test(platform_updater_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/updater_test.cpp
  LIBS platform PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
  LABELS tsan
  TIMEOUT 60
  ENV "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost")
