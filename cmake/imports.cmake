# Fails unless each program imports only DLLs of Windows itself: linked
# statically, it runs from wherever it is unpacked.
#   cmake -DOBJDUMP=<x86_64-w64-mingw32-objdump> -DPROGRAMS=<a.exe;b.exe> -P imports.cmake
cmake_minimum_required(VERSION 3.25)
set(system_dlls kernel32.dll msvcrt.dll advapi32.dll user32.dll ntdll.dll
    bcrypt.dll ws2_32.dll shell32.dll ole32.dll)
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND "${OBJDUMP}" -p "${program}" OUTPUT_VARIABLE dump
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${program} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
  if(NOT names)
    message(FATAL_ERROR "${program}: no imports found")
  endif()
  foreach(line IN LISTS names)
    string(REPLACE "DLL Name: " "" dll "${line}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST system_dlls)
      message(FATAL_ERROR "${program} imports ${dll}, which Windows does not have")
    endif()
  endforeach()
  message(STATUS "${program}: ${names}")
endforeach()
