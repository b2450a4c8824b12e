# The shipped library's tables: its export table holds exactly the entry points and companion functions
# below, and the DLL imports from system DLLs only (the C++ runtime and the thread library are linked in
# statically).
# Included by the build, this file registers the tests; run with -P, it checks one library.

set(CORVANTILE_EXPECTED_EXPORTS hachimi_init hachimi_init_v3
  corvantile_companion_service_abi_version
  corvantile_companion_register_roster_callback
  corvantile_companion_register_succession_screen_callback
  corvantile_companion_enable_legacy_select_driver
  corvantile_companion_pump_legacy_select_button
  corvantile_companion_apply_exact_trainee_card
  corvantile_companion_apply_exact_owned_parents
  corvantile_companion_card_select_step
  corvantile_companion_last_refusal_reason)
set(CORVANTILE_SYSTEM_DLL_PATTERN "^(KERNEL32|WS2_32|BCRYPT|MSVCRT|UCRTBASE|API-MS-WIN-CRT-[A-Z0-9-]+|API-MS-WIN-CORE-[A-Z0-9-]+)\\.DLL$")

if(NOT CMAKE_SCRIPT_MODE_FILE)
  if(WIN32)
    find_program(CORVANTILE_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
    add_test(NAME windows.dll_tables
      COMMAND ${CMAKE_COMMAND} -DFORMAT=pe -DTOOL=${CORVANTILE_OBJDUMP} -DLIBRARY=$<TARGET_FILE:corvantile>
              -P ${CMAKE_CURRENT_LIST_FILE})
  else()
    find_program(CORVANTILE_NM nm REQUIRED)
    add_test(NAME library_exports
      COMMAND ${CMAKE_COMMAND} -DFORMAT=elf -DTOOL=${CORVANTILE_NM} -DLIBRARY=$<TARGET_FILE:corvantile>
              -P ${CMAKE_CURRENT_LIST_FILE})
  endif()
  return()
endif()

function(expect_exports actual)
  list(SORT actual)
  set(expected ${CORVANTILE_EXPECTED_EXPORTS})
  list(SORT expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${LIBRARY} exports [${actual}], expected exactly [${expected}]")
  endif()
endfunction()

if(FORMAT STREQUAL "pe")
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} -p ${LIBRARY} failed: ${status}")
  endif()

  string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
  foreach(line IN LISTS import_lines)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOUPPER "${dll}" upper)
    if(NOT upper MATCHES "${CORVANTILE_SYSTEM_DLL_PATTERN}")
      message(FATAL_ERROR "${LIBRARY} imports ${dll}, which is not a system DLL")
    endif()
  endforeach()
  if(NOT import_lines)
    message(FATAL_ERROR "no import table found in ${LIBRARY}")
  endif()

  # The names are listed after this heading, up to the next blank line.
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "no export name table found in ${LIBRARY}")
  endif()
  string(SUBSTRING "${dump}" ${start} -1 names_section)
  string(FIND "${names_section}" "\n\n" end)
  string(SUBSTRING "${names_section}" 0 ${end} names_section)
  # Square brackets have a meaning in CMake lists; the entries are "<index> name" from here on.
  string(REPLACE "[" "<" names_section "${names_section}")
  string(REPLACE "]" ">" names_section "${names_section}")
  string(REGEX MATCHALL "< *[0-9]+> [^\n]+" name_lines "${names_section}")
  set(exports "")
  foreach(line IN LISTS name_lines)
    string(REGEX REPLACE "^< *[0-9]+> " "" name "${line}")
    string(STRIP "${name}" name)
    list(APPEND exports "${name}")
  endforeach()
  expect_exports("${exports}")
elseif(FORMAT STREQUAL "elf")
  execute_process(COMMAND ${TOOL} -D --defined-only -P ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} -D --defined-only ${LIBRARY} failed: ${status}")
  endif()
  string(REGEX MATCHALL "[^\n]+" symbol_lines "${dump}")
  set(exports "")
  foreach(line IN LISTS symbol_lines)
    string(REGEX REPLACE " .*$" "" name "${line}")
    list(APPEND exports "${name}")
  endforeach()
  expect_exports("${exports}")
else()
  message(FATAL_ERROR "FORMAT must be pe or elf")
endif()
