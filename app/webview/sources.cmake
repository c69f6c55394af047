# The web-engine plug-in: Qt WebEngine behind webview/web_engine_plugin.h, a
# module of its own that the app loads on first need (webview/gateway_web.cpp),
# so no launch maps the engine. It lands beside libquillon_app.so, where the
# app looks for it, and links nothing of the app.
add_library(quillon_webview_plugin MODULE
  ${CMAKE_CURRENT_LIST_DIR}/web_engine_plugin.h
  ${CMAKE_CURRENT_LIST_DIR}/web_engine_page.cpp)
quillon_target_defaults(quillon_webview_plugin)
set_target_properties(quillon_webview_plugin PROPERTIES
  OUTPUT_NAME quillon_webview
  PREFIX lib
  AUTOMOC ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(quillon_webview_plugin PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(quillon_webview_plugin PRIVATE Qt6::Core Qt6::WebEngineCore Qt6::WebChannel)

# For tests and benchmarks that link the app's code into a program of their
# own: the build's plug-in is found where it was built.
add_library(quillon_webview INTERFACE)
target_link_libraries(quillon_webview INTERFACE quillon_app_obj)
target_sources(quillon_webview INTERFACE ${CMAKE_CURRENT_LIST_DIR}/plugin_in_build_tree.cpp)
target_compile_definitions(quillon_webview INTERFACE
  QUILLON_WEBVIEW_PLUGIN="$<TARGET_FILE:quillon_webview_plugin>")
add_dependencies(quillon_webview quillon_webview_plugin)
