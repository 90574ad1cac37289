# Read by cpack when it makes a package. The updater picks its download by the installer kind
# compiled into the program, so a Debian package must come from a build that recorded "deb".
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_KV_INSTALLER_KIND STREQUAL "deb")
  message(FATAL_ERROR "this build records the installer kind \"${CPACK_KV_INSTALLER_KIND}\"; "
                      "configure it with -DKV_INSTALLER_KIND=deb before making the Debian package")
endif()
