# The one policy for HTTP(S) transfers on libcurl, shared by the updater and the signaling
# client.
list(APPEND NIVRA_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp)
find_package(CURL REQUIRED)
list(APPEND NIVRA_PLATFORM_PRIVATE_LIBS CURL::libcurl)
