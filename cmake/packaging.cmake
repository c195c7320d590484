# The man page as Debian ships man pages, and the Debian package: `cpack -G DEB` in a build
# directory configured with -DCMAKE_INSTALL_PREFIX=/usr.

# gzip -n leaves out the name and time stamp, so the same page always gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(man_page_gz ${PROJECT_BINARY_DIR}/man/panelshow.1.gz)
add_custom_command(OUTPUT ${man_page_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory man
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/panelshow.1 man/panelshow.1
  COMMAND ${GZIP_PROGRAM} -9nf man/panelshow.1
  DEPENDS ${PROJECT_SOURCE_DIR}/man/panelshow.1
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Compressing the man page")
add_custom_target(man-page ALL DEPENDS ${man_page_gz})
install(FILES ${man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(PANELSHOW_PACKAGE_MAINTAINER "panelshow developers <dev@panelshow.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME panelshow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PANELSHOW_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "show one picture on a 240x320 USB panel display")
set(CPACK_PACKAGE_DESCRIPTION [=[
panelshow decodes one JPEG, GIF or PNG file, stretches it to the 240 x 320
portrait frame of a USB HID panel display (vendor 0x1fc9, product 0x100b),
packs it as RGB565 and streams it to the display as HID output reports.

The package installs a udev rule that lets the user logged in at the seat
open the display without root.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PANELSHOW_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds what the binary links; libheif is opened with dlopen when a HEIF or
# AVIF picture comes, so it is named here (cpack adds the two lists together).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libheif1 (>= ${LIBHEIF_VERSION})")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Read by cpack: a package whose rule would land in /etc/udev/rules.d (a tree configured for a
# local install) is refused rather than built wrong.
set(CPACK_PANELSHOW_UDEV_RULES_DIR ${PANELSHOW_UDEV_RULES_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_checks.cmake)

include(CPack)
