# Run by `cmake --install`: the Python package, in the folder Debian's python3 searches below the
# prefix the install is given (sys.path: /usr/lib/python3/dist-packages for Debian's packages,
# /usr/local/lib/python3.X/dist-packages for local installs; `pip install --prefix` puts it in
# lib/python3.X/site-packages below any other prefix, which PYTHONPATH then names).
# Set before including: panelshow_python_dir (empty: chosen here), panelshow_python_version,
# panelshow_libdir, panelshow_package_files, panelshow_binary_dir.
if(panelshow_python_dir STREQUAL "")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(panelshow_python_dir lib/python3/dist-packages)
  elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(panelshow_python_dir lib/python${panelshow_python_version}/dist-packages)
  else()
    set(panelshow_python_dir lib/python${panelshow_python_version}/site-packages)
  endif()
endif()
if(IS_ABSOLUTE "${panelshow_python_dir}")
  set(panelshow_package_dir "${panelshow_python_dir}/panelshow")
else()
  set(panelshow_package_dir "${CMAKE_INSTALL_PREFIX}/${panelshow_python_dir}/panelshow")
endif()
file(INSTALL DESTINATION "${panelshow_package_dir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${panelshow_package_files})
# Below a prefix the loader may not search, the package finds the library through a link beside
# it. A package (/usr) has the library on the loader's path and ships no link into another.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  if(IS_ABSOLUTE "${panelshow_libdir}")
    set(panelshow_library_dir "${panelshow_libdir}")
  else()
    set(panelshow_library_dir "${CMAKE_INSTALL_PREFIX}/${panelshow_libdir}")
  endif()
  file(RELATIVE_PATH panelshow_link_target "${panelshow_package_dir}"
       "${panelshow_library_dir}/libpanelshow.so.1")
  set(panelshow_link "${panelshow_binary_dir}/python-link/libpanelshow.so.1")
  file(MAKE_DIRECTORY "${panelshow_binary_dir}/python-link")
  file(CREATE_LINK "${panelshow_link_target}" "${panelshow_link}" SYMBOLIC)
  file(INSTALL DESTINATION "${panelshow_package_dir}" TYPE FILE FILES "${panelshow_link}")
endif()
