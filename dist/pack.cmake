# Makes one step of the release packs in OUT (cmake -DMODE=... -P pack.cmake),
# every time in them EPOCH:
#   clean  removes the packs of an earlier run;
#   tar    packs TREE/TOP into OUT/TOP.tar.gz;
#   zip    gathers the executables in EXECUTABLES, the README (as README.txt)
#          and licence in DOCDIR, and each manual page in MANDIR rendered as
#          plain text by GROFF (NAME.1 as NAME.txt) into TREE/TOP, and packs
#          it into OUT/TOP.zip;
#   copy   copies the packages CPack made in FROM;
#   sums   writes OUT/SHA256SUMS over every pack, as sha256sum -c reads it.
# Members go in sorted by name, owned by root, modes 755 for executables and
# folders and 644 for the rest, whatever the file system lists first or the
# umask gave: the same bytes from any folder.

if(MODE STREQUAL "clean")
  file(GLOB old ${OUT}/lumpstat[-_]* ${OUT}/SHA256SUMS)
  if(old)
    file(REMOVE ${old})
  endif()
  file(MAKE_DIRECTORY ${OUT})

elseif(MODE STREQUAL "tar")
  # GNU tar sorts, dates, owns and sets the modes itself; gzip -n writes no
  # name or time.
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --mtime=@${EPOCH}
            --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX
            -C ${TREE} ${TOP}
    COMMAND gzip -9n
    OUTPUT_FILE ${OUT}/${TOP}.tar.gz
    COMMAND_ERROR_IS_FATAL ANY)

elseif(MODE STREQUAL "zip")
  set(folder ${TREE}/${TOP})
  file(REMOVE_RECURSE ${folder})
  file(GLOB executables ${EXECUTABLES}/*)
  file(COPY ${executables} DESTINATION ${folder}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  file(COPY ${DOCDIR}/LICENSE DESTINATION ${folder}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # Named .txt, which Windows opens in a text editor.
  file(COPY_FILE ${DOCDIR}/README ${folder}/README.txt)
  # The manual pages as a terminal shows them, in ASCII, with no bold,
  # underline or hyphenation; groff's overstruck bullets (+, backspace, o)
  # are kept as their last character, as col -b keeps them.
  string(ASCII 8 backspace)
  file(GLOB pages ${MANDIR}/*.1)
  foreach(page IN LISTS pages)
    get_filename_component(name ${page} NAME_WE)
    execute_process(
      COMMAND ${GROFF} -man -Tascii -P-cbu -rHY=0 ${page}
      OUTPUT_VARIABLE text
      COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
    file(WRITE ${folder}/${name}.txt "${text}")
  endforeach()
  file(GLOB texts ${folder}/*.txt)
  file(CHMOD ${texts} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(CHMOD ${folder} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
             GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # file(GLOB) sorts its result.
  file(GLOB_RECURSE members RELATIVE ${TREE} ${folder}/*)
  list(TRANSFORM members PREPEND ${TREE}/ OUTPUT_VARIABLE paths)
  execute_process(COMMAND touch -d @${EPOCH} ${folder} ${paths} COMMAND_ERROR_IS_FATAL ANY)
  list(JOIN members "\n" list)
  file(WRITE ${TREE}/${TOP}.list "${list}\n")
  # zip stores local times: UTC makes them the same everywhere. -X leaves
  # out the owners and the extra time fields, -D the folder entries.
  file(REMOVE ${OUT}/${TOP}.zip)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -X -D -9 -q ${OUT}/${TOP}.zip -@
    INPUT_FILE ${TREE}/${TOP}.list
    WORKING_DIRECTORY ${TREE}
    COMMAND_ERROR_IS_FATAL ANY)

elseif(MODE STREQUAL "copy")
  file(GLOB made ${FROM}/*.deb ${FROM}/*.rpm)
  if(NOT made)
    message(FATAL_ERROR "No package in ${FROM}")
  endif()
  file(COPY ${made} DESTINATION ${OUT})

elseif(MODE STREQUAL "sums")
  file(GLOB made RELATIVE ${OUT} ${OUT}/lumpstat[-_]*)
  set(sums "")
  foreach(name IN LISTS made)
    file(SHA256 ${OUT}/${name} sum)
    string(APPEND sums "${sum}  ${name}\n")
  endforeach()
  file(WRITE ${OUT}/SHA256SUMS "${sums}")

else()
  message(FATAL_ERROR "pack.cmake: unknown MODE '${MODE}'")
endif()
