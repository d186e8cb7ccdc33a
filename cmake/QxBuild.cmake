# The build rules every library, module and test of the project is declared with.
#
#   qx_library(NAME <name> SOURCES ... [HOST_SOURCES ...] [FIRMWARE_SOURCES ...]
#              [LIBRARIES ...] [HOST_LIBRARIES ...] [INCLUDES ...])
#     A library class instance. On the host face a static library (position
#     independent, linked into each image that uses it, so every image has its own
#     copy); on the firmware face two static COFF libraries, <name>_IA32 and <name>_X64,
#     each built only when an image of that architecture links it (IA32 for PEIMs,
#     X64 for the rest); a library no image links yet is built for X64 alone, so it
#     still proves it is firmware.
#
#   qx_module(NAME <name> TYPE PEIM|DXE_DRIVER|DXE_SMM_DRIVER|UEFI_APPLICATION
#             GUID <file guid> ENTRY <function> SOURCES ... [LIBRARIES ...] [INCLUDES ...])
#     A deliverable. Host face: <name>_obj (object library for unit tests) and the
#     image <name> (a shared object exporting only _ModuleEntryPoint, in
#     <build>/Images with a <name>.module descriptor the simulator reads).
#     Firmware face: <name>.efi, IA32 PE32 for PEIMs, X64 PE32+ otherwise.
#
#   qx_test(NAME <name> SOURCES ... [LIBRARIES ...])
#     A GoogleTest program; CTest runs each test case in its own process.
#
#   qx_host_tool(NAME <name> SOURCES ... [LIBRARIES ...])
#     A host program (generator, simulator); full C++ with the hosted library.

