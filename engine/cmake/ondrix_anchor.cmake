# ondrix_anchor(TARGET <lib> SYMBOL <name>)
#
# Static libraries only contribute the objects something refers to, and a module that registers
# its configuration creator (and its generated messages) at start is referred to by nobody. The
# module defines `extern "C"` symbol <name> in the object that registers; every executable that
# links <lib> is told to treat the symbol as undefined, which pulls that object in.
include_guard(GLOBAL)

function(ondrix_anchor)
  cmake_parse_arguments(A "" "TARGET;SYMBOL" "" ${ARGN})
  target_link_options(${A_TARGET} INTERFACE "LINKER:--undefined=${A_SYMBOL}")
endfunction()
