# Run by cpack after the .debs are made: one PACKAGE-dbgsym .ddeb per package
# with binaries, holding their debug sections as gdb finds them by build id
# (usr/lib/debug/.build-id/xx/rest.debug), made from the build tree's
# unstripped files. Same inputs, same bytes: file times and the archive's
# come from SOURCE_DATE_EPOCH.
include(${VORN_DBGSYM_SETTINGS})
set(out_dir ${CPACK_PACKAGE_DIRECTORY})
set(epoch $ENV{SOURCE_DATE_EPOCH})
if(NOT epoch)
  set(epoch 0)
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dbgsym: ${ARGN} failed: ${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

foreach(entry ${VORN_DBGSYM_BINARIES})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 1 package)
  list(GET fields 2 binary)
  set(name ${package}-dbgsym)
  set(root ${out_dir}/_dbgsym/${name})
  file(REMOVE_RECURSE ${root})
  # A build without debug information (Release) has nothing to put there.
  run(env LC_ALL=C ${VORN_READELF} -S ${binary})
  if(NOT run_output MATCHES "\\.debug_info")
    message(STATUS "dbgsym: ${binary} has no debug information; no ${name}")
    continue()
  endif()
  run(env LC_ALL=C ${VORN_READELF} -n ${binary})
  if(NOT run_output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "dbgsym: ${binary} has no build id")
  endif()
  set(id ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
  set(debug_file usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  get_filename_component(debug_dir ${root}/${debug_file} DIRECTORY)
  file(MAKE_DIRECTORY ${debug_dir} ${root}/DEBIAN ${root}/usr/share/doc/${name})
  run(${VORN_OBJCOPY} --only-keep-debug --compress-debug-sections ${binary} ${root}/${debug_file})
  file(COPY ${VORN_DBGSYM_DOCS} DESTINATION ${root}/usr/share/doc/${name})
  file(WRITE ${root}/DEBIAN/control "\
Package: ${name}
Source: vorndebug
Version: ${VORN_DBGSYM_VERSION}
Architecture: ${VORN_DBGSYM_ARCH}
Maintainer: ${VORN_DBGSYM_MAINTAINER}
Priority: optional
Section: debug
Depends: ${package} (= ${VORN_DBGSYM_VERSION})
Description: debug symbols for ${package}
Build-Ids: ${id}
")
  set(sums "")
  foreach(f ${debug_file} usr/share/doc/${name}/copyright usr/share/doc/${name}/changelog.gz)
    file(MD5 ${root}/${f} md5)
    string(APPEND sums "${md5}  ${f}\n")
  endforeach()
  file(WRITE ${root}/DEBIAN/md5sums "${sums}")
  run(chmod -R u=rwX,go=rX ${root})
  run(find ${root} -exec touch -h -d @${epoch} {} +)
  set(ddeb ${out_dir}/${name}_${VORN_DBGSYM_VERSION}_${VORN_DBGSYM_ARCH}.ddeb)
  run(env SOURCE_DATE_EPOCH=${epoch} dpkg-deb --root-owner-group -Zxz -b ${root} ${ddeb})
  message(STATUS "dbgsym: ${ddeb} generated")
endforeach()
file(REMOVE_RECURSE ${out_dir}/_dbgsym)
