# require_test_tools(<group> <ready-var> [PROGRAMS <variable> <program>...]
#                    [FILES <path>...] [CASES <test>...] [LABELS <label>...]
#                    [MISSING <var>])
#
# Finds the programs (each into its cache variable) and checks the files
# that the tests of <group> need; <ready-var> tells the caller whether to
# register them. A missing one never makes the suite shrink unseen: when
# tools are required (BOOT_REQUIRE_TEST_TOOLS, or CI=true in the
# environment) configuring stops with an error that names it; otherwise a
# warning names it and each of CASES (or one "<group>.skipped" when none
# are named) is registered as a test that ctest reports as skipped.
# MISSING <var> receives what is missing ("program objcopy, file ..."), or
# nothing.
option(BOOT_REQUIRE_TEST_TOOLS "Fail the configure step when a test's tool or file is missing" OFF)
set(BOOT_OVMF_DIR /usr/share/OVMF CACHE PATH "Folder of the OVMF firmware images")
set(BOOT_OVMF_KEY_DIR /usr/share/ovmf CACHE PATH "Folder of the OVMF test key (PkKek-1-snakeoil)")
set(BOOT_SYSTEMD_BOOT_EFI /usr/lib/systemd/boot/efi/systemd-bootx64.efi CACHE FILEPATH
    "The x64 EFI binary of systemd-boot, a third-party boot manager the UEFI cases run")

function(require_test_tools group ready)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "MISSING" "PROGRAMS;FILES;CASES;LABELS")
  set(missing "")
  set(programs ${arg_PROGRAMS})
  while(programs)
    list(POP_FRONT programs variable program)
    find_program(${variable} ${program})
    if(NOT ${variable})
      list(APPEND missing "program ${program}")
    endif()
  endwhile()
  foreach(file ${arg_FILES})
    if(NOT EXISTS ${file})
      list(APPEND missing "file ${file}")
    endif()
  endforeach()
  list(JOIN missing ", " what)
  if(arg_MISSING)
    set(${arg_MISSING} "${what}" PARENT_SCOPE)
  endif()
  if(NOT missing)
    set(${ready} TRUE PARENT_SCOPE)
    return()
  endif()
  set(${ready} FALSE PARENT_SCOPE)

  set(why "tests/${group}: missing ${what} (scripts/install-deps.sh installs the packages)")
  if(BOOT_REQUIRE_TEST_TOOLS OR "$ENV{CI}" STREQUAL "true")
    # Every folder still reports its own before the configure step fails.
    message(SEND_ERROR "${why}")
    return()
  endif()
  if(NOT arg_CASES)
    set(arg_CASES ${group}.skipped)
  endif()
  list(JOIN arg_CASES ", " names)
  message(WARNING "${why}; reported as skipped: ${names}")
  foreach(name ${arg_CASES})
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${why}")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
    if(arg_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
    endif()
  endforeach()
endfunction()

# firmware_test_environment(): hands the firmware paths above to every test
# of the current folder, whose scripts read them from the environment.
function(firmware_test_environment)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_tests_properties(${tests} PROPERTIES ENVIRONMENT
      "BOOT_OVMF_DIR=${BOOT_OVMF_DIR};BOOT_OVMF_KEY_DIR=${BOOT_OVMF_KEY_DIR};BOOT_SYSTEMD_BOOT_EFI=${BOOT_SYSTEMD_BOOT_EFI}")
  endif()
endfunction()
