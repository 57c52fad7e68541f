# Installed layout under the prefix:
#   bin/kestrove-decrypt                   symbolic link to the executable below
#   bin/kestrove-verify                    symbolic link to the checker below
#   lib/kestrove-decrypt/kestrove-decrypt  the executable
#   lib/kestrove-decrypt/kestrove-verify   the check without the secret
#   lib/kestrove-decrypt/libcrsqlite.so    the CRDT runtime, found beside the executable's real file
#   share/man/man1/kestrove-{decrypt,verify}.1.gz  the manual pages
# The runtime is a private plugin loaded at run time, not a library for others to link, so it
# stays out of the shared library directory; the links keep the commands on PATH.
set(KESTROVE_INSTALL_PRIVATE_DIR "lib/kestrove-decrypt")

install(TARGETS kestrove-decrypt kestrove-verify RUNTIME DESTINATION "${KESTROVE_INSTALL_PRIVATE_DIR}")
install(TARGETS crsqlite LIBRARY DESTINATION "${KESTROVE_INSTALL_PRIVATE_DIR}")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install-links")
foreach(command IN ITEMS kestrove-decrypt kestrove-verify)
  file(CREATE_LINK "../${KESTROVE_INSTALL_PRIVATE_DIR}/${command}"
    "${CMAKE_BINARY_DIR}/install-links/${command}" SYMBOLIC)
  install(FILES "${CMAKE_BINARY_DIR}/install-links/${command}" DESTINATION bin)
endforeach()

# The suite installs into a temporary prefix and decrypts the sample from there.
if(KESTROVE_BUILD_TESTS AND TARGET kestrove-make-sample)
  add_test(NAME install_layout
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-install" "${CMAKE_BINARY_DIR}")
  set_tests_properties(install_layout PROPERTIES TIMEOUT 600)
endif()

# Debian package (scripts/package): dependencies come from the libraries the installed
# binaries actually link, as dpkg-shlibdeps reads them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrove-decrypt)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Verify and decrypt a Kestrove encrypted export completely offline")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Checks the signed manifest, the archive's limits and every blob's digest,"
  "unlocks the export with its recovery code or passphrase, and rebuilds the"
  "current state of every synchronised entity into one JSON document."
  "kestrove-verify runs the same checks without the secret.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(KESTROVE_PACKAGE_MAINTAINER "Kestrove decrypt maintainers <kestrove-decrypt@localhost>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTROVE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
include(CPack)
