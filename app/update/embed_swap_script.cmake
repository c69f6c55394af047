# cmake -DINPUT=swap.sh -DOUTPUT=mac_swap_script.cpp -P embed_swap_script.cmake
# Writes the script as one raw string literal whose delimiter the script never holds.
file(READ "${INPUT}" text)
set(delim "swap_sh")
string(FIND "${text}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter )${delim}\"")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from app/update/swap.sh; edit that file.
#include \"update/mac_swap_script.h\"

namespace quillon {

const std::string_view kMacSwapScript = R\"${delim}(${text})${delim}\";

}  // namespace quillon
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
