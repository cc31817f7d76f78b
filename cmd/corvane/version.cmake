# Writes the version source OUT for PROJECT_VERSION and the git description of SOURCE_DIR.
# Runs on every build; the file is rewritten only when its text changes, so an unchanged tree
# recompiles nothing.
set(text "corvane ${PROJECT_VERSION}")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --always --dirty
                  OUTPUT_VARIABLE described RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND described MATCHES "^[A-Za-z0-9._+-]+$")
    set(text "${text} (${described})")
  endif()
endif()
file(CONFIGURE OUTPUT "${OUT}" CONTENT [=[
#include "cmd/corvane/version.h"

std::string_view corvane::cmd::version() { return "@text@"; }
]=] @ONLY)
