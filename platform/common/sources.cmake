# Interface-side pieces shared by every backend: pictures and their pool, serial queues,
# event construction and the factories that pick a backend.
list(APPEND NIVRA_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell.cpp)
find_package(Threads REQUIRED)
list(APPEND NIVRA_PLATFORM_LIBS Threads::Threads)
