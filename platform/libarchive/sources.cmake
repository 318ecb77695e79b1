# gzip + tar archives unpacked entry by entry, on libarchive.
list(APPEND NIVRA_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tar.cpp)
pkg_check_modules(NIVRA_ARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
list(APPEND NIVRA_PLATFORM_PRIVATE_LIBS PkgConfig::NIVRA_ARCHIVE)
