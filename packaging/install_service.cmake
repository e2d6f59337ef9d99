# SPDX-License-Identifier: Apache-2.0
# Run at install time: the unit, the relay's options file and the log's rotation, for the prefix installed to,
# which may differ from the one configured (cmake --install --prefix). Under /usr the configuration goes to /etc, as
# Debian has it; under any other prefix, to the prefix's own etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir /etc)
else()
  set(sysconfdir ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(SWITCH_CONSOLE_BINDIR ${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@)
set(SWITCH_CONSOLE_DEFAULTS_FILE ${sysconfdir}/default/switch-console)
configure_file(@PROJECT_SOURCE_DIR@/packaging/switch-console.service.in
               @PROJECT_BINARY_DIR@/install/switch-console.service @ONLY)
file(INSTALL @PROJECT_BINARY_DIR@/install/switch-console.service
     DESTINATION ${CMAKE_INSTALL_PREFIX}/@SWITCH_CONSOLE_SYSTEMD_UNIT_DIR@)
file(INSTALL @PROJECT_SOURCE_DIR@/packaging/switch-console.logrotate DESTINATION ${sysconfdir}/logrotate.d
     RENAME switch-console)
file(INSTALL @PROJECT_SOURCE_DIR@/packaging/switch-console.default DESTINATION ${sysconfdir}/default
     RENAME switch-console)
