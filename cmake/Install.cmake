# Installed layout under the prefix:
#   bin/kestrove-decrypt                        symbolic link to the executable below
#   bin/kestrove-verify                         symbolic link to the checker below
#   lib/kestrove-decrypt/kestrove-decrypt       the executable
#   lib/kestrove-decrypt/kestrove-verify        the check without the secret
#   lib/kestrove-decrypt/libcrsqlite.so         the CRDT runtime, found beside the executable's real file
#   share/man/man1/kestrove-{decrypt,verify}.1.gz  the manual pages
#   share/kestrove-decrypt/schema/*.schema.json the output document schemas (docs/CMakeLists.txt)
# The runtime is a private plugin loaded at run time, not a library for others to link, so it
# stays out of the shared library directory; the links keep the commands on PATH.
set(KESTROVE_INSTALL_PRIVATE_DIR "lib/kestrove-decrypt")

# Builds everything an installation holds and nothing else (scripts/package stages an
# installation without building the tests).
add_custom_target(installable)
add_dependencies(installable crsqlite manpage)

# Installs the executable TARGET into the private directory, with a relative link to it in bin/.
function(kestrove_install_command target)
  install(TARGETS ${target} RUNTIME DESTINATION "${KESTROVE_INSTALL_PRIVATE_DIR}")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install-links")
  file(CREATE_LINK "../${KESTROVE_INSTALL_PRIVATE_DIR}/${target}"
    "${CMAKE_BINARY_DIR}/install-links/${target}" SYMBOLIC)
  install(FILES "${CMAKE_BINARY_DIR}/install-links/${target}" DESTINATION bin)
  add_dependencies(installable ${target})
endfunction()

kestrove_install_command(kestrove-decrypt)
kestrove_install_command(kestrove-verify)
# Loaded, never run: not executable, as Debian installs shared libraries.
install(TARGETS crsqlite LIBRARY DESTINATION "${KESTROVE_INSTALL_PRIVATE_DIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The suite installs into a temporary prefix and decrypts the sample from there.
if(KESTROVE_BUILD_TESTS AND TARGET kestrove-make-sample)
  add_test(NAME install_layout
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-install" "${CMAKE_BINARY_DIR}")
  set_tests_properties(install_layout PROPERTIES TIMEOUT 600)
endif()
