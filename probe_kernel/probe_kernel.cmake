# The probe kernel: the fixture kernel that bootimage carries by default
# and every boot test runs. Built with the host toolchain for the kernel
# code model and linked with --emit-relocs, like a real kernel.
#
# probe_kernel_link(OUTPUT SHIFT [OBJECTS]) links it (or the objects of
# another variant) at virtual 0xFFFFFFFF81000000 + SHIFT for physical
# 0x1000000 (SHIFT a multiple of 2 MiB).
include_guard(GLOBAL)

set(PROBE_KERNEL_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
set(PROBE_KERNEL_BINARY_DIR ${PROJECT_BINARY_DIR}/probe_kernel CACHE INTERNAL "")
# Like a kernel's link: segments aligned to 2 MiB, relocations kept.
set(PROBE_KERNEL_LINK_FLAGS -T ${PROBE_KERNEL_SOURCE_DIR}/probe.ld --emit-relocs -z max-page-size=0x200000
    -z noexecstack --build-id=none CACHE INTERNAL "")
file(MAKE_DIRECTORY ${PROBE_KERNEL_BINARY_DIR})

add_executable(probe_make_blob ${PROBE_KERNEL_SOURCE_DIR}/make_blob.cpp)
target_link_libraries(probe_make_blob PRIVATE tools_common)

set(probe_codegen -ffreestanding -nostdlib -fno-pic -fno-pie -mcmodel=kernel -mno-red-zone
    -mgeneral-regs-only -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-builtin -fcf-protection=none -O2 -g0)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND probe_codegen -fno-tree-loop-distribute-patterns)
endif()

# probe_kernel_objects(TARGET DIR BLOB CODE RODATA DATA BSS RELOCS): the
# probe's objects with filler regions of those sizes (bytes; code, rodata,
# data generated, bss zero-initialised) and RELOCS entries in each bulk
# relocation table. Every size 0 but the blob's is today's small probe.
function(probe_kernel_objects target dir blob code rodata data bss relocs)
  file(MAKE_DIRECTORY ${dir})
  set(header ${dir}/probe_blob.h)
  set(files ${dir}/blob.bin ${dir}/code.bin ${dir}/rodata.bin ${dir}/data.bin)
  add_custom_command(OUTPUT ${files} ${header}
    COMMAND probe_make_blob ${header} BLOB random ${blob} ${dir}/blob.bin CODE code ${code} ${dir}/code.bin
            RODATA data ${rodata} ${dir}/rodata.bin DATA data ${data} ${dir}/data.bin
    DEPENDS probe_make_blob
    VERBATIM
    COMMENT "Generating the probe kernel's data blocks in ${dir}")
  # fixtures.S through a file of this variant's own, so that only its
  # objects wait for (and follow) its generated files.
  file(CONFIGURE OUTPUT ${dir}/fixtures.S CONTENT "#include \"${PROBE_KERNEL_SOURCE_DIR}/fixtures.S\"\n")
  add_library(${target} OBJECT
    ${PROBE_KERNEL_SOURCE_DIR}/entry.S
    ${dir}/fixtures.S
    ${PROBE_KERNEL_SOURCE_DIR}/probe_main.cpp)
  target_include_directories(${target} PRIVATE ${PROBE_KERNEL_SOURCE_DIR} ${dir} ${BOOT_SOURCE_ROOT})
  target_compile_definitions(${target} PRIVATE PROBE_BLOB_FILE="${dir}/blob.bin" PROBE_CODE_FILE="${dir}/code.bin"
                             PROBE_RODATA_FILE="${dir}/rodata.bin" PROBE_DATA_FILE="${dir}/data.bin"
                             PROBE_BSS_BYTES=${bss} PROBE_BULK_RELOCS=${relocs})
  target_compile_options(${target} PRIVATE ${probe_codegen} ${BOOT_WARNINGS})
  set_source_files_properties(${dir}/fixtures.S PROPERTIES OBJECT_DEPENDS "${files};${PROBE_KERNEL_SOURCE_DIR}/fixtures.S")
  # The header first; the compiler's dependency file follows it from then on.
  add_custom_target(${target}_data DEPENDS ${files} ${header})
  add_dependencies(${target} ${target}_data)
endfunction()

# Today's probe: 3 MiB of incompressible data, the fixtures only.
probe_kernel_objects(probe_kernel_objs ${PROBE_KERNEL_BINARY_DIR} 0x300000 0 0 0 0 0)

function(probe_kernel_link output shift)
  set(objs probe_kernel_objs)
  if(ARGC GREATER 2)
    set(objs ${ARGV2})
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_LINKER} ${PROBE_KERNEL_LINK_FLAGS} --defsym=PROBE_VIRT_SHIFT=${shift}
            -o ${output} $<TARGET_OBJECTS:${objs}>
    DEPENDS ${objs} $<TARGET_OBJECTS:${objs}> ${PROBE_KERNEL_SOURCE_DIR}/probe.ld
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking the probe kernel at virtual shift ${shift}")
endfunction()

set(PROBE_KERNEL_ELF ${PROBE_KERNEL_BINARY_DIR}/probe_kernel.elf CACHE INTERNAL "")
probe_kernel_link(${PROBE_KERNEL_ELF} 0)
add_custom_target(probe_kernel DEPENDS ${PROBE_KERNEL_ELF})

# A kernel of real size from the same sources: about 48 MiB unpacked (code,
# read-only and writable data that pack as a kernel's do, the blob, the
# relocation sections and lists), 20 MiB zero-initialised, 200,000 entries
# in each relocation list.
set(PROBE_KERNEL_LARGE_ELF ${PROBE_KERNEL_BINARY_DIR}/large/probe_kernel.elf CACHE INTERNAL "")
probe_kernel_objects(probe_kernel_large_objs ${PROBE_KERNEL_BINARY_DIR}/large
                     0x300000 0xC00000 0x700000 0x200000 0x1400000 200000)
# Built only for what needs it (bootimage_large, by default in the GCC build).
set_target_properties(probe_kernel_large_objs PROPERTIES EXCLUDE_FROM_ALL TRUE)
probe_kernel_link(${PROBE_KERNEL_LARGE_ELF} 0 probe_kernel_large_objs)
add_custom_target(probe_kernel_large DEPENDS ${PROBE_KERNEL_LARGE_ELF})
