# zv_embed_resources(<target> <number> <file> [<number> <file>]...)
# Embeds each file's bytes into <target> as an RT_RCDATA resource with that
# number (platform/resources.h). A <file> of the form TARGET:<name> stands for
# the program that target builds (it is built first). The bytes are pulled in
# with the assembler's .incbin, so large programs cost nothing at configure
# time, and the target is rebuilt when an embedded file changes.
function(zv_embed_resources target)
  set(items ${ARGN})
  set(body "#include \"platform/resources.h\"\n\n")
  set(deps "")
  set(files "")
  string(MAKE_C_IDENTIFIER "${target}" ident)
  while(items)
    list(POP_FRONT items number file)
    if(file MATCHES "^TARGET:(.+)$")
      set(dep ${CMAKE_MATCH_1})
      list(APPEND deps ${dep})
      set(file "$<TARGET_FILE:${dep}>")
    else()
      list(APPEND files ${file})
    endif()
    set(sym "zv_res_${ident}_${number}")
    string(APPEND body
      "__asm__(\".section .rodata.${sym},\\\"a\\\"\\n\"\n"
      "        \".balign 16\\n\"\n"
      "        \".globl ${sym}_begin\\n.hidden ${sym}_begin\\n${sym}_begin:\\n\"\n"
      "        \".incbin \\\"${file}\\\"\\n\"\n"
      "        \".globl ${sym}_end\\n.hidden ${sym}_end\\n${sym}_end:\\n\"\n"
      "        \".byte 0\\n.previous\\n\");\n"
      "extern \"C\" const unsigned char ${sym}_begin[];\n"
      "extern \"C\" const unsigned char ${sym}_end[];\n"
      "static const zv::platform::ResourceRegistration ${sym}_registration(\n"
      "    zv::platform::kResourceTypeRcData, ${number}, ${sym}_begin, ${sym}_end);\n\n")
  endwhile()
  set(out ${CMAKE_BINARY_DIR}/generated/${target}_resources.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "${body}")
  target_sources(${target} PRIVATE ${out})
  set(object_deps ${files})
  foreach(dep ${deps})
    add_dependencies(${target} ${dep})
    list(APPEND object_deps ${CMAKE_BINARY_DIR}/bin/${dep})
  endforeach()
  set_source_files_properties(${out} TARGET_DIRECTORY ${target} PROPERTIES
    OBJECT_DEPENDS "${object_deps}" GENERATED TRUE)
endfunction()
