# Runs COMMAND (a list) and fails unless it exits 0 with the standard output in the file
# EXPECTED. The lines starting with each of PREFIXES (a list) are compared as a sequence of their
# own: lines written by different threads (the caller's and the listener's) interleave as they
# happen, while each thread's lines keep their order. Without PREFIXES the whole output must match.
# CONTROL, when given, is written as the virtual device's control file (in TAZU_VIRTUAL_DIR, which
# is made afresh) before COMMAND runs.
if(DEFINED CONTROL)
    if("$ENV{TAZU_VIRTUAL_DIR}" STREQUAL "")
        message(FATAL_ERROR "CONTROL needs TAZU_VIRTUAL_DIR in the environment")
    endif()
    file(REMOVE_RECURSE "$ENV{TAZU_VIRTUAL_DIR}")
    file(WRITE "$ENV{TAZU_VIRTUAL_DIR}/control" "${CONTROL}\n")
endif()
execute_process(COMMAND ${COMMAND} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
                TIMEOUT 100)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "exit status ${status}\nstdout:\n${out}\nstderr:\n${err}")
endif()

# lines_with(prefix text var): the lines of text that start with prefix, in order.
function(lines_with prefix text var)
    string(REPLACE "\n" ";" lines "${text}")
    set(kept "")
    foreach(line IN LISTS lines)
        string(FIND "${line}" "${prefix}" at)
        if(at EQUAL 0)
            list(APPEND kept "${line}")
        endif()
    endforeach()
    set(${var} "${kept}" PARENT_SCOPE)
endfunction()

if(NOT PREFIXES)
    if(NOT out STREQUAL expected)
        message(FATAL_ERROR "standard output differs\nexpected:\n${expected}\ngot:\n${out}\nstderr:\n${err}")
    endif()
    return()
endif()
string(REPLACE "\n" ";" all_expected "${expected}")
string(REPLACE "\n" ";" all_out "${out}")
list(LENGTH all_expected expected_count)
list(LENGTH all_out out_count)
if(NOT expected_count EQUAL out_count)
    message(FATAL_ERROR "standard output has other lines\nexpected:\n${expected}\ngot:\n${out}\nstderr:\n${err}")
endif()
foreach(prefix IN LISTS PREFIXES)
    lines_with("${prefix}" "${expected}" want)
    lines_with("${prefix}" "${out}" got)
    if(NOT want STREQUAL got)
        message(FATAL_ERROR "the lines starting '${prefix}' differ\nexpected:\n${expected}\ngot:\n${out}\nstderr:\n${err}")
    endif()
endforeach()
