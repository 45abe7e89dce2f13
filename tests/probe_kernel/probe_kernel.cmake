# The probe kernel: the fixture kernel that bootimage carries by default
# and every boot test runs. Built with the host toolchain for the kernel
# code model and linked with --emit-relocs, like a real kernel.
#
# probe_kernel_link(OUTPUT SHIFT) links it at virtual 0xFFFFFFFF81000000 +
# SHIFT for physical 0x1000000 (SHIFT a multiple of 2 MiB).
include_guard(GLOBAL)

set(PROBE_KERNEL_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
set(PROBE_KERNEL_BINARY_DIR ${PROJECT_BINARY_DIR}/probe_kernel CACHE INTERNAL "")
# Like a kernel's link: segments aligned to 2 MiB, relocations kept.
set(PROBE_KERNEL_LINK_FLAGS -T ${PROBE_KERNEL_SOURCE_DIR}/probe.ld --emit-relocs -z max-page-size=0x200000
    -z noexecstack --build-id=none CACHE INTERNAL "")
set(PROBE_BLOB_BYTES 0x300000) # incompressible data, 3 MiB
file(MAKE_DIRECTORY ${PROBE_KERNEL_BINARY_DIR})

add_executable(probe_make_blob ${PROBE_KERNEL_SOURCE_DIR}/make_blob.cpp)
target_link_libraries(probe_make_blob PRIVATE tools_common)

set(probe_blob ${PROBE_KERNEL_BINARY_DIR}/blob.bin)
set(probe_blob_header ${PROBE_KERNEL_BINARY_DIR}/probe_blob.h)
add_custom_command(OUTPUT ${probe_blob} ${probe_blob_header}
  COMMAND probe_make_blob ${PROBE_BLOB_BYTES} ${probe_blob} ${probe_blob_header}
  DEPENDS probe_make_blob
  VERBATIM)

add_library(probe_kernel_objs OBJECT
  ${PROBE_KERNEL_SOURCE_DIR}/entry.S
  ${PROBE_KERNEL_SOURCE_DIR}/fixtures.S
  ${PROBE_KERNEL_SOURCE_DIR}/probe_main.cpp)
target_include_directories(probe_kernel_objs PRIVATE ${PROBE_KERNEL_SOURCE_DIR} ${PROBE_KERNEL_BINARY_DIR}
                           ${BOOT_SOURCE_ROOT})
target_compile_definitions(probe_kernel_objs PRIVATE PROBE_BLOB_FILE="${probe_blob}")
set(probe_codegen -ffreestanding -nostdlib -fno-pic -fno-pie -mcmodel=kernel -mno-red-zone
    -mgeneral-regs-only -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-builtin -fcf-protection=none -O2 -g0)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND probe_codegen -fno-tree-loop-distribute-patterns)
endif()
target_compile_options(probe_kernel_objs PRIVATE ${probe_codegen} ${BOOT_WARNINGS})
set_source_files_properties(${PROBE_KERNEL_SOURCE_DIR}/fixtures.S PROPERTIES OBJECT_DEPENDS ${probe_blob})
set_source_files_properties(${PROBE_KERNEL_SOURCE_DIR}/probe_main.cpp PROPERTIES OBJECT_DEPENDS ${probe_blob_header})

function(probe_kernel_link output shift)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_LINKER} ${PROBE_KERNEL_LINK_FLAGS} --defsym=PROBE_VIRT_SHIFT=${shift}
            -o ${output} $<TARGET_OBJECTS:probe_kernel_objs>
    DEPENDS probe_kernel_objs $<TARGET_OBJECTS:probe_kernel_objs> ${PROBE_KERNEL_SOURCE_DIR}/probe.ld
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking the probe kernel at virtual shift ${shift}")
endfunction()

set(PROBE_KERNEL_ELF ${PROBE_KERNEL_BINARY_DIR}/probe_kernel.elf CACHE INTERNAL "")
probe_kernel_link(${PROBE_KERNEL_ELF} 0)
add_custom_target(probe_kernel DEPENDS ${PROBE_KERNEL_ELF})
