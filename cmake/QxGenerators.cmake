# Build-time generators: strings, forms and the glyph font. The generator
# programs are native host executables on both faces (in the firmware
# configure too, where they are compiled with the same compiler but without
# any firmware flag); their output is C++ that the calling target compiles
# with its own flags. Everything generated goes to the build tree.
#
#   qx_strings(TARGET <target> SOURCE <file> NAME <symbol>)
#     Compiles a string source (format in Tools/StringCompiler/StringCompiler.h)
#     into Generated/<symbol>.cpp, defining `const UINT8 <symbol>[]`: UINT32
#     length (these 4 bytes included) + one string package per language, as
#     HiiAddPackages takes it. Generated/<symbol>.h declares it and #defines
#     every string name to its id. The other languages' texts may also come
#     from Lang/<stem>.<language>.strings beside the source (found at configure
#     time). Missing translations are printed (short) and listed in full in
#     Generated/<symbol>.missing.txt.
#
#   qx_forms(TARGET <target> GENERATOR <file.cpp> NAME <symbol>
#            [STRINGS <strings symbol>...] [INCLUDES <dir>...])
#     Builds a host program from GENERATOR, which defines
#     `void QxBuildForms(qx::ifr::FormPackageBuilder &)` (Tools/IfrBuilder/IfrBuilder.h),
#     runs it and adds Generated/<symbol>.cpp: `const UINT8 <symbol>[]` = UINT32
#     length + the forms package. Generated/<symbol>.txt is the package's dump.
#     STRINGS names qx_strings() symbols of the same folder whose headers the
#     generator includes for the string ids; their packages are linked into
#     the generator too, so it can find a string by its text.
#
#   qx_font(NAME <symbol> [TARGET <target>] [CJK all|used] [CHARS <file>...]
#           [HEIGHT <rows>] [BASELINE <row>] [EM <pixels>])
#     Rasterises the glyph font blob (format in Tools/FontGenerator/GlyphFontBlob.h)
#     into Generated/<symbol>.bin and sets <symbol>_FILE to its path in the
#     caller's scope. With TARGET, also adds Generated/<symbol>.cpp defining
#     `extern "C" const uint8_t <symbol>[]` (Generated/<symbol>.h declares it).
#     CJK all (default) covers the whole CJK Unified Ideographs block; CJK used
#     only the ideographs found in the CHARS files (for example string sources;
#     a string source brings its Lang/<stem>.<language>.strings files along).
#
# TARGET may be a qx_module (its _obj library on the host face), a qx_library
# (both firmware architectures), or any plain target (a test).

set(QX_FONT_LATIN "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" CACHE FILEPATH
    "Proportional TrueType font of the glyph font (Debian package fonts-dejavu-core)")
set(QX_FONT_CJK "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc" CACHE FILEPATH
    "TrueType CJK font of the glyph font: kana, ideographs, CJK punctuation (Debian package fonts-wqy-microhei)")
set(QX_FONT_UNIFONT "/usr/share/unifont/unifont.hex" CACHE FILEPATH
    "GNU Unifont .hex file of the glyph font (Debian package unifont)")

# A generator program: native, whatever the face. The firmware configure
# links C++ executables with lld-link for PE images, so there the generators
# link through the C driver with the C++ runtime named explicitly.
function(qx_generator_executable name)
  add_executable(${name} ${ARGN})
  target_compile_definitions(${name} PRIVATE QX_GENERATOR=1)
  if(QX_FACE STREQUAL "firmware")
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
    target_link_libraries(${name} PRIVATE stdc++ m)
  endif()
endfunction()

# The targets that compile generated sources for TARGET.
function(_qx_generated_targets target out)
  if(TARGET ${target}_obj)
    set(targets ${target}_obj)
  elseif(TARGET ${target}_IA32)
    set(targets ${target}_IA32 ${target}_X64)
  elseif(TARGET ${target})
    set(targets ${target})
  elseif(QX_FACE STREQUAL "firmware")
    set(targets "")  # a host-only target (a test) that this face does not build
  else()
    message(FATAL_ERROR "generated sources: no target ${target}")
  endif()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_qx_add_generated target dir)
  _qx_generated_targets(${target} targets)
  foreach(t ${targets})
    target_sources(${t} PRIVATE ${ARGN})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_include_directories(${t} PRIVATE "${dir}")
    else()
      target_include_directories(${t} PUBLIC "${dir}")
    endif()
  endforeach()
