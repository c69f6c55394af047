# The web-engine process (quillon-webview): the gateway's hidden page over Qt
# WebEngine behind webview/web_engine_process.h, a program of its own that the
# app starts when the gateway needs its view (webview/gateway_web.cpp), so the
# app never maps the engine nor runs it on its event loop. It lands beside
# libquillon_app.so, where the app looks for it, and links nothing of the app.
add_executable(quillon_webview_engine
  ${CMAKE_CURRENT_LIST_DIR}/web_engine_process.h
  ${CMAKE_CURRENT_LIST_DIR}/web_engine_main.cpp)
quillon_target_defaults(quillon_webview_engine)
set_target_properties(quillon_webview_engine PROPERTIES
  OUTPUT_NAME quillon-webview
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
  AUTOMOC ON)
target_include_directories(quillon_webview_engine PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(quillon_webview_engine PRIVATE Qt6::Core Qt6::Gui Qt6::WebEngineCore Qt6::WebChannel)

# For tests and benchmarks that link the app's code into a program of their
# own: the build's engine program is found where it was built.
add_library(quillon_webview INTERFACE)
target_link_libraries(quillon_webview INTERFACE quillon_app_obj)
target_sources(quillon_webview INTERFACE ${CMAKE_CURRENT_LIST_DIR}/engine_in_build_tree.cpp)
target_compile_definitions(quillon_webview INTERFACE
  QUILLON_WEBVIEW_PROGRAM="$<TARGET_FILE:quillon_webview_engine>")
add_dependencies(quillon_webview quillon_webview_engine)
