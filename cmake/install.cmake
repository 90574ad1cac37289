# Installation layout and the Debian package.
#
#   bin/kv-switch                                    the program
#   lib/kv-switch/libkv-platform-core.so             framework core (private, not in the linker path)
#   lib/kv-switch/libkv-platform-gtk.so              GTK backend, opened beside the core at run time
#   share/applications/<identifier>.desktop
#   share/icons/hicolor/<size>/apps/<identifier>.png
#   share/metainfo/<identifier>.metainfo.xml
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
set(KV_DESCRIPTION "Kestrava Zozavo desktop app")
set(KV_VENDOR "Kestrava")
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

set_target_properties(kv-switch PROPERTIES INSTALL_RPATH "$ORIGIN/${KV_BIN_TO_PRIVATE}")
set_target_properties(kv_platform_core PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(kv_platform_gtk PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS kv-switch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kv_platform_core LIBRARY DESTINATION ${KV_INSTALL_PRIVATE_LIBDIR}
                                 RUNTIME DESTINATION ${KV_INSTALL_PRIVATE_LIBDIR})
install(TARGETS kv_platform_gtk LIBRARY DESTINATION ${KV_INSTALL_PRIVATE_LIBDIR})

set(KV_GENERATED_RESOURCES ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/kv-switch.desktop.in
               ${KV_GENERATED_RESOURCES}/${KV_IDENTIFIER}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/kv-switch.metainfo.xml.in
               ${KV_GENERATED_RESOURCES}/${KV_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${KV_GENERATED_RESOURCES}/${KV_IDENTIFIER}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KV_GENERATED_RESOURCES}/${KV_IDENTIFIER}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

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
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${KV_DESCRIPTION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${KV_PACKAGE_NAME})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME ${KV_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KV_VENDOR})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION ${KV_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GLib's proxy resolver answers PAC files only with a JavaScript runner for libproxy; without
# one, a desktop set to a PAC file would silently go direct. GNOME's proxy settings are read
# through a GSettings backend.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libproxy1-plugin-webkit")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dconf-gsettings-backend | gsettings-backend")
# The framework libraries ship in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_GENERATOR "DEB")
# Checked by cpack itself, when the package is made (cpack sees only CPACK_ variables).
set(CPACK_KV_INSTALLER_KIND ${KV_INSTALLER_KIND})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-checks.cmake)

include(CPack)
