# Installation layout and the Debian package.
#
#   bin/kv-switch                                    the program
#   lib/kv-switch/libkv-platform-core.so             framework core (private, not in the linker path)
#   lib/kv-switch/libkv-platform-gtk.so              GTK backend, opened beside the core at run time
#   lib/kv-switch/web-process/libkv-renderer-report.so  loaded by the engine into the console's web processes
#   share/applications/<identifier>.desktop
#   share/icons/hicolor/<size>/apps/<identifier>.png
#   lib/kv-switch/version                            the version of the installed files
#   share/applications/<identifier>.desktop
#   share/icons/hicolor/scalable/apps/<identifier>.svg
#   share/metainfo/<identifier>.metainfo.xml
#   share/man/man1/kv-switch.1.gz
#   share/doc/kv-switch/copyright, changelog.gz
#
# The Debian package carries the stripped files; their debug symbols go into kv-switch-dbgsym
# (a .ddeb beside the .deb).
#
# A release is packaged from a build that records the installer kind, so that the updater asks
# for the Debian package and hands it to the system package tool:
#   cmake --preset package && cmake --build --preset package && cpack --preset package
# which is the same as
#   cmake --preset release -DKV_INSTALLER_KIND=deb && cmake --build --preset release
#   cpack --config build/release/CPackConfig.cmake -G DEB
# cpack refuses to build the Debian package from a build whose installer kind is not "deb".

if(NOT TARGET kv-switch)
  return()
endif()

include(GNUInstallDirs)

set(KV_PACKAGE_NAME "kv-switch")
set(KV_PRODUCT_NAME "Kestrava Zozavo")
# The one-line summary (desktop entry comment, AppStream summary, package synopsis) and the
# package's longer description, which must not repeat it.
set(KV_DESCRIPTION "Operator console of the Kestrava telephony switch")
# Debian wraps it at fewer than 80 columns.
string(JOIN "\n" KV_LONG_DESCRIPTION
  "Kestrava Zozavo shows the operator console of Kestrava's telephony switching"
  "service (live calls, call records, trunks, routing, customers, network"
  "operations and billing) in one desktop window. It adds what a browser tab"
  "cannot give: a title bar with the application menus and a find bar, a"
  "connecting screen that waits for the console host, downloads, desktop"
  "notifications, print windows, zoom, full screen, a notification area icon, a"
  "single running instance and start at login. Addresses outside the console"
  "open in the system's own programs.")
set(KV_VENDOR "Kestrava")
set(KV_MAINTAINER "Kestrava Packaging <packaging@kestrava.example>" CACHE STRING
    "The Debian package's Maintainer: a name and an e-mail address")
set(KV_HOMEPAGE "https://www.kestrava.example/zozavo" CACHE STRING "The product's home page")
if(NOT KV_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "KV_MAINTAINER must be \"Name <address@domain>\", not \"${KV_MAINTAINER}\"")
endif()
string(REGEX MATCH "[0-9][0-9][0-9][0-9](-[0-9][0-9][0-9][0-9])?" KV_COPYRIGHT_YEARS "${KV_COPYRIGHT}")
set(KV_PROGRAM "kv-switch")
# The program names its window class (and its Wayland app id) after the identifier, as the
# desktop entry is named; docks match the running window to its launcher by it.
set(KV_WM_CLASS "${KV_IDENTIFIER}")
# Date of the release named by the project version, for the AppStream release list: the day of
# the first configure (SOURCE_DATE_EPOCH when set), unless the release sets it.
string(TIMESTAMP KV_CONFIGURE_DAY "%Y-%m-%d" UTC)
set(KV_RELEASE_DATE "${KV_CONFIGURE_DAY}" CACHE STRING "Release date for the AppStream metadata (YYYY-MM-DD)")

# Fixed, not GNUInstallDirs' multiarch folder: the private folder is the same under every prefix,
# so the relative run paths below always hold.
set(KV_INSTALL_PRIVATE_LIBDIR "lib/${KV_PACKAGE_NAME}")
file(RELATIVE_PATH KV_BIN_TO_PRIVATE "/${CMAKE_INSTALL_BINDIR}" "/${KV_INSTALL_PRIVATE_LIBDIR}")

# The targets carry these run paths already in the build tree (laid out the same way).
if(NOT KV_BIN_TO_PRIVATE STREQUAL "../lib/kv-switch")
  message(FATAL_ERROR "the program finds its libraries at $ORIGIN/../lib/kv-switch; "
                      "CMAKE_INSTALL_BINDIR=${CMAKE_INSTALL_BINDIR} would break that")
endif()

install(TARGETS kv-switch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kv_platform_core LIBRARY DESTINATION ${KV_INSTALL_PRIVATE_LIBDIR}
                                 RUNTIME DESTINATION ${KV_INSTALL_PRIVATE_LIBDIR})
install(TARGETS kv_platform_gtk LIBRARY DESTINATION ${KV_INSTALL_PRIVATE_LIBDIR})
install(TARGETS kv_renderer_report LIBRARY DESTINATION ${KV_INSTALL_PRIVATE_LIBDIR}/web-process)

