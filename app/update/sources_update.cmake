# The in-app update's records, package downloader and installer.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/in_app_update.h
  ${CMAKE_CURRENT_LIST_DIR}/in_app_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_test_hooks.h
  ${CMAKE_CURRENT_LIST_DIR}/update_test_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_fs.h
  ${CMAKE_CURRENT_LIST_DIR}/update_fs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_downloader.h
  ${CMAKE_CURRENT_LIST_DIR}/update_downloader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/io_download_transport.h
  ${CMAKE_CURRENT_LIST_DIR}/io_download_transport.cpp)
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tool_runner.h
  ${CMAKE_CURRENT_LIST_DIR}/tool_runner.cpp)
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/macos_update_installer.h
  ${CMAKE_CURRENT_LIST_DIR}/macos_update_installer.cpp)
