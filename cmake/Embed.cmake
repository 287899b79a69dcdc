# Files turned into C++ constants at build time (the compiler has no #embed).
#
#   tovrin_embed_text(TARGET NAME FILE [FILE...])
#
# compiles into TARGET a definition of the constant NAME (qualified, for
# example tovrin::agent::runner::kPopular_npm), a std::string_view holding
# FILE's bytes exactly; a header of TARGET declares it
# (`extern const std::string_view NAME;`). Several FILEs are joined in their
# order, byte for byte, with nothing between them (a long script kept in
# several files and served as one). A FILE is relative to the calling folder or
# absolute. The unit is made again when one of them changes.
set(TOVRIN_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake")

function(tovrin_embed_text target name file)
  set(inputs)
  set(input_args)
  set(shown)
  foreach(one IN ITEMS "${file}" ${ARGN})
    get_filename_component(input "${one}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(LENGTH inputs at)
    list(APPEND input_args "-DINPUT_${at}=${input}")
    list(APPEND inputs "${input}")
    file(RELATIVE_PATH one_shown "${PROJECT_SOURCE_DIR}" "${input}")
    list(APPEND shown "${one_shown}")
  endforeach()
  list(LENGTH inputs count)
  list(JOIN shown " + " shown)
  string(REPLACE "::" "_" stem "${name}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT_COUNT=${count}" ${input_args} "-DOUTPUT=${output}" "-DNAME=${name}"
            "-DSHOWN=${shown}" -P "${TOVRIN_EMBED_SCRIPT}"
    DEPENDS ${inputs} "${TOVRIN_EMBED_SCRIPT}"
    COMMENT "Embedding ${shown}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  # Alone, not in a batch: a batch would be compiled again whenever a list changes.
  set_source_files_properties("${output}" PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
