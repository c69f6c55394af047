# The update's swap script, embedded as kMacSwapScript when the app is built, so the script
# stays a file that shellcheck and the script tests read as it is.
set(_swap_src "${CMAKE_CURRENT_LIST_DIR}/swap.sh")
set(_swap_cpp "${CMAKE_CURRENT_BINARY_DIR}/update/mac_swap_script.cpp")
add_custom_command(OUTPUT "${_swap_cpp}"
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_swap_src} -DOUTPUT=${_swap_cpp}
          -P "${CMAKE_CURRENT_LIST_DIR}/embed_swap_script.cmake"
  DEPENDS "${_swap_src}" "${CMAKE_CURRENT_LIST_DIR}/embed_swap_script.cmake"
  COMMENT "Embedding the swap script"
  VERBATIM)
add_library(quillon_swap_script STATIC "${CMAKE_CURRENT_LIST_DIR}/mac_swap_script.h" "${_swap_cpp}")
quillon_target_defaults(quillon_swap_script)
target_include_directories(quillon_swap_script PUBLIC "${CMAKE_CURRENT_LIST_DIR}/..")
list(APPEND QUILLON_APP_LIBS quillon_swap_script)
