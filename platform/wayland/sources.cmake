# The Wayland backend for wlroots desktops: the wlr virtual pointer and the virtual keyboard
# (with an xkbcommon keymap) as the event poster, wlr data-control as the clipboard.
#
# Client code for the protocols is made at build time with wayland-scanner from the protocol
# descriptions Debian ships: wayland-protocols for xdg-output, and the wlroots protocols that
# come with the Rust protocol crate's sources. The virtual keyboard's description ships in no
# Debian package; its few requests are declared in virtual_keyboard.cpp.
pkg_check_modules(NIVRA_WAYLAND REQUIRED IMPORTED_TARGET GLOBAL wayland-client xkbcommon)
pkg_get_variable(NIVRA_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(NIVRA_WAYLAND_SCANNER wayland-scanner wayland_scanner)
file(GLOB NIVRA_WLR_PROTOCOLS_DIRS
     /usr/share/cargo/registry/wayland-protocols-0.*/wlr-protocols/unstable)
list(SORT NIVRA_WLR_PROTOCOLS_DIRS)
list(POP_BACK NIVRA_WLR_PROTOCOLS_DIRS NIVRA_WLR_PROTOCOLS_DIR)
if(NOT NIVRA_WLR_PROTOCOLS_DIR OR NOT NIVRA_WAYLAND_SCANNER OR NOT NIVRA_WAYLAND_PROTOCOLS_DIR)
  message(FATAL_ERROR "the Wayland protocol descriptions are missing (scripts/install-deps.sh)")
endif()

set(protocol_out ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
file(MAKE_DIRECTORY ${protocol_out}/platform/wayland/protocols)
set(protocol_sources "")
foreach(xml
        ${NIVRA_WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml
        ${NIVRA_WLR_PROTOCOLS_DIR}/wlr-virtual-pointer-unstable-v1.xml
        ${NIVRA_WLR_PROTOCOLS_DIR}/wlr-data-control-unstable-v1.xml)
  get_filename_component(base ${xml} NAME_WE)
  set(header ${protocol_out}/platform/wayland/protocols/${base}.h)
  set(code ${protocol_out}/${base}.c)
  add_custom_command(OUTPUT ${header} ${code}
    COMMAND ${NIVRA_WAYLAND_SCANNER} client-header ${xml} ${header}
    COMMAND ${NIVRA_WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml} VERBATIM)
  list(APPEND protocol_sources ${header} ${code})
endforeach()
add_library(nivra_wayland_protocols STATIC ${protocol_sources})
target_include_directories(nivra_wayland_protocols PUBLIC ${protocol_out})
target_link_libraries(nivra_wayland_protocols PUBLIC PkgConfig::NIVRA_WAYLAND)
set_target_properties(nivra_wayland_protocols PROPERTIES POSITION_INDEPENDENT_CODE ON)

list(APPEND NIVRA_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keymap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/virtual_keyboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop.cpp)
list(APPEND NIVRA_PLATFORM_PRIVATE_LIBS nivra_wayland_protocols PkgConfig::NIVRA_WAYLAND)
