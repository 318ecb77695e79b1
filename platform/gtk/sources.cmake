# The window shell: GTK 3 windows with WebKitGTK 4.1 web views. A library of its own, so that
# only the application links the toolkit.
pkg_check_modules(NIVRA_WEBKIT REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0 webkit2gtk-4.1)
nivra_library(platform_shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell.cpp
              PUBLIC_LIBS platform
              PRIVATE_LIBS PkgConfig::NIVRA_WEBKIT nlohmann_json::nlohmann_json)
