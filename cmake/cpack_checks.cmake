# Run by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB"
   AND NOT CPACK_PANELSHOW_UDEV_RULES_DIR STREQUAL "/usr/lib/udev/rules.d")
  message(FATAL_ERROR
    "A Debian package puts the udev rule in /usr/lib/udev/rules.d, but this build directory "
    "installs it in ${CPACK_PANELSHOW_UDEV_RULES_DIR}: configure it with "
    "-DCMAKE_INSTALL_PREFIX=/usr (or -DPANELSHOW_UDEV_RULES_DIR=/usr/lib/udev/rules.d).")
endif()
