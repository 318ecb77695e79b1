# Self-update: the update commands and the in-place bundle replacement.
nivra_library(app_updates
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates.cpp ${CMAKE_CURRENT_LIST_DIR}/bundle.cpp
  PUBLIC_LIBS platform nivra_result
  PRIVATE_LIBS nlohmann_json::nlohmann_json)
# The release key the built program trusts: the Base64 of its minisign public-key file
# (`base64 -w0 nivra-release.pub`). Empty: the built-in key.
set(NIVRA_UPDATE_PUBKEY "" CACHE STRING "Base64 of the release signing key's public-key file")
if(NIVRA_UPDATE_PUBKEY)
  if(NOT NIVRA_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/=]+$")
    message(FATAL_ERROR "NIVRA_UPDATE_PUBKEY must be Base64 text")
  endif()
  target_compile_definitions(app_updates PRIVATE NIVRA_UPDATE_PUBKEY="${NIVRA_UPDATE_PUBKEY}")
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/updates_test.cpp)
  if(NOT TARGET PkgConfig::HTTPLIB)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  endif()
  set(updates_test_libs app_updates PkgConfig::HTTPLIB PkgConfig::NIVRA_ARCHIVE
      nlohmann_json::nlohmann_json)
  set(updates_fixture ${CMAKE_CURRENT_LIST_DIR}/tests/updates_fixture.cpp)
  set(loopback_only "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost")

  nivra_test(updates_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/updates_test.cpp ${updates_fixture}
    LIBS ${updates_test_libs}
    LABELS tsan
    ENV ${loopback_only})
  nivra_test(updates_bundle_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/updates_bundle_test.cpp ${updates_fixture}
    LIBS ${updates_test_libs})

  # A program that updates itself from a bundle and starts again as the new version.
  add_executable(updates_demo ${CMAKE_CURRENT_LIST_DIR}/tests/updates_demo.cpp)
  target_compile_options(updates_demo PRIVATE ${NIVRA_WARNINGS})
  target_link_libraries(updates_demo PRIVATE app_updates nlohmann_json::nlohmann_json)
  nivra_test(updates_restart_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/updates_restart_test.cpp ${updates_fixture}
    LIBS ${updates_test_libs}
    LABELS tsan
    ENV ${loopback_only})
  add_dependencies(updates_restart_test updates_demo)
  target_compile_definitions(updates_restart_test PRIVATE
                             NIVRA_UPDATES_DEMO="$<TARGET_FILE:updates_demo>"
                             NIVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
