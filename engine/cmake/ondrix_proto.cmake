# ondrix_proto(TARGET <lib> PROTOS <file.proto>...)
#
# Generates C++ for .proto files that sit beside their module. Every file is compiled with the
# source root as its only import path, so its registered name is its path below the root
# ("engine/app/policy/config.proto"): two modules may both own a config.proto without clashing
# in the process-wide descriptor pool. Outputs land at the same relative path under the build
# root, which is on every target's include path.
include_guard(GLOBAL)

function(ondrix_proto)
  cmake_parse_arguments(A "" "TARGET" "PROTOS" ${ARGN})
  set(generated "")
  foreach(proto IN LISTS A_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(out_cc ${CMAKE_BINARY_DIR}/${stem}.pb.cc)
    set(out_h ${CMAKE_BINARY_DIR}/${stem}.pb.h)
    # Regenerate when a directly imported file changes too.
    set(imported "")
    file(STRINGS ${abs} import_lines REGEX "^import \"")
    foreach(line IN LISTS import_lines)
      string(REGEX REPLACE "^import \"([^\"]+)\".*" "\\1" dep ${line})
      list(APPEND imported ${CMAKE_SOURCE_DIR}/${dep})
    endforeach()
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND protobuf::protoc --cpp_out=${CMAKE_BINARY_DIR} -I ${CMAKE_SOURCE_DIR} ${rel}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DEPENDS ${abs} ${imported} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND generated ${out_cc} ${out_h})
  endforeach()
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${generated} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
  target_sources(${A_TARGET} PRIVATE ${generated})
  target_link_libraries(${A_TARGET} PUBLIC protobuf::libprotobuf)
endfunction()
