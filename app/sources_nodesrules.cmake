# The node lists, the node picker sheet, its retest feedback, the nodes page
# and the custom rules sheet.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/custom_rules_sheet.h
  ${CMAKE_CURRENT_LIST_DIR}/custom_rules_sheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home/retest_feedback.h
  ${CMAKE_CURRENT_LIST_DIR}/home/retest_feedback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home/node_list.h
  ${CMAKE_CURRENT_LIST_DIR}/home/node_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home/node_picker.h
  ${CMAKE_CURRENT_LIST_DIR}/home/node_picker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nodes_page.h
  ${CMAKE_CURRENT_LIST_DIR}/nodes_page.cpp)
