# Debian packages through CPack: `cpack -G DEB` in a build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovrel-watchdog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tovrel-watchdog maintainers <maintainers@tovrel-watchdog.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "supervisor that keeps the program tovrel running")
set(CPACK_PACKAGE_DESCRIPTION
    "tovrel-watchdog is started in the directory that holds the executable
tovrel. It detaches at once and, every five seconds, checks whether a
process named tovrel runs, reports the answer on standard output and
starts ./tovrel through the shell when none does. It reads no
configuration and keeps no files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Staged through DESTDIR, so that the unit, written at install time, names the daemon by the path
# it has once the package is installed.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# The checks run ps, which Debian does not count as essential; sh and grep always are there.
set(CPACK_DEBIAN_PACKAGE_DEPENDS procps)
if(TOVREL_STATIC)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides-static
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME tovrel-watchdog)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# Running instances of the template unit are stopped on removal and restarted after an upgrade.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(doc_dir ${CMAKE_BINARY_DIR}/package-doc)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright ${doc_dir}/copyright COPYONLY)
add_custom_command(
  OUTPUT ${doc_dir}/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${doc_dir}/changelog.gz
  DEPENDS packaging/changelog
  VERBATIM)
add_custom_target(package_doc ALL DEPENDS ${doc_dir}/changelog.gz)
install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tovrel-watchdog)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/examples/own-account.conf
              ${CMAKE_SOURCE_DIR}/packaging/examples/tovrel
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tovrel-watchdog/examples)

include(CPack)
