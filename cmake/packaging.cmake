# The man page as Debian ships man pages, and the Debian packages: `cpack -G DEB` in a build
# directory configured with -DCMAKE_INSTALL_PREFIX=/usr makes four, one per install component:
# panelshow (the command, which links the core statically), libpanelshow1, libpanelshow-dev and
# python3-panelshow.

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
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool library development python)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME panelshow)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/postinst)
# dpkg-shlibdeps finds what the binaries link; the core (in the command and in the library) opens
# libheif with dlopen when a HEIF or AVIF picture comes, libmosquitto when a show speaks MQTT and
# libcurl when it reaches Immich, so both name them here (cpack adds this list to what
# dpkg-shlibdeps finds).
set(PANELSHOW_DLOPEN_DEPENDS "libheif1 (>= ${LIBHEIF_VERSION}), libmosquitto1 (>= ${MOSQUITTO_VERSION}), libcurl4 (>= ${CURL_VERSION_STRING})")
# The caption module is in libpanelshow1, which loads it too.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS
    "${PANELSHOW_DLOPEN_DEPENDS}, libpanelshow${PANELSHOW_ABI_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libpanelshow${PANELSHOW_ABI_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS ${PANELSHOW_DLOPEN_DEPENDS})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/deb/libpanelshow1/symbols
    ${PROJECT_SOURCE_DIR}/cmake/deb/libpanelshow1/triggers)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION [=[pictures on a 240x320 USB panel display from any program
libpanelshow shows picture files (JPEG, GIF, PNG, WebP, HEIC, AVIF), pixels in
memory or ready frames on the USB HID panel display (vendor 0x1fc9, product
0x100b), with the options of the panelshow command. This package holds the
shared library.]=])

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpanelshow-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libpanelshow${PANELSHOW_ABI_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION [=[pictures on a 240x320 USB panel display: development files
The header <panelshow/panelshow.h>, the link to libpanelshow and its
pkg-config file, for programs that draw for the panel display.]=])

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-panelshow)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3, libpanelshow${PANELSHOW_ABI_MAJOR} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-pil")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION [=[pictures on a 240x320 USB panel display from Python
The panelshow package for Python 3 shows picture files, Pillow images and
NumPy arrays on the USB HID panel display, through libpanelshow.]=])

# Read by cpack: a package whose rule would land in /etc/udev/rules.d (a tree configured for a
# local install) is refused rather than built wrong.
set(CPACK_PANELSHOW_UDEV_RULES_DIR ${PANELSHOW_UDEV_RULES_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_checks.cmake)

include(CPack)
