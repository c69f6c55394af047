# The host boundary and the asynchronous toolkit.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/host_api.h
  ${CMAKE_CURRENT_LIST_DIR}/app_window.h
  ${CMAKE_CURRENT_LIST_DIR}/app_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.h
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async.h
  ${CMAKE_CURRENT_LIST_DIR}/async.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap.h
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.h
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/method_channel.h
  ${CMAKE_CURRENT_LIST_DIR}/method_channel.cpp)
list(APPEND QUILLON_APP_LIBS quillon_codec)

# The message encoding and the method contract, shared by the app, the
# stand-in host and the test kit's fake host. Qt Core only.
add_library(quillon_codec STATIC
  ${CMAKE_CURRENT_LIST_DIR}/host_value.h
  ${CMAKE_CURRENT_LIST_DIR}/host_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_codec.h
  ${CMAKE_CURRENT_LIST_DIR}/message_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_methods.h
  ${CMAKE_CURRENT_LIST_DIR}/host_methods.cpp)
quillon_target_defaults(quillon_codec)
target_include_directories(quillon_codec PUBLIC "${CMAKE_CURRENT_LIST_DIR}/..")
target_link_libraries(quillon_codec PUBLIC Qt6::Core)
