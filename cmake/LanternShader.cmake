# lantern_assemble_shader(TARGET_NAME SOURCE <file.vsa|file.psa> OUTPUT <file.vso|file.pso>)
# Assembles SOURCE into OUTPUT at build time with lantern-asm (checked for its
# shader model) and adds the target TARGET_NAME that builds it; other targets
# add_dependencies on it. A relative SOURCE is read from the calling folder, a
# relative OUTPUT is written to its build folder.
#
# The assembler is the global properties LANTERN_ASM_COMMAND (what runs) and
# LANTERN_ASM_DEPENDS (what the output depends on): lantern-asm inside
# Lantern's own build (also as a subproject), Lantern::lantern-asm from an
# installed package (LanternConfig.cmake sets them).
function(lantern_assemble_shader target_name)
  cmake_parse_arguments(ARG "" "SOURCE;OUTPUT" "" ${ARGN})
  if(NOT ARG_SOURCE OR NOT ARG_OUTPUT)
    message(FATAL_ERROR "lantern_assemble_shader(${target_name}): SOURCE and OUTPUT are required")
  endif()
  get_property(asm GLOBAL PROPERTY LANTERN_ASM_COMMAND)
  get_property(asm_depends GLOBAL PROPERTY LANTERN_ASM_DEPENDS)
  if(NOT asm)
    message(FATAL_ERROR "lantern_assemble_shader(${target_name}): no lantern-asm (find_package(Lantern) first)")
  endif()
  get_filename_component(source "${ARG_SOURCE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(output_dir "${output}" DIRECTORY)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${output_dir}"
    COMMAND ${asm} --check "${source}" -o "${output}"
    DEPENDS ${asm_depends} "${source}"
    COMMENT "Assembling ${ARG_SOURCE}"
    VERBATIM)
  add_custom_target(${target_name} ALL DEPENDS "${output}")
endfunction()
