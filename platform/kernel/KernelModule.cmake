# Building kernel modules and platform service libraries (see README.md).
#
# add_kernel_module(NAME SOURCES src... [EXPORTS file] [INCLUDES dir...])
#   Builds NAME.ko (target module_NAME) into ${KERNEL_MODULE_OUTPUT_DIR}.
#   The module sees only the platform headers (platform/kernel/include)
#   and INCLUDES; it is linked without any library, so every symbol it
#   does not define stays an import that the loader checks. EXPORTS lists
#   the symbols it exports, one per line ('#' starts a comment).
#
# add_kernel_services(NAME SOURCES src... EXPORTS file)
#   A shared library of further platform services. EXPORTS lists C names,
#   and C++ patterns such as "ioport::*" for the test side. Its exported
#   C symbols count as platform services for the loader.
#
# kernel_test(NAME SOURCES src... [MODULES name...] [LIBS lib...] [TSAN])
#   A GoogleTest binary against the platform. MODULES are built first.
#   TSAN: the tests need the thread sanitizer; they carry the CTest label
#   "tsan" in the ThreadSanitizer configuration and run unlabelled (under
#   the address sanitizer) in the others.
include_guard(GLOBAL)

# Cache variables: the guard skips this file in every later directory.
set(KERNEL_PLATFORM_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
set(KERNEL_MODULE_OUTPUT_DIR ${CMAKE_BINARY_DIR}/modules CACHE INTERNAL "")

function(_kernel_version_script out_file list_file always)
  set(c_names ${always})
  set(cxx_patterns "")
  if(list_file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
    file(STRINGS ${list_file} lines)
    foreach(line ${lines})
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(STRIP "${line}" line)
      if(line STREQUAL "")
        continue()
      elseif(line MATCHES "::")
        list(APPEND cxx_patterns "${line}")
      else()
        list(APPEND c_names "${line}")
      endif()
    endforeach()
  endif()
  set(text "{\n  global:\n")
  foreach(n ${c_names})
    string(APPEND text "    ${n};\n")
  endforeach()
  if(cxx_patterns)
    string(APPEND text "    extern \"C++\" {\n")
    foreach(p ${cxx_patterns})
      # The second form also matches "vtable for ...", "typeinfo for ...".
      string(APPEND text "      ${p};\n      *${p};\n")
    endforeach()
    string(APPEND text "    };\n")
  endif()
  string(APPEND text "  local: *;\n};\n")
  file(GENERATE OUTPUT ${out_file} CONTENT "${text}")
endfunction()

function(add_kernel_module name)
  cmake_parse_arguments(KM "" "EXPORTS" "SOURCES;INCLUDES" ${ARGN})
  set(target module_${name})
  add_library(${target} MODULE ${KM_SOURCES} ${KERNEL_PLATFORM_DIR}/module/this_module.c)
  list(GET KM_SOURCES 0 first)
  get_filename_component(first ${first} ABSOLUTE)
  file(RELATIVE_PATH modfile ${PROJECT_SOURCE_DIR} ${first})
  string(REGEX REPLACE "\\.[^./]*$" "" modfile "${modfile}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.ko.map)
  set(exports_file "")
  if(KM_EXPORTS)
    get_filename_component(exports_file ${KM_EXPORTS} ABSOLUTE)
  endif()
  _kernel_version_script(${script} "${exports_file}" "init_module;cleanup_module;__this_module")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".ko"
    LIBRARY_OUTPUT_DIRECTORY ${KERNEL_MODULE_OUTPUT_DIR}
    LINK_DEPENDS ${script})
  target_include_directories(${target} PRIVATE ${KERNEL_PLATFORM_DIR}/include ${KM_INCLUDES})
  target_compile_definitions(${target} PRIVATE KBUILD_MODNAME="${name}" KBUILD_MODFILE="${modfile}")
  target_compile_options(${target} PRIVATE ${BOOT_WARNINGS} ${BOOT_HOST_SANITIZE}
    -O2 -fPIC -fno-common -fno-stack-protector -U_FORTIFY_SOURCE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
    # These checks need the C++ run-time type information, which a module
    # does not link.
    $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function,vptr>)
  # -Bsymbolic: the module binds its own symbols to itself (the C library
  # also has an init_module).
  target_link_options(${target} PRIVATE -nostdlib -Wl,-Bsymbolic -Wl,--version-script=${script})
endfunction()

function(add_kernel_services name)
  cmake_parse_arguments(KS "" "EXPORTS" "SOURCES" ${ARGN})
  get_filename_component(exports_file ${KS_EXPORTS} ABSOLUTE)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  _kernel_version_script(${script} "${exports_file}" "__kernel_services")
  set(marker ${KERNEL_PLATFORM_DIR}/module/services_marker.c)
  # Every service library defines the same marker as the platform library;
  # AddressSanitizer would take the copies for a one-definition violation,
  # so every copy of the marker, the platform's too, is left uninstrumented.
  set_source_files_properties(${marker} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES COMPILE_OPTIONS "-fno-sanitize=address")
  add_library(${name} SHARED ${KS_SOURCES} ${marker})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${script})
  target_compile_options(${name} PRIVATE ${BOOT_WARNINGS} ${BOOT_HOST_SANITIZE})
  target_link_options(${name} PRIVATE ${BOOT_HOST_SANITIZE} -Wl,--version-script=${script})
  target_link_libraries(${name} PUBLIC kernel_platform)
endfunction()

function(kernel_test name)
  cmake_parse_arguments(KT "TSAN" "" "SOURCES;MODULES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_compile_options(${name} PRIVATE ${BOOT_WARNINGS} ${BOOT_HOST_SANITIZE})
  target_link_options(${name} PRIVATE ${BOOT_HOST_SANITIZE})
  target_link_libraries(${name} PRIVATE kernel_platform ${KT_LIBS} GTest::gtest GTest::gtest_main)
  foreach(m ${KT_MODULES})
    add_dependencies(${name} module_${m})
  endforeach()
  set(labels "")
  if(KT_TSAN AND BOOT_SANITIZE_THREAD)
    set(labels tsan)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}")
endfunction()
