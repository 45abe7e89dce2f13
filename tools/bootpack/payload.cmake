# The payload that bootimage carries: a kernel ELF packed by bootpack (the
# probe kernel unless BOOT_KERNEL_ELF names another), and the facts about
# it that the final layout step writes into the image. Included by the
# directory that links the protected-mode part, which incbins the payload.
include(${PROJECT_SOURCE_DIR}/probe_kernel/probe_kernel.cmake)

set(BOOT_KERNEL_ELF "" CACHE FILEPATH "Kernel ELF that bootimage carries (empty: the probe kernel)")
# The packing waits for the probe kernel's own target: otherwise every
# target that packs would link the probe kernel too, and a Makefiles tree
# runs those links at once.
if(BOOT_KERNEL_ELF)
  set(image_kernel ${BOOT_KERNEL_ELF})
  set(image_kernel_target "")
else()
  set(image_kernel ${PROBE_KERNEL_ELF})
  set(image_kernel_target probe_kernel)
endif()

set(IMAGE_PAYLOAD ${CMAKE_CURRENT_BINARY_DIR}/payload.bin CACHE INTERNAL "")
set(IMAGE_KERNEL_FACTS ${CMAKE_CURRENT_BINARY_DIR}/kernel_facts.txt CACHE INTERNAL "")
set(IMAGE_UNPACKED ${CMAKE_CURRENT_BINARY_DIR}/unpacked.bin CACHE INTERNAL "")
set(IMAGE_KERNEL ${image_kernel} CACHE INTERNAL "")
add_custom_command(OUTPUT ${IMAGE_PAYLOAD} ${IMAGE_KERNEL_FACTS} ${IMAGE_UNPACKED}
  COMMAND bootpack --kernel ${image_kernel} --payload ${IMAGE_PAYLOAD} --facts ${IMAGE_KERNEL_FACTS}
          --unpacked ${IMAGE_UNPACKED}
  DEPENDS bootpack ${image_kernel} ${image_kernel_target}
  VERBATIM
  COMMENT "Packing the kernel into the payload")
add_custom_target(image_payload DEPENDS ${IMAGE_PAYLOAD} ${IMAGE_KERNEL_FACTS})

# The kernel of real size (probe_kernel/ at the top), packed for the second
# image, bootimage_large, which the boot tests run on every road as well.
set(large_dir ${CMAKE_CURRENT_BINARY_DIR}/large)
file(MAKE_DIRECTORY ${large_dir})
set(IMAGE_LARGE_PAYLOAD ${large_dir}/payload.bin CACHE INTERNAL "")
set(IMAGE_LARGE_KERNEL_FACTS ${large_dir}/kernel_facts.txt CACHE INTERNAL "")
add_custom_command(OUTPUT ${IMAGE_LARGE_PAYLOAD} ${IMAGE_LARGE_KERNEL_FACTS}
  COMMAND bootpack --kernel ${PROBE_KERNEL_LARGE_ELF} --payload ${IMAGE_LARGE_PAYLOAD}
          --facts ${IMAGE_LARGE_KERNEL_FACTS}
  DEPENDS bootpack ${PROBE_KERNEL_LARGE_ELF} probe_kernel_large
  VERBATIM
  COMMENT "Packing the kernel of real size (about a minute)")
add_custom_target(image_large_payload DEPENDS ${IMAGE_LARGE_PAYLOAD} ${IMAGE_LARGE_KERNEL_FACTS})
