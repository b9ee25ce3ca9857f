# Installation and packages.
#
# Two components, one .deb each:
#   runtime  the two shared libraries (with their SONAME links) and tazu-play
#   dev      the header, the linker name link, the CMake package, tazu-m-audio.pc, and the
#            virtual sound device (plugins and ALSA configuration) for an application's tests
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
set(CPACK_PACKAGE_CONTACT "tazu-m-audio developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The first line of each description is the package's synopsis.
if(TAZU_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAZU_DEB_ARCH})
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tazu-m-audio)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libasound2 (>= 1.2), libespeak-ng1 (>= 1.50)")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "queued audio output through ALSA: WAV files, WAV bytes and text to speech\n"
    "The tazu-m-audio library, its text-to-speech companion library and the tazu-play\n"
    "command, which plays WAV files and spoken text.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME tazu-m-audio-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libasound2 (>= 1.2)")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "development files and virtual sound device for tazu-m-audio\n"
    "The header, the CMake package TazuMAudio and the pkg-config file tazu-m-audio, and the\n"
    "virtual sound device tazu_virtual (ALSA plugins and configuration) that records what\n"
    "is played, for an application's tests.")
include(CPack)
