# Run by CPack after it made its packages (CPACK_POST_BUILD_SCRIPTS). CPack
# gives a .deb an Installed-Size that adds up the sizes of its directories as
# well as its files, and a directory's size depends on the file system. This
# counts as dpkg-gencontrol does: each file or link rounded up to a whole
# KiB, one KiB for each directory; and it rebuilds the package with dpkg-deb,
# which sorts the members, owns them by root and, with SOURCE_DATE_EPOCH set,
# clamps their times to it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  # The modes the package gave, whatever the umask of the extraction.
  execute_process(COMMAND chmod -R u+rwX,go=rX ${tree} COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${tree} ${tree}/*)
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    elseif(IS_SYMLINK ${tree}/${entry})
      file(READ_SYMLINK ${tree}/${entry} target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY ${tree}/${entry})
      set(bytes 1024)
    else()
      file(SIZE ${tree}/${entry} bytes)
    endif()
    math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
  endforeach()

  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
