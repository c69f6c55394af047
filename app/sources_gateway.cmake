# The panel API gateway and the hidden web view's side that needs no browser
# engine (its state, its layer in the shell, the engine process's controller).
# The engine itself is the program of webview/sources.cmake.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/airport_gateway.h
  ${CMAKE_CURRENT_LIST_DIR}/airport_gateway.cpp)
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/webview/gateway_web_view.h
  ${CMAKE_CURRENT_LIST_DIR}/webview/gateway_web_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview/gateway_web_layer.h
  ${CMAKE_CURRENT_LIST_DIR}/webview/gateway_web_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview/gateway_web.h
  ${CMAKE_CURRENT_LIST_DIR}/webview/gateway_web.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview/web_engine_process.h)
