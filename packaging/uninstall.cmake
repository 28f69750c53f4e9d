# Removes what `cmake --install` put in place, as the install manifest lists it, below
# $DESTDIR when one is set (the manifest's paths never hold it), and then the package's
# own document directory (share/doc/tarnwick) once it is empty. Directories it shares with
# other programs (bin, share/man/man1) stay.
#   cmake -DMANIFEST=build/install_manifest.txt -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} is missing: nothing was installed from this build tree")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs "")
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    file(REMOVE "${path}")
    message(STATUS "Removed ${path}")
  else()
    message(STATUS "Not there: ${path}")
  endif()
  get_filename_component(dir "${path}" DIRECTORY)
  get_filename_component(name "${dir}" NAME)
  if(name STREQUAL "tarnwick")
    list(APPEND dirs "${dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES dirs)
foreach(dir IN LISTS dirs)
  file(GLOB left LIST_DIRECTORIES true "${dir}/*" "${dir}/.?*")
  if(IS_DIRECTORY "${dir}" AND NOT left)
    # Empty, as just seen: nothing below it goes with it.
    file(REMOVE_RECURSE "${dir}")
    message(STATUS "Removed ${dir}/")
  endif()
endforeach()
