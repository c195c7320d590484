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

# pkg-config: relocatable, the paths found from where the file itself is (${pcfiledir}), so a
# prefix copied or given to `cmake --install --prefix` later still names itself.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PANELSHOW_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PANELSHOW_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PANELSHOW_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(PANELSHOW_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/panelshow.pc.in ${PROJECT_BINARY_DIR}/panelshow.pc @ONLY)

# A shared library is not a program: 644, as Debian ships them.
set_target_properties(panelshow_library PROPERTIES EXPORT_NAME panelshow)
install(TARGETS panelshow_library EXPORT panelshow-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES include/panelshow/panelshow.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/panelshow COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/panelshow.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The CMake package: find_package(panelshow) gives panelshow::panelshow, with paths relative to
# the package's own folder.
include(CMakePackageConfigHelpers)
set(panelshow_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/panelshow)
install(EXPORT panelshow-targets NAMESPACE panelshow:: DESTINATION ${panelshow_cmake_dir}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/panelshow-config.cmake.in
  ${PROJECT_BINARY_DIR}/panelshow-config.cmake INSTALL_DESTINATION ${panelshow_cmake_dir})
# The soname's major version is the promise: 1.x serves whoever asked for 1.y with y <= x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/panelshow-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/panelshow-config.cmake
              ${PROJECT_BINARY_DIR}/panelshow-config-version.cmake
        DESTINATION ${panelshow_cmake_dir} COMPONENT development)

# Programs find libpanelshow.so.1 through the loader's cache: cmake/ldconfig.cmake brings it up
# to date after an install into the machine's own library folders.
install(CODE "
  set(panelshow_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/ldconfig.cmake\")" COMPONENT library)

# The Python package, where Debian's python3 looks below the prefix: lib/python3/dist-packages
# for /usr (Debian's packages), lib/python3.X/dist-packages for /usr/local (the site of local
# installs), lib/python3.X/site-packages below any other prefix (as `pip install --prefix`).
# The prefix may be given later, to `cmake --install --prefix`, so the folder is chosen then.
find_program(PANELSHOW_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(PANELSHOW_PYTHON3 python3)
set(panelshow_python_version 3)
if(PANELSHOW_PYTHON3)
  execute_process(COMMAND ${PANELSHOW_PYTHON3} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                  OUTPUT_VARIABLE panelshow_python_version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(panelshow_python_version 3)
  endif()
endif()
set(PANELSHOW_PYTHON_SITE_DIR "" CACHE PATH
    "Where the Python package is installed (relative: below the prefix; empty: where python3 looks)")
install(CODE "
  set(panelshow_python_dir \"${PANELSHOW_PYTHON_SITE_DIR}\")
  set(panelshow_python_version \"${panelshow_python_version}\")
  set(panelshow_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(panelshow_binary_dir \"${PROJECT_BINARY_DIR}\")
  set(panelshow_package_files \"${PROJECT_SOURCE_DIR}/python/panelshow/__init__.py;${PROJECT_SOURCE_DIR}/python/panelshow/py.typed\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_python.cmake\")" COMPONENT python)
