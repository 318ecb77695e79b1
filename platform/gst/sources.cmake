# GStreamer backend: the WebRTC stack on webrtcbin.
pkg_check_modules(NIVRA_GST REQUIRED IMPORTED_TARGET GLOBAL gstreamer-1.0 gstreamer-webrtc-1.0
                  gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-sctp-1.0 gstreamer-rtp-1.0)
# libnice's headers (libnice-dev) let candidate gathering be limited to chosen local addresses.
pkg_check_modules(NIVRA_NICE QUIET IMPORTED_TARGET GLOBAL nice)
list(APPEND NIVRA_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/support.cpp
     ${CMAKE_CURRENT_LIST_DIR}/webrtc.cpp)
list(APPEND NIVRA_PLATFORM_PRIVATE_LIBS PkgConfig::NIVRA_GST rt)
if(NIVRA_NICE_FOUND)
  list(APPEND NIVRA_PLATFORM_PRIVATE_LIBS PkgConfig::NIVRA_NICE)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/webrtc.cpp APPEND PROPERTY COMPILE_DEFINITIONS
               NIVRA_HAVE_NICE=1)
else()
  message(STATUS "libnice headers not found: WebRTC bind addresses limited to ports")
endif()
