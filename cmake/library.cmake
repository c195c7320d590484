# libpanelshow.so.1: the C interface (include/panelshow/panelshow.h) over the core, for programs
# that draw for the display. Its soname carries the ABI's major version, its file name the
# project's version. Only panelshow_* is exported.
set(PANELSHOW_ABI_MAJOR 1)

# The header's version macros are the project's.
file(READ ${PROJECT_SOURCE_DIR}/include/panelshow/panelshow.h panelshow_header)
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define PANELSHOW_VERSION_${part} ([0-9]+)" found "${panelshow_header}")
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "include/panelshow/panelshow.h: PANELSHOW_VERSION_${part} is "
                        "'${CMAKE_MATCH_1}', the project's version is ${PROJECT_VERSION}")
  endif()
endforeach()

# So is the Python package's.
file(READ ${PROJECT_SOURCE_DIR}/python/pyproject.toml panelshow_pyproject)
string(REGEX MATCH "\nversion = \"([0-9.]+)\"" found "${panelshow_pyproject}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "python/pyproject.toml: version '${CMAKE_MATCH_1}', the project's is "
                      "${PROJECT_VERSION}")
endif()

add_library(panelshow_library SHARED src/api/panelshow.cpp)
set(panelshow_version_script ${PROJECT_SOURCE_DIR}/src/api/libpanelshow.map)
set_target_properties(panelshow_library PROPERTIES
  OUTPUT_NAME panelshow
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PANELSHOW_ABI_MAJOR}
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${panelshow_version_script})
target_include_directories(panelshow_library PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(panelshow_library PRIVATE panelshow_core)
target_link_options(panelshow_library PRIVATE
  -Wl,--version-script=${panelshow_version_script} -Wl,--exclude-libs,ALL)
if(NOT PANELSHOW_SANITIZE AND NOT PANELSHOW_FUZZ)
  target_link_options(panelshow_library PRIVATE -Wl,--no-undefined)
endif()
target_compile_definitions(panelshow_library PRIVATE PANELSHOW_VERSION="${PROJECT_VERSION}")
# The types of the interface in the debug information, for the ABI description (abidw); the
# package strips it.
target_compile_options(panelshow_library PRIVATE -g)

# pkg-config: paths as installed under the configured prefix.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PANELSHOW_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PANELSHOW_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/panelshow.pc.in ${PROJECT_BINARY_DIR}/panelshow.pc @ONLY)

# A shared library is not a program: 644, as Debian ships them.
install(TARGETS panelshow_library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES include/panelshow/panelshow.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/panelshow COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/panelshow.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The Python package, where Debian's python3 finds packages installed by Debian packages. A
# local install takes it with `pip install ./python` instead.
set(PANELSHOW_PYTHON_DIR lib/python3/dist-packages CACHE PATH
    "Where the Python package is installed (relative: below the prefix)")
install(FILES python/panelshow/__init__.py python/panelshow/py.typed
  DESTINATION ${PANELSHOW_PYTHON_DIR}/panelshow COMPONENT python)