set(QX_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")
get_filename_component(QX_ROOT "${QX_ROOT}" ABSOLUTE)
set(QX_INCLUDE_DIRS "${QX_ROOT}/Platform/Include" "${QX_ROOT}/Include")
set(QX_IMAGE_DIR "${CMAKE_BINARY_DIR}/Images")
file(MAKE_DIRECTORY "${QX_IMAGE_DIR}")

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# Flags of code that is firmware on both faces: module code and library classes.
set(QX_FIRMWARE_CODE_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -Wall -Wextra
    -Wno-unused-parameter -Wno-missing-field-initializers)

if(QX_FACE STREQUAL "host")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  if(QX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
  # Module code unwinds only when the platform ends a boot (a reset); keep the
  # tables so that the host exception can pass through its frames.
  list(APPEND QX_FIRMWARE_CODE_FLAGS -fasynchronous-unwind-tables -fvisibility=hidden
       -fvisibility-inlines-hidden)
  set(QX_FACE_DEFINES QX_HOST=1)
elseif(QX_FACE STREQUAL "firmware")
  find_program(QX_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
  find_program(QX_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
  set(CMAKE_AR "${QX_LLVM_AR}" CACHE FILEPATH "" FORCE)
  set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qc <TARGET> <OBJECTS>")
  set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_AR> s <TARGET>")
  # Images are linked by lld-link directly: no C runtime, no default libraries.
  set(CMAKE_CXX_LINK_EXECUTABLE "${QX_LLD_LINK} /nologo <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
  set(CMAKE_CXX_FLAGS_MINSIZEREL "-Os")
  set(QX_FACE_DEFINES QX_FIRMWARE=1)
  list(APPEND QX_FIRMWARE_CODE_FLAGS -ffreestanding -mno-red-zone -mno-stack-arg-probe
       -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -fshort-wchar
       -fno-pic -fno-exceptions -ffunction-sections -fdata-sections
       # No C runtime runs constructors in an image: a global that needs one would stay unset.
       -Werror=global-constructors)
  set(QX_TARGET_IA32 i686-pc-windows-msvc)
  set(QX_TARGET_X64 x86_64-pc-windows-msvc)
else()
  message(FATAL_ERROR "QX_FACE must be host or firmware")
endif()

function(_qx_firmware_flags target arch)
  target_compile_options(${target} PRIVATE --target=${QX_TARGET_${arch}} ${QX_FIRMWARE_CODE_FLAGS})
  target_compile_definitions(${target} PRIVATE ${QX_FACE_DEFINES} QX_${arch}=1)
endfunction()

function(qx_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;HOST_SOURCES;FIRMWARE_SOURCES;LIBRARIES;HOST_LIBRARIES;INCLUDES" ${ARGN})
  if(QX_FACE STREQUAL "host")
    add_library(${A_NAME} STATIC ${A_SOURCES} ${A_HOST_SOURCES})
    target_include_directories(${A_NAME} PUBLIC ${QX_INCLUDE_DIRS} ${A_INCLUDES}
                               "${QX_ROOT}/Platform/Host/Include")
    target_compile_options(${A_NAME} PRIVATE ${QX_FIRMWARE_CODE_FLAGS})
    target_compile_definitions(${A_NAME} PUBLIC ${QX_FACE_DEFINES})
    target_link_libraries(${A_NAME} PUBLIC ${A_LIBRARIES} ${A_HOST_LIBRARIES})
  else()
    set_property(GLOBAL APPEND PROPERTY QX_FIRMWARE_LIBRARIES ${A_NAME})
    foreach(arch IA32 X64)
      # Built on demand: the images that link it pull it in (see _qx_resolve_library_arches).
      add_library(${A_NAME}_${arch} STATIC EXCLUDE_FROM_ALL ${A_SOURCES} ${A_FIRMWARE_SOURCES})
      target_include_directories(${A_NAME}_${arch} PUBLIC ${QX_INCLUDE_DIRS} ${A_INCLUDES})
      _qx_firmware_flags(${A_NAME}_${arch} ${arch})
      foreach(lib ${A_LIBRARIES})
        target_link_libraries(${A_NAME}_${arch} PUBLIC ${lib}_${arch})
      endforeach()
    endforeach()
  endif()
endfunction()

# Firmware face, end of configure: every library that no image links keeps its
# X64 copy in the default build; the copies images link are built through them.
function(_qx_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _qx_collect_targets("${sub}" sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_qx_resolve_library_arches)
  _qx_collect_targets("${CMAKE_SOURCE_DIR}" all_targets)
  set(pending "")
  foreach(target ${all_targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${target} LINK_LIBRARIES)
      if(libs)
        list(APPEND pending ${libs})
      endif()
    endif()
  endforeach()
  set(linked "")
  while(pending)
    list(POP_FRONT pending lib)
    if(NOT TARGET ${lib} OR lib IN_LIST linked)
      continue()
    endif()
    list(APPEND linked ${lib})
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND pending ${deps})
    endif()
  endwhile()
  get_property(libraries GLOBAL PROPERTY QX_FIRMWARE_LIBRARIES)
  foreach(name ${libraries})
    if(NOT ${name}_IA32 IN_LIST linked AND NOT ${name}_X64 IN_LIST linked)
      set_target_properties(${name}_X64 PROPERTIES EXCLUDE_FROM_ALL FALSE)
    endif()
  endforeach()
endfunction()

if(QX_FACE STREQUAL "firmware")
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _qx_resolve_library_arches)
endif()

function(qx_module)
  cmake_parse_arguments(A "" "NAME;TYPE;GUID;ENTRY" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  foreach(required NAME TYPE GUID ENTRY SOURCES)
    if(NOT A_${required})
      message(FATAL_ERROR "qx_module: ${required} missing")
    endif()
  endforeach()
  if(A_TYPE STREQUAL "PEIM")
    set(glue PeimEntryPoint.cpp)
    set(arch IA32)
    set(subsystem efi_boot_service_driver)
  elseif(A_TYPE STREQUAL "DXE_DRIVER")
    set(glue UefiImageEntryPoint.cpp)
    set(arch X64)
    set(subsystem efi_boot_service_driver)
  elseif(A_TYPE STREQUAL "DXE_SMM_DRIVER")
    set(glue SmmDriverEntryPoint.cpp)
    set(arch X64)
    set(subsystem efi_boot_service_driver)
  elseif(A_TYPE STREQUAL "UEFI_APPLICATION")
    set(glue UefiImageEntryPoint.cpp)
    set(arch X64)
    set(subsystem efi_application)
  else()
    message(FATAL_ERROR "qx_module ${A_NAME}: unknown TYPE ${A_TYPE}")
  endif()
  set(glue "${QX_ROOT}/Platform/Library/EntryPoint/${glue}")
  # The entry glue sets the service-table globals these libraries hold.
  if(A_TYPE STREQUAL "DXE_DRIVER" OR A_TYPE STREQUAL "UEFI_APPLICATION")
    list(APPEND A_LIBRARIES UefiBootServicesTableLib)
  elseif(A_TYPE STREQUAL "DXE_SMM_DRIVER")
    list(APPEND A_LIBRARIES SmmServicesTableLib UefiBootServicesTableLib)
  endif()

  if(QX_FACE STREQUAL "host")
    add_library(${A_NAME}_obj OBJECT ${A_SOURCES})
    target_include_directories(${A_NAME}_obj PUBLIC ${QX_INCLUDE_DIRS} ${A_INCLUDES}
                               "${CMAKE_CURRENT_SOURCE_DIR}")
    target_compile_options(${A_NAME}_obj PRIVATE ${QX_FIRMWARE_CODE_FLAGS})
    target_compile_definitions(${A_NAME}_obj PUBLIC ${QX_FACE_DEFINES})
    target_link_libraries(${A_NAME}_obj PUBLIC ${A_LIBRARIES} QxHostFace)

    add_library(${A_NAME} SHARED ${glue})
    target_compile_options(${A_NAME} PRIVATE ${QX_FIRMWARE_CODE_FLAGS})
    target_compile_definitions(${A_NAME} PRIVATE QX_MODULE_ENTRY=${A_ENTRY})
    target_link_libraries(${A_NAME} PRIVATE ${A_NAME}_obj)
    # Only the entry is visible: every image keeps its own copies of its libraries.
    target_link_options(${A_NAME} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
    set_target_properties(${A_NAME} PROPERTIES PREFIX "" SUFFIX ".so"
                          LIBRARY_OUTPUT_DIRECTORY "${QX_IMAGE_DIR}")
    file(WRITE "${QX_IMAGE_DIR}/${A_NAME}.module"
         "name=${A_NAME}\ntype=${A_TYPE}\nguid=${A_GUID}\nentry=${A_ENTRY}\nimage=${A_NAME}.so\n")
  else()
    add_executable(${A_NAME} ${A_SOURCES} ${glue})
    target_include_directories(${A_NAME} PRIVATE ${QX_INCLUDE_DIRS} ${A_INCLUDES}
                               "${CMAKE_CURRENT_SOURCE_DIR}")
    _qx_firmware_flags(${A_NAME} ${arch})
    target_compile_definitions(${A_NAME} PRIVATE QX_MODULE_ENTRY=${A_ENTRY})
    foreach(lib ${A_LIBRARIES} QxFirmwareFace)
      target_link_libraries(${A_NAME} PRIVATE ${lib}_${arch})
    endforeach()
    if(arch STREQUAL "IA32")
      set(machine x86)
    else()
      set(machine x64)
    endif()
    target_link_options(${A_NAME} PRIVATE /machine:${machine} /subsystem:${subsystem} /dll
                        /entry:_ModuleEntryPoint /nodefaultlib /base:0 /align:32 /filealign:32
                        /driver /opt:ref /merge:.rdata=.data /Brepro)
    set_target_properties(${A_NAME} PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY "${QX_IMAGE_DIR}")
  endif()
endfunction()

function(qx_test)
  if(NOT QX_FACE STREQUAL "host")
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT GTest_FOUND)
    # Declared but never built, so that the test folders' own settings still apply.
    add_executable(${A_NAME} EXCLUDE_FROM_ALL ${A_SOURCES})
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBRARIES} QxHost GTest::gtest GTest::gtest_main)
  target_include_directories(${A_NAME} PRIVATE "${QX_ROOT}/Platform/Host/Include" ${QX_INCLUDE_DIRS})
  target_compile_definitions(${A_NAME} PRIVATE QX_IMAGE_DIR="${QX_IMAGE_DIR}")
  gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

function(qx_host_tool)
  if(NOT QX_FACE STREQUAL "host")
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBRARIES})
  target_include_directories(${A_NAME} PRIVATE "${QX_ROOT}/Platform/Host/Include" ${QX_INCLUDE_DIRS})
endfunction()

# The build-time generators (strings, forms, glyph font) and their CMake functions.
include(QxGenerators)
