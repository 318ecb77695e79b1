# Self-update: the update commands and the in-place bundle replacement.
nivra_library(app_updates
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates.cpp ${CMAKE_CURRENT_LIST_DIR}/bundle.cpp
  PUBLIC_LIBS platform nivra_result
  PRIVATE_LIBS nlohmann_json::nlohmann_json)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/updates_bundle_test.cpp)
  if(NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  endif()
  nivra_test(updates_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/updates_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/updates_fixture.cpp
    LIBS app_updates PkgConfig::HTTPLIB PkgConfig::NIVRA_ARCHIVE nlohmann_json::nlohmann_json
    LABELS tsan
    ENV "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost")
  nivra_test(updates_bundle_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/updates_bundle_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/updates_fixture.cpp
    LIBS app_updates PkgConfig::HTTPLIB PkgConfig::NIVRA_ARCHIVE nlohmann_json::nlohmann_json)
endif()
