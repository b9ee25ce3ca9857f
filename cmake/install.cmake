# Installation and packages.
#
# Two components, one .deb each:
#   runtime  the two shared libraries (with their SONAME links) and tazu-play
#   dev      the header, the linker name link, the CMake package, tazu-m-audio.pc, and the
#            virtual sound device (plugins, ALSA configuration and its reference page) for an
#            application's tests
#
# Files that name absolute installed paths (the pkg-config file, the ALSA configuration) are
# written at install time, so `cmake --install --prefix`, DESTDIR and CPack all get their own.

include(CMakePackageConfigHelpers)

set(TAZU_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TazuMAudio)
set(TAZU_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# alsa-lib's own plugin folder when the prefix is /usr on a multiarch system.
set(TAZU_INSTALL_ALSA_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/alsa-lib)
# Debian's place for ALSA configuration that is available but not enabled; enabling it is a
# link from /etc/alsa/conf.d (or ALSA_CONFIG_PATH).
set(TAZU_INSTALL_ALSA_CONFDIR ${CMAKE_INSTALL_DATADIR}/alsa/alsa.conf.d)
set(TAZU_INSTALL_ALSA_CONF_NAME 50-tazu-virtual.conf)

# Installed libraries find each other, and tazu-play finds them, wherever the tree is moved.
set_target_properties(tazu-m-audio PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS tazu-m-audio
    EXPORT TazuMAudioTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
)
# The companion library is loaded, never linked by clients: no linker name link.
install(TARGETS tazu-m-common
    EXPORT TazuMAudioTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP
)
install(TARGETS tazu-play RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(EXPORT TazuMAudioTargets
    NAMESPACE TazuMAudio::
    DESTINATION ${TAZU_INSTALL_CMAKEDIR}
    COMPONENT dev
)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TazuMAudioConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/TazuMAudioConfig.cmake
    INSTALL_DESTINATION ${TAZU_INSTALL_CMAKEDIR}
)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TazuMAudioConfigVersion.cmake
    COMPATIBILITY SameMajorVersion
)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/TazuMAudioConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/TazuMAudioConfigVersion.cmake
    DESTINATION ${TAZU_INSTALL_CMAKEDIR}
    COMPONENT dev
)

# tazu_install_configured(TEMPLATE DESTINATION NAME COMPONENT): at install time, fills TEMPLATE
# with the installed absolute folders (@tazu_prefix@, @tazu_libdir@, @tazu_includedir@,
# @TAZU_VDEV_LIBDIR@, @PROJECT_VERSION@) and installs it as DESTINATION/NAME.
function(tazu_install_configured template destination name component)
    set(staged_dir ${CMAKE_CURRENT_BINARY_DIR}/install-configured)
    set(code [==[
        # Relative install folders are taken under the prefix in force for this install.
        set(tazu_libdir "@TAZU_REL_libdir@")
        set(tazu_includedir "@TAZU_REL_includedir@")
        set(tazu_plugindir "@TAZU_REL_plugindir@")
        foreach(tazu_dir tazu_libdir tazu_includedir tazu_plugindir)
            if(NOT IS_ABSOLUTE "${${tazu_dir}}")
                set(${tazu_dir} "${CMAKE_INSTALL_PREFIX}/${${tazu_dir}}")
            endif()
        endforeach()
        set(tazu_prefix "${CMAKE_INSTALL_PREFIX}")
        set(TAZU_VDEV_LIBDIR "${tazu_plugindir}")
        set(PROJECT_VERSION "@PROJECT_VERSION@")
        # One staged copy per destination, so installs that run at once never share it.
        string(MD5 tazu_stage "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
        set(tazu_staged "@staged_dir@/${tazu_stage}/@name@")
        configure_file("@template@" "${tazu_staged}" @ONLY)
        set(tazu_dest "@destination@")
        if(NOT IS_ABSOLUTE "${tazu_dest}")
            set(tazu_dest "${CMAKE_INSTALL_PREFIX}/${tazu_dest}")
        endif()
        file(INSTALL DESTINATION "${tazu_dest}" TYPE FILE FILES "${tazu_staged}")
    ]==])
    set(TAZU_REL_libdir ${CMAKE_INSTALL_LIBDIR})
    set(TAZU_REL_includedir ${CMAKE_INSTALL_INCLUDEDIR})
    set(TAZU_REL_plugindir ${TAZU_INSTALL_ALSA_PLUGINDIR})
    string(CONFIGURE "${code}" code @ONLY)
    install(CODE "${code}" COMPONENT ${component})
endfunction()

tazu_install_configured(${CMAKE_CURRENT_LIST_DIR}/tazu-m-audio.pc.in
    ${TAZU_INSTALL_PKGCONFIGDIR} tazu-m-audio.pc dev)

# The virtual sound device: its plugins in the ALSA plugin folder and a configuration naming them.
if(TARGET tazu_vdev_pcm)
    set(tazu_vdev_targets tazu_vdev_pcm)
    if(TARGET tazu_vdev_ctl)
        list(APPEND tazu_vdev_targets tazu_vdev_ctl)
    endif()
    install(TARGETS ${tazu_vdev_targets}
        LIBRARY DESTINATION ${TAZU_INSTALL_ALSA_PLUGINDIR} COMPONENT dev
    )
    tazu_install_configured(${PROJECT_SOURCE_DIR}/virtual_device/tazu_virtual.conf.in
        ${TAZU_INSTALL_ALSA_CONFDIR} ${TAZU_INSTALL_ALSA_CONF_NAME} dev)
endif()

# What Debian asks of every package: its copyright and changelog under /usr/share/doc/<package>,
# and the command's manual page, compressed as dh_compress would (gzip -9n: no name, no time).
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog tazu_changelog_head LIMIT_COUNT 1)
if(NOT tazu_changelog_head MATCHES "^tazu-m-audio \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}: "
        "${tazu_changelog_head}")
