# The account services: session and plan status, the subscription key and
# ciphers, the subscription download, the panel client and the sign-up.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/airport_api.h
  ${CMAKE_CURRENT_LIST_DIR}/airport_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscription_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/sub_crypto.h
  ${CMAKE_CURRENT_LIST_DIR}/services/sub_crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscription_refresh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscription_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/subscription_keys.h
  ${CMAKE_CURRENT_LIST_DIR}/services/subscription_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/v2board.h
  ${CMAKE_CURRENT_LIST_DIR}/services/v2board.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/auth.h
  ${CMAKE_CURRENT_LIST_DIR}/services/auth.cpp)
