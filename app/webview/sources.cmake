# The hidden web view over Qt WebEngine, in a library of its own: only the app
# library and the tests of the real view link the browser engine.
add_library(quillon_webview STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gateway_web.h
  ${CMAKE_CURRENT_LIST_DIR}/gateway_web.cpp)
quillon_target_defaults(quillon_webview)
set_target_properties(quillon_webview PROPERTIES AUTOMOC ON)
target_link_libraries(quillon_webview PUBLIC quillon_app_obj Qt6::WebEngineCore Qt6::WebChannel)
