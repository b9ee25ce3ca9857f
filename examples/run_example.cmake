# Runs COMMAND (a list) and fails unless it exits 0 with exactly the standard output in the
# file EXPECTED.
execute_process(COMMAND ${COMMAND} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
                TIMEOUT 100)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "exit status ${status}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT out STREQUAL expected)
    message(FATAL_ERROR "standard output differs\nexpected:\n${expected}\ngot:\n${out}\nstderr:\n${err}")
endif()
