# Two builds of the same boot sources.
#
# boot_component(NAME SOURCES ... [IMAGE_SOURCES ...] [DEPENDS comp ...])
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

# Code generation of the image: freestanding, position independent, no
# floating-point or vector registers, no red zone (exception handlers run on
# the interrupted stack), nothing that needs run-time support.
set(BOOT_IMAGE_CODEGEN
  -include ${BOOT_SOURCE_ROOT}/arch/x86/hidden.h
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fPIE -fvisibility=hidden -mno-red-zone -mgeneral-regs-only
  -fno-builtin -fno-common -fno-plt -O2)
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
set(BOOT_IMAGE_LINK_FLAGS -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-z,norelro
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

function(boot_component name)
  cmake_parse_arguments(BC "" "" "SOURCES;IMAGE_SOURCES;DEPENDS" ${ARGN})

  add_library(${name}_host STATIC ${BC_SOURCES})
  target_include_directories(${name}_host PUBLIC ${BOOT_SOURCE_ROOT})
  target_compile_options(${name}_host PRIVATE ${BOOT_WARNINGS} ${BOOT_HOST_SANITIZE})
  target_link_options(${name}_host INTERFACE ${BOOT_HOST_SANITIZE})

  add_library(${name}_imgflags STATIC ${BC_SOURCES})
  target_include_directories(${name}_imgflags PUBLIC ${BOOT_SOURCE_ROOT})

  add_library(${name}_image OBJECT ${BC_SOURCES} ${BC_IMAGE_SOURCES})
  target_include_directories(${name}_image PUBLIC ${BOOT_SOURCE_ROOT})
  boot_image_codegen("${name}_imgflags;${name}_image" "${BC_SOURCES};${BC_IMAGE_SOURCES}")

  # Linked once every folder is known (boot_link_components): subsystems
  # call each other both ways, and a folder may still be empty.
  set_property(GLOBAL PROPERTY BOOT_DEPENDS_${name} ${BC_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY BOOT_HOSTED_COMPONENTS ${name})
  set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_COMPONENTS ${name}_image)
endfunction()

# Links each component to those it names that exist. Static libraries may
# depend on each other in a cycle; CMake repeats them on the link line.
function(boot_link_components)
  get_property(names GLOBAL PROPERTY BOOT_HOSTED_COMPONENTS)
  foreach(name ${names})
    get_property(deps GLOBAL PROPERTY BOOT_DEPENDS_${name})
    foreach(dep ${deps})
      if(TARGET ${dep}_host)
        target_link_libraries(${name}_host PUBLIC ${dep}_host)
        target_link_libraries(${name}_imgflags PUBLIC ${dep}_imgflags)
      endif()
    endforeach()
  endforeach()
endfunction()

# Sources of a component that exist only in the image (C-library exports,
# the image side of a machine seam).
function(boot_image_only name)
  add_library(${name}_image OBJECT ${ARGN})
  target_include_directories(${name}_image PUBLIC ${BOOT_SOURCE_ROOT})
  boot_image_codegen(${name}_image "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_COMPONENTS ${name}_image)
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
    target_compile_options(${target} PRIVATE ${BOOT_WARNINGS} ${BOOT_HOST_SANITIZE})
    target_link_options(${target} PRIVATE ${BOOT_HOST_SANITIZE})
    foreach(dep ${BT_DEPENDS})
      target_link_libraries(${target} PRIVATE ${dep}_${variant})
    endforeach()
    target_link_libraries(${target} PRIVATE sim_main sim test_support ${BT_LIBS} GTest::gtest)
    gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
