# The updater extension: manifest and download on libcurl, minisign on libsodium, its own
# installer on the tar reader.
list(APPEND NIVRA_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
list(APPEND NIVRA_PLATFORM_PRIVATE_LIBS CURL::libcurl PkgConfig::SODIUM nlohmann_json::nlohmann_json)
