# Run by `cmake --install` (and cpack): the example systemd units with ExecStart naming the
# panelshow this install puts in place, where systemd looks for units below the prefix
# (/usr/lib/systemd for a package, /usr/local/lib/systemd for a local install). The user
# units go in as panelshow-slideshow.service and panelshow-watch.service of the user manager.
# The dashboard's units name the themes where this install puts them.
# Set before including: panelshow_source_dir, panelshow_binary_dir, panelshow_bindir,
# panelshow_themesdir.
if(IS_ABSOLUTE "${panelshow_bindir}")
  set(installed_panelshow "${panelshow_bindir}/panelshow")
else()
  set(installed_panelshow "${CMAKE_INSTALL_PREFIX}/${panelshow_bindir}/panelshow")
endif()
if(IS_ABSOLUTE "${panelshow_themesdir}")
  set(installed_themes "${panelshow_themesdir}")
else()
  set(installed_themes "${CMAKE_INSTALL_PREFIX}/${panelshow_themesdir}")
endif()
file(GLOB units RELATIVE "${panelshow_source_dir}/contrib/systemd"
     "${panelshow_source_dir}/contrib/systemd/*.service")
foreach(unit IN LISTS units)
  if(unit MATCHES "^(.*)-user[.]service$")
    set(manager user)
    set(name "${CMAKE_MATCH_1}.service")
  else()
    set(manager system)
    set(name "${unit}")
  endif()
  file(READ "${panelshow_source_dir}/contrib/systemd/${unit}" text)
  string(REPLACE "/usr/bin/panelshow" "${installed_panelshow}" text "${text}")
  string(REPLACE "/usr/share/panelshow/themes" "${installed_themes}" text "${text}")
  set(made "${panelshow_binary_dir}/systemd/${manager}/${name}")
  file(WRITE "${made}" "${text}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/${manager}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${made}")
endforeach()
