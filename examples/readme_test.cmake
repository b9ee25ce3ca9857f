# Fails unless README links each of LINKED (files), and unless the first C block after the link
# to each of EXCERPTS (files the README shows in part) is made of the file's own lines, whole and
# in the file's order.
#
# -D: README, LINKED, EXCERPTS (either may be empty).
file(READ "${README}" readme)
foreach(example IN LISTS LINKED)
    get_filename_component(name "${example}" NAME)
    string(FIND "${readme}" "(examples/${name})" link)
    if(link EQUAL -1)
        message(FATAL_ERROR "${README} does not link examples/${name}")
    endif()
endforeach()

# Strings only, no lists: C lines hold ';' and brackets.
foreach(example IN LISTS EXCERPTS)
    get_filename_component(name "${example}" NAME)
    file(READ "${example}" text)
    string(FIND "${readme}" "(examples/${name})" link)
    if(link EQUAL -1)
        message(FATAL_ERROR "${README} does not link examples/${name}")
    endif()
    string(SUBSTRING "${readme}" ${link} -1 rest)
    string(FIND "${rest}" "\n```c\n" open)
    if(open EQUAL -1)
        message(FATAL_ERROR "${README} has no C block after its link to examples/${name}")
    endif()
    math(EXPR open "${open} + 6")
    string(SUBSTRING "${rest}" ${open} -1 rest)
    string(FIND "${rest}" "\n```" close)
    math(EXPR close "${close} + 1")
    string(SUBSTRING "${rest}" 0 ${close} excerpt)
    # tail: the file after the line last matched, from a line's start.
    set(tail "\n${text}")
    while(NOT excerpt STREQUAL "")
        string(FIND "${excerpt}" "\n" end)
        string(SUBSTRING "${excerpt}" 0 ${end} line)
        math(EXPR end "${end} + 1")
        string(SUBSTRING "${excerpt}" ${end} -1 excerpt)
        string(FIND "${tail}" "\n${line}\n" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${README}'s excerpt of ${example} has a line that the file lacks \
after the lines before it:\n${line}")
        endif()
        string(LENGTH "\n${line}" skip)
        math(EXPR skip "${at} + ${skip}")
        string(SUBSTRING "${tail}" ${skip} -1 tail)
    endwhile()
endforeach()
