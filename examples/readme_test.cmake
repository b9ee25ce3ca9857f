# Fails unless README holds each of EXAMPLES (a list of files) verbatim.
#
# -D: README, EXAMPLES.
file(READ "${README}" readme)
foreach(example IN LISTS EXAMPLES)
    file(READ "${example}" text)
    string(FIND "${readme}" "${text}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${README} does not show ${example} as it is")
    endif()
endforeach()
