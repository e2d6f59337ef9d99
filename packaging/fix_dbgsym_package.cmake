# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it has built the packages. Workaround: CPack 3.25 writes the md5sums of the -dbgsym package
# with the absolute paths of its staging folder (wrong for dpkg, and different in every build folder) and gives the
# package no documentation. The package is rebuilt with dpkg-deb: md5sums with package paths, and its
# documentation folder a link to its package's, as Debian's own dbgsym packages have it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  # The package whose symbols these are, as its file is named: NAME-dbgsym_VERSION_ARCH.ddeb.
  get_filename_component(file "${package}" NAME)
  string(REGEX REPLACE "-dbgsym_.*" "" owner "${file}")
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND sh -c "find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum > DEBIAN/md5sums"
                  WORKING_DIRECTORY "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${owner}-dbgsym" SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
