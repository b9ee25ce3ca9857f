# Builds the Debian packages of the build and checks what they hold: each file in its package,
# and the installed paths written into the files, not the folder the packages were staged in.
#
# -D: BUILD_DIR, WORK_DIR.

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

# expect_match(WHAT TEXT REGEX...): every REGEX matches TEXT.
function(expect_match what text)
    foreach(re ${ARGN})
        if(NOT text MATCHES "${re}")
            message(FATAL_ERROR "${what}: nothing matches ${re} in:\n${text}")
        endif()
    endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run(cpack ${CMAKE_CPACK_COMMAND} -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}")
file(GLOB runtime_deb "${WORK_DIR}/tazu-m-audio_*.deb")
file(GLOB dev_deb "${WORK_DIR}/tazu-m-audio-dev_*.deb")
if(NOT runtime_deb OR NOT dev_deb)
    file(GLOB all "${WORK_DIR}/*.deb")
    message(FATAL_ERROR "expected tazu-m-audio and tazu-m-audio-dev packages, found: ${all}")
endif()

run(list-runtime dpkg-deb -c "${runtime_deb}")
expect_match("runtime package" "${run_output}"
    " \\./usr/bin/tazu-play\n"
    " \\./usr/lib/[^ ]*libtazu-m-audio\\.so\\.1\\.[0-9.]+\n"
    " \\./usr/lib/[^ ]*libtazu-m-audio\\.so\\.1 -> libtazu-m-audio\\.so\\.1\\."
    " \\./usr/lib/[^ ]*libtazu-m-common\\.so\\.1 -> libtazu-m-common\\.so\\.1\\.")
if(run_output MATCHES "\\.so -> |include/")
    message(FATAL_ERROR "development files in the runtime package:\n${run_output}")
endif()

run(list-dev dpkg-deb -c "${dev_deb}")
expect_match("development package" "${run_output}"
    " \\./usr/include/tazu_m_audio\\.h\n"
    " \\./usr/lib/[^ ]*libtazu-m-audio\\.so -> libtazu-m-audio\\.so\\.1\n"
    " \\./usr/lib/[^ ]*cmake/TazuMAudio/TazuMAudioConfig\\.cmake\n"
    " \\./usr/lib/[^ ]*pkgconfig/tazu-m-audio\\.pc\n"
    " \\./usr/lib/[^ ]*alsa-lib/libasound_module_pcm_tazu_virtual\\.so\n"
    " \\./usr/lib/[^ ]*alsa-lib/libasound_module_ctl_tazu_virtual\\.so\n"
    " \\./usr/share/alsa/alsa\\.conf\\.d/50-tazu-virtual\\.conf\n"
    " \\./usr/share/doc/tazu-m-audio-dev/virtual-device\\.md\\.gz\n")
run(depends dpkg-deb -f "${dev_deb}" Depends)
expect_match("development package's dependencies" "${run_output}" "tazu-m-audio \\(= ")

set(tree "${WORK_DIR}/dev-tree")
run(extract-dev dpkg-deb -x "${dev_deb}" "${tree}")
file(GLOB_RECURSE pcm_plugin "${tree}/*/libasound_module_pcm_tazu_virtual.so")
string(REPLACE "${tree}" "" pcm_plugin "${pcm_plugin}")
file(READ "${tree}/usr/share/alsa/alsa.conf.d/50-tazu-virtual.conf" conf_text)
expect_match("ALSA configuration" "${conf_text}" "lib \"${pcm_plugin}\"")
file(GLOB_RECURSE pc_file "${tree}/*/tazu-m-audio.pc")
file(READ "${pc_file}" pc_text)
expect_match("pkg-config file" "${pc_text}" "(^|\n)prefix=/usr\n" "\nlibdir=/usr/lib")

file(REMOVE_RECURSE "${WORK_DIR}")
