# Two builds of the same boot sources.
#
# boot_component(NAME SOURCES ... [IMAGE_SOURCES ...] [HEADERS ...] [DEPENDS comp ...])
# A component of the layer graph (boot_declare): it may use only itself and
# the components it DEPENDS on, which are declared before it. Each is
# linked to what it DEPENDS on in the first two variants:
#   NAME_host      static library, normal host code (sanitizers in the test
#                  configuration); linked into GoogleTest binaries with sim/.
#   NAME_imgflags  the same sources compiled with the image's code
#                  generation, still linkable into host tests.
#   NAME_image     object library for the protected-mode part of bootimage;
#                  IMAGE_SOURCES (seam implementations, C-library exports)
#                  are compiled into this variant only.
#
# boot_test(NAME SOURCES ... DEPENDS comp ... [LIBS lib ...])
#   NAME           test binary against the _host variants
#   NAME_imgflags  the same tests against the _imgflags variants
#   Both link sim, the test-support library (tests/support) and LIBS.

set(BOOT_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/boot)
# The layer graph as configured, read by the layer check (scripts/check-layers.py).
set(BOOT_LAYERS_MANIFEST ${PROJECT_BINARY_DIR}/boot_layers.txt)

# Code generation of the image: freestanding, position independent, no
# floating-point or vector registers, no red zone (exception handlers run on
# the interrupted stack), nothing that needs run-time support.
set(BOOT_IMAGE_CODEGEN
  -include ${BOOT_SOURCE_ROOT}/arch/x86/hidden.h
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fPIE -fvisibility=hidden -mno-red-zone -mgeneral-regs-only
  -fno-builtin -fno-common -fno-plt -O2
  # One section per function and object, so that the link drops what no
  # road reaches (--gc-sections below).
  -ffunction-sections -fdata-sections)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Otherwise GCC turns the copy and fill loops into calls of memcpy/memset,
  # which are these very loops.
  list(APPEND BOOT_IMAGE_CODEGEN -fno-tree-loop-distribute-patterns)
endif()

# Most of the image runs once per boot (setup checks, placement, the EFI
# stub, the guest support), and every loader reads all of it from the file
# on every boot: it is optimised for size. The sources the boot waits on
# byte by byte keep BOOT_IMAGE_CODEGEN's -O2: the decoder's symbol loop, its
# CRC and x86 filter passes, the copy and fill routines. So does
# decompressor_main.cpp: optimising for size, GCC fills its table of port
# routines by copying a constant that would need run-time relocations.
set(BOOT_IMAGE_COLD_CODEGEN ${BOOT_IMAGE_CODEGEN} -Oz)
set(BOOT_IMAGE_SPEED_SOURCES
  xz/lzma.cpp xz/crc32.cpp xz/x86_filter.cpp
  decompressor/string.cpp decompressor/image/libc_exports.cpp
  decompressor/decompressor_main.cpp)

# Link of the image: a static position-independent executable, so that the
# linker records every absolute address it would need fixed up as a dynamic
# relocation, which the post-link check refuses.
# What nothing reaches from the entries is dropped; image.ld KEEPs the
# sections only loaders and the image builder find.
set(BOOT_IMAGE_LINK_FLAGS -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-z,norelro -Wl,--gc-sections
    -Wl,-z,noexecstack -Wl,--build-id=none -Wl,--no-undefined -Wl,--no-warn-rwx-segments)

set(BOOT_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

set(BOOT_HOST_SANITIZE "")
if(BOOT_SANITIZE_THREAD)
  # A separate configuration: ThreadSanitizer cannot share a binary with
  # AddressSanitizer. Tests that need it carry the CTest label "tsan".
  set(BOOT_HOST_SANITIZE -fsanitize=thread -fno-omit-frame-pointer)
elseif(BOOT_SANITIZE)
  set(BOOT_HOST_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
endif()

# Gives the image-code targets NAMES the size-optimised code generation,
# and the speed sources among SOURCES back their -O2 in those targets only
# (source options come after the target's).
function(boot_image_codegen names sources)
  foreach(target ${names})
    target_compile_options(${target} PRIVATE ${BOOT_WARNINGS} ${BOOT_IMAGE_COLD_CODEGEN})
    set_property(TARGET ${target} PROPERTY BOOT_IMAGE_CODE ON)
  endforeach()
  foreach(source ${sources})
    get_filename_component(absolute ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${BOOT_SOURCE_ROOT} ${absolute})
    if(relative IN_LIST BOOT_IMAGE_SPEED_SOURCES)
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS
                   $<$<BOOL:$<TARGET_PROPERTY:BOOT_IMAGE_CODE>>:-O2>)
    endif()
  endforeach()
endfunction()

# Runs the linker script SOURCE through COMPILER's preprocessor into OUTPUT,
# so that it takes its numbers from the headers the code reads them from.
# The custom target TARGET makes it, and a link that reads OUTPUT names
# both in its DEPENDS: a Makefiles tree has no rule for the file outside
# the target that makes it, and races two targets that each make it.
function(boot_preprocess_linker_script target compiler source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${compiler} -E -P -undef -x assembler-with-cpp -I${BOOT_SOURCE_ROOT}
            -MD -MF ${output}.d -MT ${output} -o ${output} ${source}
    DEPENDS ${source}
    DEPFILE ${output}.d
    VERBATIM
    COMMENT "Preprocessing the linker script ${source}")
  add_custom_target(${target} DEPENDS ${output})
endfunction()

# boot_declare(NAME FILES ... DEPENDS ...): enters a component of the
# layer graph. FILES (relative to the boot root) are all its sources and
# headers; each DEPENDS must be declared already, so the graph cannot have
# a cycle. The graph is written for the layer check (boot_write_layers).
function(boot_declare name)
  cmake_parse_arguments(BD "" "" "FILES;DEPENDS" ${ARGN})
  get_property(declared GLOBAL PROPERTY BOOT_COMPONENTS)
  if(name IN_LIST declared)
    message(FATAL_ERROR "Boot component ${name} is declared twice")
  endif()
  foreach(dep ${BD_DEPENDS})
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "Boot component ${name} DEPENDS ${dep}, which is not declared before it: "
                          "a component is declared after everything it uses, so the graph has no cycle")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY BOOT_COMPONENTS ${name})
  set_property(GLOBAL APPEND PROPERTY BOOT_CLAIMED_FILES ${BD_FILES})
  list(JOIN BD_DEPENDS " " deps)
  set(entry "component ${name}\ndepends ${deps}\n")
  foreach(file ${BD_FILES})
    string(APPEND entry "file ${file}\n")
  endforeach()
  set_property(GLOBAL APPEND_STRING PROPERTY BOOT_LAYER_MANIFEST "${entry}")
