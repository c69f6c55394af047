# The frame: the root view and gate, the main shell, its placeholder pages,
# and the purchase, renew and logout flows.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/shell_types.h
  ${CMAKE_CURRENT_LIST_DIR}/shell_placeholders.h
  ${CMAKE_CURRENT_LIST_DIR}/shell_placeholders.cpp)