endfunction()

function(qx_strings)
  cmake_parse_arguments(A "" "TARGET;SOURCE;NAME" "" ${ARGN})
  foreach(required TARGET SOURCE NAME)
    if(NOT A_${required})
      message(FATAL_ERROR "qx_strings: ${required} missing")
    endif()
  endforeach()
  get_filename_component(src "${A_SOURCE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/Generated")
  set(cpp "${dir}/${A_NAME}.cpp")
  set(h "${dir}/${A_NAME}.h")
  set(missing "${dir}/${A_NAME}.missing.txt")
  # The other languages' texts: Lang/<stem>.<language>.strings beside the source.
  get_filename_component(srcdir "${src}" DIRECTORY)
  get_filename_component(stem "${src}" NAME_WE)
  file(GLOB translations CONFIGURE_DEPENDS "${srcdir}/Lang/${stem}.*.strings")
  list(SORT translations)
  add_custom_command(OUTPUT "${cpp}" "${h}" "${missing}"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
                     COMMAND qx-strings "${src}" ${A_NAME} "${cpp}" "${h}" "${missing}" ${translations}
                     DEPENDS "${src}" ${translations} qx-strings
                     COMMENT "Compiling strings ${A_SOURCE}"
                     VERBATIM)
  _qx_add_generated(${A_TARGET} "${dir}" "${cpp}" "${h}")
endfunction()

function(qx_forms)
  cmake_parse_arguments(A "" "TARGET;GENERATOR;NAME" "STRINGS;INCLUDES" ${ARGN})
  foreach(required TARGET GENERATOR NAME)
    if(NOT A_${required})
      message(FATAL_ERROR "qx_forms: ${required} missing")
    endif()
  endforeach()
  get_filename_component(src "${A_GENERATOR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/Generated")
  set(gen qx-forms-${A_NAME})
  set(headers "")
  foreach(s ${A_STRINGS})
    list(APPEND headers "${dir}/${s}.h" "${dir}/${s}.cpp")
  endforeach()
  qx_generator_executable(${gen} "${src}" ${headers})
  # A forms source is one long run of builder calls, run once a build:
  # optimising it was most of the build's costliest compiles and bought
  # nothing (the sanitizers stay on in the sanitizer build).
  target_compile_options(${gen} PRIVATE -O0)
  target_include_directories(${gen} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}" "${dir}" ${A_INCLUDES})
  target_link_libraries(${gen} PRIVATE QxIfrFormsMain QxIfrBuilder)
  set(cpp "${dir}/${A_NAME}.cpp")
  set(h "${dir}/${A_NAME}.h")
  set(txt "${dir}/${A_NAME}.txt")
  add_custom_command(OUTPUT "${cpp}" "${h}" "${txt}"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
                     COMMAND ${gen} ${A_NAME} "${cpp}" "${h}" "${txt}"
                     DEPENDS ${gen}
                     COMMENT "Building forms ${A_NAME}"
                     VERBATIM)
  _qx_add_generated(${A_TARGET} "${dir}" "${cpp}" "${h}")
endfunction()

