# The Subscription and Orders tabs, and the kit's pull-to-refresh they share.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ui/pull_refresh.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/pull_refresh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscription_page.h
  ${CMAKE_CURRENT_LIST_DIR}/subscription_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orders_page.h
  ${CMAKE_CURRENT_LIST_DIR}/orders_page.cpp)
