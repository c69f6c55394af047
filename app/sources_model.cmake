# The pure model: nodes, links, rules, regions and the kernel configuration.
# Qt Core and nlohmann_json only; the fuzz build includes this list as well.
list(APPEND QUILLON_MODEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/model_text.h
  ${CMAKE_CURRENT_LIST_DIR}/model_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.h
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_uri.h
  ${CMAKE_CURRENT_LIST_DIR}/link_uri.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node.h
  ${CMAKE_CURRENT_LIST_DIR}/node.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/mieru_link.h
  ${CMAKE_CURRENT_LIST_DIR}/net/mieru_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscription.h
  ${CMAKE_CURRENT_LIST_DIR}/subscription.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rules_r1.h
  ${CMAKE_CURRENT_LIST_DIR}/rules_r1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/custom_rules.h
  ${CMAKE_CURRENT_LIST_DIR}/custom_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_config.h
  ${CMAKE_CURRENT_LIST_DIR}/kernel_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/region_table.h
  ${CMAKE_CURRENT_LIST_DIR}/region_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node_regions.h
  ${CMAKE_CURRENT_LIST_DIR}/node_regions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auto_node_selection.h
  ${CMAKE_CURRENT_LIST_DIR}/auto_node_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node_list_facts.h
  ${CMAKE_CURRENT_LIST_DIR}/node_list_facts.cpp)
