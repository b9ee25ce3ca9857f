# Sanitizer builds: -DTAZU_SANITIZE="address;undefined" (either or both) or -DTAZU_SANITIZE=thread.
# Every target is instrumented, the virtual sound device's plugins included, since alsa-lib loads
# them into the instrumented test processes. A test that owns malloc itself (the allocation-failure
# shim) cannot run beside a sanitizer and is left out of such builds.
set(TAZU_SANITIZE "" CACHE STRING "Sanitizers to build with: address;undefined or thread")
set_property(CACHE TAZU_SANITIZE PROPERTY STRINGS "" "address;undefined" "address" "undefined"
    "thread")

if(TAZU_SANITIZE)
    set(tazu_sanitize_flags "")
    foreach(kind IN LISTS TAZU_SANITIZE)
        if(NOT kind MATCHES "^(address|undefined|thread)$")
            message(FATAL_ERROR "TAZU_SANITIZE: unknown sanitizer '${kind}' "
                "(address, undefined or thread)")
        endif()
        list(APPEND tazu_sanitize_flags -fsanitize=${kind})
    endforeach()
    if("thread" IN_LIST TAZU_SANITIZE AND "address" IN_LIST TAZU_SANITIZE)
        message(FATAL_ERROR "TAZU_SANITIZE: thread and address cannot be combined")
    endif()
    # Frames for readable reports; undefined behaviour stops the process like any other finding.
    list(APPEND tazu_sanitize_flags -fno-omit-frame-pointer -g)
    if("undefined" IN_LIST TAZU_SANITIZE)
        list(APPEND tazu_sanitize_flags -fno-sanitize-recover=undefined)
    endif()
    add_compile_options(${tazu_sanitize_flags})
    # GCC's flow analysis sees through the instrumentation badly and warns about std::regex and
    # std::function internals that are initialised; the plain build keeps the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
    add_link_options(${tazu_sanitize_flags})
    message(STATUS "Sanitizers: ${TAZU_SANITIZE}")
endif()