# The installed files' version, read by a running program that wants to know whether another
# version has been installed under it.
file(WRITE ${KV_BUILD_PRIVATE_LIBDIR}/version.new "${KV_VERSION}\n")
file(COPY_FILE ${KV_BUILD_PRIVATE_LIBDIR}/version.new ${KV_BUILD_PRIVATE_LIBDIR}/version ONLY_IF_DIFFERENT)
file(REMOVE ${KV_BUILD_PRIVATE_LIBDIR}/version.new)
install(FILES ${KV_BUILD_PRIVATE_LIBDIR}/version DESTINATION ${KV_INSTALL_PRIVATE_LIBDIR})

set(KV_GENERATED_RESOURCES ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/kv-switch.desktop.in
               ${KV_GENERATED_RESOURCES}/${KV_IDENTIFIER}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/kv-switch.metainfo.xml.in
               ${KV_GENERATED_RESOURCES}/${KV_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${KV_GENERATED_RESOURCES}/${KV_IDENTIFIER}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KV_GENERATED_RESOURCES}/${KV_IDENTIFIER}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Documentation: the copyright file, the changelog and the manual page, compressed as Debian
# wants them (gzip -9, without a name or a time stamp).
find_program(KV_GZIP gzip REQUIRED)
set(KV_CONSOLE_ORIGIN "https://${KV_CONSOLE_HOST}")  # for the manual page
if(NOT KV_CONSOLE_PORT STREQUAL "")
  string(APPEND KV_CONSOLE_ORIGIN ":${KV_CONSOLE_PORT}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${KV_GENERATED_RESOURCES}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/kv-switch.1.in ${KV_GENERATED_RESOURCES}/kv-switch.1 @ONLY)
# The changelog's latest entry names the project version; a build of another version (a test
# build of a newer release) gets an entry of its own on top.
file(READ ${PROJECT_SOURCE_DIR}/packaging/changelog KV_CHANGELOG)
string(REGEX MATCH "^${KV_PACKAGE_NAME} \\(([^)]+)\\)" _ "${KV_CHANGELOG}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog's latest entry is \"${CMAKE_MATCH_1}\", the project version ${PROJECT_VERSION}")
endif()
if(NOT KV_VERSION STREQUAL PROJECT_VERSION)
  string(TIMESTAMP KV_CHANGELOG_NOW "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(PREPEND KV_CHANGELOG "${KV_PACKAGE_NAME} (${KV_VERSION}) stable; urgency=medium\n\n"
                              "  * Build of version ${KV_VERSION} from the sources of ${PROJECT_VERSION}.\n\n"
                              " -- ${KV_MAINTAINER}  ${KV_CHANGELOG_NOW}\n\n")
endif()
file(WRITE ${KV_GENERATED_RESOURCES}/changelog.new "${KV_CHANGELOG}")
file(COPY_FILE ${KV_GENERATED_RESOURCES}/changelog.new ${KV_GENERATED_RESOURCES}/changelog ONLY_IF_DIFFERENT)
file(REMOVE ${KV_GENERATED_RESOURCES}/changelog.new)
foreach(doc changelog kv-switch.1)
  execute_process(COMMAND ${KV_GZIP} -9nkf ${KV_GENERATED_RESOURCES}/${doc} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${doc} failed")
  endif()
endforeach()
set(KV_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${KV_PACKAGE_NAME})
install(FILES ${KV_GENERATED_RESOURCES}/copyright ${KV_GENERATED_RESOURCES}/changelog.gz
        DESTINATION ${KV_INSTALL_DOCDIR})
install(FILES ${KV_GENERATED_RESOURCES}/kv-switch.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/icons/mark.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${KV_IDENTIFIER}.svg)
foreach(size 16 24 32 48 64 128 256 512)
  if(size EQUAL 512)
    set(source ${PROJECT_SOURCE_DIR}/icons/icon.png)
  else()
    set(source ${PROJECT_SOURCE_DIR}/icons/${size}x${size}.png)
  endif()
  install(FILES ${source} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${KV_IDENTIFIER}.png)
endforeach()

# ---- Debian package ----
set(CPACK_PACKAGE_NAME ${KV_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR ${KV_VENDOR})
set(CPACK_PACKAGE_VERSION ${KV_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${KV_DESCRIPTION})
set(CPACK_PACKAGE_HOMEPAGE_URL ${KV_HOMEPAGE})
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${KV_PACKAGE_NAME})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Not stripped by cpack: the Debian generator splits the debug symbols into the -dbgsym package
# and strips the files itself.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_NAME ${KV_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KV_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION ${KV_LONG_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GLib's proxy resolver answers PAC files only with a JavaScript runner for libproxy; without
# one, a desktop set to a PAC file would silently go direct. GNOME's proxy settings are read
# through a GSettings backend.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libproxy1-plugin-webkit")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dconf-gsettings-backend | gsettings-backend")
# Client certificates come from the PKCS#11 modules p11-kit is configured with (GnuTLS finds them
# through libp11-kit, which shlibdeps brings); smart cards need a module for their reader.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "opensc-pkcs11")
# The framework libraries ship in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_GENERATOR "DEB")
# Checked by cpack itself, when the package is made (cpack sees only CPACK_ variables).
set(CPACK_KV_INSTALLER_KIND ${KV_INSTALLER_KIND})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-checks.cmake)
# What cpack's Debian generator gets wrong (ldconfig calls for private libraries, the debug
# package's sums and documentation folder) is put right once it made the packages.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb-finish.cmake)

include(CPack)