endfunction()

# Writes the graph: a block per component, "component NAME", "depends
# DEP...", then "file PATH" per file.
function(boot_write_layers path)
  get_property(manifest GLOBAL PROPERTY BOOT_LAYER_MANIFEST)
  file(CONFIGURE OUTPUT ${path} CONTENT "${manifest}")
endfunction()

# boot_component(NAME [SOURCES ...] [IMAGE_SOURCES ...] [HEADERS ...]
#                [DEPENDS comp ...])
# Without SOURCES the host variants are interface libraries (headers only,
# or seams whose host side is sim/); without any source there is no _image
# variant.
function(boot_component name)
  cmake_parse_arguments(BC "" "" "SOURCES;IMAGE_SOURCES;HEADERS;DEPENDS" ${ARGN})

  set(files "")
  foreach(file ${BC_SOURCES} ${BC_IMAGE_SOURCES} ${BC_HEADERS})
    get_filename_component(absolute ${file} ABSOLUTE)
    file(RELATIVE_PATH relative ${BOOT_SOURCE_ROOT} ${absolute})
    list(APPEND files ${relative})
  endforeach()
  boot_declare(${name} FILES ${files} DEPENDS ${BC_DEPENDS})

  if(BC_SOURCES)
    add_library(${name}_host STATIC ${BC_SOURCES})
    target_include_directories(${name}_host PUBLIC ${BOOT_SOURCE_ROOT})
    target_compile_options(${name}_host PRIVATE ${BOOT_WARNINGS} ${BOOT_HOST_SANITIZE})
    target_link_options(${name}_host INTERFACE ${BOOT_HOST_SANITIZE})
    add_library(${name}_imgflags STATIC ${BC_SOURCES})
    target_include_directories(${name}_imgflags PUBLIC ${BOOT_SOURCE_ROOT})
    set(scope PUBLIC)
  else()
    add_library(${name}_host INTERFACE)
    add_library(${name}_imgflags INTERFACE)
    target_include_directories(${name}_host INTERFACE ${BOOT_SOURCE_ROOT})
    target_include_directories(${name}_imgflags INTERFACE ${BOOT_SOURCE_ROOT})
    set(scope INTERFACE)
  endif()
  set_property(GLOBAL APPEND PROPERTY BOOT_HOSTED_COMPONENTS ${name})
  foreach(dep ${BC_DEPENDS})
    target_link_libraries(${name}_host ${scope} ${dep}_host)
    target_link_libraries(${name}_imgflags ${scope} ${dep}_imgflags)
  endforeach()

  set(image_sources ${BC_SOURCES} ${BC_IMAGE_SOURCES})
  if(image_sources)
    add_library(${name}_image OBJECT ${image_sources})
    target_include_directories(${name}_image PUBLIC ${BOOT_SOURCE_ROOT})
    set(codegen_targets ${name}_image)
    if(BC_SOURCES)
      list(PREPEND codegen_targets ${name}_imgflags)
    endif()
    boot_image_codegen("${codegen_targets}" "${image_sources}")
    set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_COMPONENTS ${name}_image)
  endif()
endfunction()

function(boot_test name)
  cmake_parse_arguments(BT "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  foreach(variant host imgflags)
    if(variant STREQUAL "host")
      set(target ${name})
    else()
      set(target ${name}_imgflags)
    endif()
    add_executable(${target} ${BT_SOURCES})
    if(variant STREQUAL "imgflags")
      set_property(TARGET ${target} PROPERTY BOOT_TEST_IMGFLAGS ON)
    endif()
    target_compile_options(${target} PRIVATE ${BOOT_WARNINGS} ${BOOT_HOST_SANITIZE})
    target_link_options(${target} PRIVATE ${BOOT_HOST_SANITIZE})
    foreach(dep ${BT_DEPENDS})
      target_link_libraries(${target} PRIVATE ${dep}_${variant})
    endforeach()
    target_link_libraries(${target} PRIVATE sim_main sim test_support ${BT_LIBS} GTest::gtest)
    gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