endif()
set(tazu_doc_build ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/tazu-play.1.in ${tazu_doc_build}/tazu-play.1 @ONLY)
add_custom_command(
    OUTPUT ${tazu_doc_build}/tazu-play.1.gz ${tazu_doc_build}/changelog.gz
    COMMAND gzip -9nc ${tazu_doc_build}/tazu-play.1 > ${tazu_doc_build}/tazu-play.1.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${tazu_doc_build}/changelog.gz
    DEPENDS ${tazu_doc_build}/tazu-play.1 ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
add_custom_target(tazu_package_docs ALL
    DEPENDS ${tazu_doc_build}/tazu-play.1.gz ${tazu_doc_build}/changelog.gz)
# The virtual device's reference (its settings, the clock first, its reports, its real-time
# mode), which the comments of its installed configuration point at.
if(TARGET tazu_vdev_pcm)
    add_custom_command(
        OUTPUT ${tazu_doc_build}/virtual-device.md.gz
        COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/virtual_device/README.md
            > ${tazu_doc_build}/virtual-device.md.gz
        DEPENDS ${PROJECT_SOURCE_DIR}/virtual_device/README.md
        VERBATIM)
    add_custom_target(tazu_vdev_docs ALL DEPENDS ${tazu_doc_build}/virtual-device.md.gz)
    install(FILES ${tazu_doc_build}/virtual-device.md.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tazu-m-audio-dev COMPONENT dev)
endif()
install(FILES ${tazu_doc_build}/tazu-play.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
foreach(tazu_component_package runtime:tazu-m-audio dev:tazu-m-audio-dev)
    string(REPLACE ":" ";" tazu_pair ${tazu_component_package})
    list(GET tazu_pair 0 tazu_component)
    list(GET tazu_pair 1 tazu_package)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${tazu_doc_build}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${tazu_package} COMPONENT ${tazu_component})
endforeach()

# Packages: `cpack` in the build folder. They install under /usr; configure with
# -DCMAKE_INSTALL_PREFIX=/usr to get Debian's multiarch library folders (lib/<triplet>).
function(tazu_debian_architecture out)
    set(arch "")
    if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "x86_64-linux-gnu")
        set(arch amd64)
    elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
        set(arch armhf)
    elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "aarch64-linux-gnu")
        set(arch arm64)
    elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "i386-linux-gnu")
        set(arch i386)
    else()
        find_program(TAZU_DPKG dpkg)
        if(TAZU_DPKG)
            execute_process(COMMAND ${TAZU_DPKG} --print-architecture
                OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
        endif()
    endif()
    set(${out} ${arch} PARENT_SCOPE)
endfunction()
tazu_debian_architecture(TAZU_DEB_ARCH)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tazu-m-audio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(TAZU_PACKAGE_CONTACT "tazu-m-audio developers <tazu-m-audio@example.com>" CACHE STRING
    "Maintainer of the Debian packages: Name <address>")
set(CPACK_PACKAGE_CONTACT "${TAZU_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Packaged programs and libraries carry no debugging sections.
set(CPACK_STRIP_FILES ON)
# Dependencies are those of the libraries actually linked, found by dpkg-shlibdeps, and the
# runtime package declares its own libraries' versions (shlibs) for the packages built on it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps looks for the libraries of the architecture it is told, which for a cross
# build is not the build machine's (read by cpack when it runs).
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_project_config.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake)
# The first line of each description is the package's synopsis.
if(TAZU_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAZU_DEB_ARCH})
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tazu-m-audio)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The companion library loads the speech engine at its first conversion rather than linking it,
# so dpkg-shlibdeps cannot see that dependency; the packages found are added to this one.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libespeak-ng1 (>= ${ESPEAK_NG_VERSION})")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "queued audio output through ALSA: WAV files, WAV bytes and text to speech\n"
    "The tazu-m-audio library, its text-to-speech companion library and\n"
    "the tazu-play command, which plays WAV files and spoken text.")
# Its libraries are in the loader's folders: the ldconfig trigger updates the loader's cache.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME tazu-m-audio-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "development files and virtual sound device for tazu-m-audio\n"
    "The header, the CMake package TazuMAudio and the pkg-config file\n"
    "tazu-m-audio, and the virtual sound device tazu_virtual (ALSA plugins\n"
    "and configuration) that records what is played, for an application's\n"
    "tests.")
# A parent project that adds this one as a subdirectory makes its own packages.
if(PROJECT_IS_TOP_LEVEL)
    include(CPack)
endif()
