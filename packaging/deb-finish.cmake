# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS); each is packed again with
# what cpack's Debian generator gets wrong put right, and nothing else changed:
#
# - the .deb: cpack gives every package with a library below usr/lib a postinst and a postrm that
#   run ldconfig. The program's libraries live in its private folder, which is not in the
#   linker's path, so those scripts have nothing to do and go.
# - the -dbgsym .ddeb beside it: cpack lists absolute build paths in its md5sums and gives it no
#   documentation folder. The sums are made again for the files as installed, and the folder
#   becomes a link to the program package's (which the debug package depends on), as Debian's
#   own debug packages have it.

function(kv_unpack package tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${package}")
  endif()
endfunction()

function(kv_pack tree package)
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${package}
                  OUTPUT_QUIET RESULT_VARIABLE status)
  file(REMOVE_RECURSE ${tree})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not pack ${package} again")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "^(.*/)?([^/_]+)_([^/]+)\\.deb$")
    continue()
  endif()
  set(name ${CMAKE_MATCH_2})
  set(debug_package ${CMAKE_MATCH_1}${name}-dbgsym_${CMAKE_MATCH_3}.ddeb)

  set(tree ${package}.tree)
  kv_unpack(${package} ${tree})
  foreach(script postinst postrm)
    set(path ${tree}/DEBIAN/${script})
    if(NOT EXISTS ${path})
      continue()
    endif()
    file(READ ${path} text)
    # Only cpack's own script goes: a shell line, set -e, and ldconfig on configure/remove.
    string(REGEX REPLACE "#![^\n]*\n|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|ldconfig|fi|[ \t\n]" "" rest "${text}")
    if(NOT rest STREQUAL "")
      message(FATAL_ERROR "${script} in ${package} does more than call ldconfig:\n${text}")
    endif()
    file(REMOVE ${path})
  endforeach()
  kv_pack(${tree} ${package})

  if(NOT EXISTS ${debug_package})
    continue()
  endif()
  set(tree ${debug_package}.tree)
  kv_unpack(${debug_package} ${tree})
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(f IN LISTS files)
    file(MD5 ${tree}/${f} sum)
    string(APPEND sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${name} ${tree}/usr/share/doc/${name}-dbgsym SYMBOLIC)
  kv_pack(${tree} ${debug_package})
endforeach()
