# The frame: the root view and gate, the main shell, and the purchase, renew
# and logout flows.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/shell_types.h)
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/purchase_flow.h
  ${CMAKE_CURRENT_LIST_DIR}/purchase_flow.cpp)
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/account/logout_flow.h
  ${CMAKE_CURRENT_LIST_DIR}/account/logout_flow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account/renew_flow.h
  ${CMAKE_CURRENT_LIST_DIR}/account/renew_flow.cpp)
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/app_shell.h
  ${CMAKE_CURRENT_LIST_DIR}/app_shell.cpp)
