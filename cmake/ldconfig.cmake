# Run by `cmake --install`: after an install into the machine's own root, brings the loader's
# cache up to date so that programs (and the Python package) find libpanelshow.so.1 at once.
# Nothing is done under DESTDIR (a staging root, a package's build: the package's trigger runs
# ldconfig on the machine that installs it), nor for a library folder the loader does not search
# (a prefix elsewhere is reached through LD_LIBRARY_PATH or an rpath).
# Set before including: panelshow_libdir.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
if(IS_ABSOLUTE "${panelshow_libdir}")
  set(panelshow_installed_in "${panelshow_libdir}")
else()
  set(panelshow_installed_in "${CMAKE_INSTALL_PREFIX}/${panelshow_libdir}")
endif()
find_program(PANELSHOW_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)
if(NOT PANELSHOW_LDCONFIG)
  return()
endif()
# The folders the cache covers, as ldconfig lists them ("DIR: (from FILE:LINE)"), without
# touching the cache or the links.
execute_process(COMMAND "${PANELSHOW_LDCONFIG}" -v -N -X OUTPUT_VARIABLE panelshow_listed
                ERROR_QUIET RESULT_VARIABLE panelshow_status)
file(REAL_PATH "${panelshow_installed_in}" panelshow_installed_real)
set(panelshow_searched NO)
string(REPLACE "\n" ";" panelshow_lines "${panelshow_listed}")
foreach(panelshow_line IN LISTS panelshow_lines)
  if(panelshow_line MATCHES "^(/[^:\t]*):")
    file(REAL_PATH "${CMAKE_MATCH_1}" panelshow_real)
    if(panelshow_real STREQUAL panelshow_installed_real)
      set(panelshow_searched YES)
    endif()
  endif()
endforeach()
if(NOT panelshow_searched)
  message(STATUS "Not running ldconfig: the loader does not search ${panelshow_installed_in}; "
                 "programs find libpanelshow.so.1 there through LD_LIBRARY_PATH or an rpath")
  return()
endif()
execute_process(COMMAND "${PANELSHOW_LDCONFIG}" RESULT_VARIABLE panelshow_status
                ERROR_VARIABLE panelshow_said)
if(panelshow_status EQUAL 0)
  message(STATUS "Updated the loader's cache (ldconfig): libpanelshow.so.1 is found in "
                 "${panelshow_installed_in}")
else()
  string(STRIP "${panelshow_said}" panelshow_said)
  message(WARNING "ldconfig failed (${panelshow_said}): run `sudo ldconfig` so that programs "
                  "find libpanelshow.so.1 in ${panelshow_installed_in}")
endif()
