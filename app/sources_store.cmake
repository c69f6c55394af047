# The diagnostic log with its file and masking, the preference store, the
# keychain item and the sealed preferences.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/home/diag_scrub.h
  ${CMAKE_CURRENT_LIST_DIR}/home/diag_scrub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_log.h
  ${CMAKE_CURRENT_LIST_DIR}/diag_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag_log_file.h
  ${CMAKE_CURRENT_LIST_DIR}/diag_log_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store.h
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp)
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/services/secret_store.h
  ${CMAKE_CURRENT_LIST_DIR}/services/secret_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/secure_box.h
  ${CMAKE_CURRENT_LIST_DIR}/services/secure_box.cpp)
