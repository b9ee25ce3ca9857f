# Installs the build into a fresh prefix outside the loader's folders, builds the client against
# the installed tree through the CMake package and through pkg-config, and runs them and the
# installed tazu-play on the installed virtual sound device: the pkg-config build without a
# library path (the loader must fail to find the library), with LD_LIBRARY_PATH, and linked with
# an rpath; the CMake build and tazu-play with no help.
#
# -D: BUILD_DIR, SOURCE_DIR (this folder), WORK_DIR, C_COMPILER, GENERATOR, and for a cross
# build TOOLCHAIN_FILE, EMULATOR and PKG_CONFIG.

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

# expect_clips(DIR N): the virtual device recorded exactly N finished clips in DIR.
function(expect_clips dir n)
    file(GLOB reports "${dir}/clip-*.txt")
    list(LENGTH reports count)
    if(NOT count EQUAL n)
        message(FATAL_ERROR "expected ${n} clips in ${dir}, found ${count}: ${reports}")
    endif()
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run(install ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# The libraries under the installed library folder, wherever GNUInstallDirs put it.
file(GLOB_RECURSE audio_libs LIST_DIRECTORIES false "${prefix}/*/libtazu-m-audio.so*")
list(LENGTH audio_libs n_audio_libs)
if(NOT n_audio_libs EQUAL 3)
    message(FATAL_ERROR "expected the library, its SONAME link and its linker name: ${audio_libs}")
endif()
list(GET audio_libs 0 any_lib)
get_filename_component(libdir "${any_lib}" DIRECTORY)
foreach(f libtazu-m-audio.so libtazu-m-audio.so.1 libtazu-m-common.so.1)
    if(NOT IS_SYMLINK "${libdir}/${f}")
        message(FATAL_ERROR "${libdir}/${f} is not a link")
    endif()
endforeach()
set(alsa_conf "${prefix}/share/alsa/alsa.conf.d/50-tazu-virtual.conf")
file(READ "${alsa_conf}" conf_text)
if(NOT conf_text MATCHES "lib \"${libdir}/alsa-lib/libasound_module_pcm_tazu_virtual.so\"")
    message(FATAL_ERROR "${alsa_conf} does not name the installed plugins:\n${conf_text}")
endif()
# Its comments point at the device's reference page, installed with it.
set(vdev_page share/doc/tazu-m-audio-dev/virtual-device.md.gz)
if(NOT conf_text MATCHES "${vdev_page}" OR NOT EXISTS "${prefix}/${vdev_page}")
    message(FATAL_ERROR "${alsa_conf} does not point at ${prefix}/${vdev_page}, or it is missing")
endif()

set(cross_args "")
if(TOOLCHAIN_FILE)
    list(APPEND cross_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
endif()

# Way 1: find_package(TazuMAudio).
run(configure-client ${CMAKE_COMMAND} -S "${SOURCE_DIR}/client" -B "${WORK_DIR}/client-cmake"
    -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
    ${cross_args})
run(build-client ${CMAKE_COMMAND} --build "${WORK_DIR}/client-cmake")

# Way 2: pkg-config, the way a Makefile uses it: as it is, and with an rpath to the library's
# folder.
if(NOT PKG_CONFIG)
    set(PKG_CONFIG pkg-config)
endif()
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
run(pkg-config ${PKG_CONFIG} --cflags --libs tazu-m-audio)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(pkg-config-libdir ${PKG_CONFIG} --variable=libdir tazu-m-audio)
string(STRIP "${run_output}" pc_libdir)
if(NOT pc_libdir STREQUAL libdir)
    message(FATAL_ERROR "tazu-m-audio.pc names libdir ${pc_libdir}, not ${libdir}")
endif()
foreach(client client-pkg-config client-rpath)
    set(link_flags ${pc_flags})
    if(client STREQUAL "client-rpath")
        list(APPEND link_flags "-Wl,-rpath,${pc_libdir}")
    endif()
    run(build-${client} ${C_COMPILER} -std=c11 -Wall -Wextra -Werror
        "${SOURCE_DIR}/client/client.c" -o "${WORK_DIR}/${client}" ${link_flags})
endforeach()

set(ENV{ALSA_CONFIG_PATH} "/usr/share/alsa/alsa.conf:${alsa_conf}")
unset(ENV{LD_LIBRARY_PATH})

# Without a library path the loader looks only in its own folders, where this prefix is not.
# A copy the system has there (an installed package) would answer instead: nothing to prove then.
set(ENV{TAZU_VIRTUAL_DIR} "${WORK_DIR}/device-no-path")
execute_process(COMMAND ${EMULATOR} "${WORK_DIR}/client-pkg-config"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(rc EQUAL 0)
    file(GLOB system_copies /lib/libtazu-m-audio.so.1 /lib/*/libtazu-m-audio.so.1
        /usr/lib/libtazu-m-audio.so.1 /usr/lib/*/libtazu-m-audio.so.1
        /usr/local/lib/libtazu-m-audio.so.1 /usr/local/lib/*/libtazu-m-audio.so.1)
    if(NOT system_copies)
        message(FATAL_ERROR "the client ran without a library path to ${libdir}")
    endif()
    message(STATUS "the loader found ${system_copies}: the run without a library path is skipped")
elseif(NOT err MATCHES "libtazu-m-audio\\.so\\.1: cannot open shared object file")
    message(FATAL_ERROR "without a library path the client failed (${rc}), but not to load "
        "libtazu-m-audio.so.1:\n${out}\n${err}")
endif()

# Run on the installed virtual device: the pkg-config build told the folder by LD_LIBRARY_PATH,
# the one linked with the rpath and the CMake build (CMake links its build-tree programs with the
# folders of the libraries they use) with nothing.
foreach(client client-pkg-config client-rpath client-cmake/client)
    get_filename_component(name "${client}" NAME_WE)
    if(client STREQUAL "client-pkg-config")
        set(ENV{LD_LIBRARY_PATH} "${libdir}")
    else()
        unset(ENV{LD_LIBRARY_PATH})
    endif()
    set(device_dir "${WORK_DIR}/device-${name}")
    set(ENV{TAZU_VIRTUAL_DIR} "${device_dir}")
    run(${name} ${EMULATOR} "${WORK_DIR}/${client}")
    expect_clips("${device_dir}" 2)
endforeach()

# The installed command finds its libraries without help, and plays the tone recorded above.
unset(ENV{LD_LIBRARY_PATH})
set(ENV{TAZU_VIRTUAL_DIR} "${WORK_DIR}/device-tazu-play")
run(tazu-play ${EMULATOR} "${prefix}/bin/tazu-play" --quiet --device tazu_virtual
    "${WORK_DIR}/device-client/clip-0001.wav")
expect_clips("${WORK_DIR}/device-tazu-play" 1)

file(REMOVE_RECURSE "${WORK_DIR}")
