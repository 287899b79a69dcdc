# Files turned into C++ constants at build time (the compiler has no #embed).
#
#   tovrin_embed_text(TARGET NAME FILE)
#
# compiles into TARGET a definition of the constant NAME (qualified, for
# example tovrin::agent::runner::kPopular_npm), a std::string_view holding
# FILE's bytes exactly; a header of TARGET declares it
# (`extern const std::string_view NAME;`). FILE is relative to the calling
# folder or absolute. The unit is made again when FILE changes.
set(TOVRIN_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake")

function(tovrin_embed_text target name file)
  get_filename_component(input "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "::" "_" stem "${name}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
  file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${input}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${output}" "-DNAME=${name}" "-DSHOWN=${shown}"
            -P "${TOVRIN_EMBED_SCRIPT}"
    DEPENDS "${input}" "${TOVRIN_EMBED_SCRIPT}"
    COMMENT "Embedding ${shown}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  # Alone, not in a batch: a batch would be compiled again whenever a list changes.
  set_source_files_properties("${output}" PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