function(qx_font)
  cmake_parse_arguments(A "" "NAME;TARGET;CJK;HEIGHT;BASELINE;EM" "CHARS" ${ARGN})
  if(NOT A_NAME)
    message(FATAL_ERROR "qx_font: NAME missing")
  endif()
  if(NOT TARGET qx-font)
    message(FATAL_ERROR "qx_font: the font generator is not built (FreeType missing: install libfreetype-dev and pkg-config)")
  endif()
  foreach(f "${QX_FONT_LATIN}" "${QX_FONT_CJK}" "${QX_FONT_UNIFONT}")
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "qx_font: ${f} is missing (Debian packages fonts-dejavu-core, fonts-wqy-microhei and unifont)")
    endif()
  endforeach()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/Generated")
  set(args --latin "${QX_FONT_LATIN}" --cjk-font "${QX_FONT_CJK}" --unifont "${QX_FONT_UNIFONT}")
  if(A_CJK)
    list(APPEND args --cjk ${A_CJK})
  endif()
  foreach(opt HEIGHT BASELINE EM)
    if(A_${opt})
      string(TOLOWER ${opt} lower)
      list(APPEND args --${lower} ${A_${opt}})
    endif()
  endforeach()
  set(chars "")
  foreach(c ${A_CHARS})
    get_filename_component(c "${c}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(files "${c}")
    if(c MATCHES "\\.strings$")
      # The other languages' texts of a string source need their glyphs too.
      get_filename_component(srcdir "${c}" DIRECTORY)
      get_filename_component(stem "${c}" NAME_WE)
      file(GLOB translations CONFIGURE_DEPENDS "${srcdir}/Lang/${stem}.*.strings")
      list(SORT translations)
      list(APPEND files ${translations})
    endif()
    foreach(f ${files})
      list(APPEND args --chars "${f}")
      list(APPEND chars "${f}")
    endforeach()
  endforeach()
  set(targets "")
  if(A_TARGET)
    _qx_generated_targets(${A_TARGET} targets)
  endif()

  if(QX_FACE STREQUAL "host")
    # Rasterising is the slow part and many tests ask for the same font: each
    # set of arguments is rasterised once into Generated/Fonts/<hash>.bin, and
    # every caller embeds that file (incbin).
    string(SHA1 key "${args}")
    string(SUBSTRING "${key}" 0 16 key)
    set(bin "${CMAKE_BINARY_DIR}/Generated/Fonts/${key}.bin")
    get_property(known GLOBAL PROPERTY QX_FONT_${key})
    if(NOT known)
      add_custom_command(OUTPUT "${bin}"
                         COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/Generated/Fonts"
                         COMMAND qx-font ${args} --out "${bin}"
                         DEPENDS qx-font "${QX_FONT_LATIN}" "${QX_FONT_CJK}" "${QX_FONT_UNIFONT}" ${chars}
                         COMMENT "Rasterising the glyph font ${A_NAME}"
                         VERBATIM)
      add_custom_target(qx-font-${key} DEPENDS "${bin}")
      set_property(GLOBAL PROPERTY QX_FONT_${key} TRUE)
    endif()
    if(targets)
      set(cpp "${dir}/${A_NAME}.cpp")
      set(h "${dir}/${A_NAME}.h")
      add_custom_command(OUTPUT "${cpp}" "${h}"
                         COMMAND ${CMAKE_COMMAND} -DBIN=${bin} -DSYMBOL=${A_NAME} -DCPP=${cpp} -DHEADER=${h}
                                 -P "${QX_ROOT}/cmake/QxFontEmbed.cmake"
                         DEPENDS "${bin}" qx-font-${key} "${QX_ROOT}/cmake/QxFontEmbed.cmake"
                         COMMENT "Embedding the glyph font ${A_NAME}"
                         VERBATIM)
      _qx_add_generated(${A_TARGET} "${dir}" "${cpp}" "${h}")
    else()
      add_custom_target(${A_NAME}-font ALL)
      add_dependencies(${A_NAME}-font qx-font-${key})
    endif()
    set(${A_NAME}_FILE "${bin}" PARENT_SCOPE)
    return()
  endif()

  # Firmware face: the blob as an array, generated per caller.
  set(bin "${dir}/${A_NAME}.bin")
  list(APPEND args --out "${bin}")
  set(outputs "${bin}")
  if(targets)
    set(cpp "${dir}/${A_NAME}.cpp")
    set(h "${dir}/${A_NAME}.h")
    list(APPEND args --cpp "${cpp}" --header "${h}" --symbol ${A_NAME} --embed array)
    list(APPEND outputs "${cpp}" "${h}")
  endif()
  add_custom_command(OUTPUT ${outputs}
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
                     COMMAND qx-font ${args}
                     DEPENDS qx-font "${QX_FONT_LATIN}" "${QX_FONT_CJK}" "${QX_FONT_UNIFONT}" ${chars}
                     COMMENT "Rasterising the glyph font ${A_NAME}"
                     VERBATIM)
  if(targets)
    _qx_add_generated(${A_TARGET} "${dir}" "${cpp}" "${h}")
  else()
    add_custom_target(${A_NAME}-font ALL DEPENDS "${bin}")
  endif()
  set(${A_NAME}_FILE "${bin}" PARENT_SCOPE)
endfunction()

# The generator programs themselves, defined once for the whole build. The
# host face adds the same folders again from Tools/ for their tests.
set(QX_GENERATORS_DEFINING ON)
foreach(gen StringCompiler IfrBuilder FontGenerator)
  add_subdirectory("${QX_ROOT}/Tools/${gen}" "${CMAKE_BINARY_DIR}/Generators/${gen}")
endforeach()
unset(QX_GENERATORS_DEFINING)
