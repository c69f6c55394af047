# The in-app update's flow, its dialogs and the update check.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/update_flow.h
  ${CMAKE_CURRENT_LIST_DIR}/update_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_platform.h
  ${CMAKE_CURRENT_LIST_DIR}/update_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/update_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../update_check.h
  ${CMAKE_CURRENT_LIST_DIR}/../update_check.cpp)
