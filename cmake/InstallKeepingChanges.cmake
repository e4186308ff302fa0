# Installs the demo site and the runtime configuration at install time
# (cmake --install, so make stage and make run) without taking anything of
# the user's: the first page tells them to put their own files in the site
# folder, and they set the address in rt.xml.  Included by the install()
# code of cmake/InstallationLayout.cmake with:
#
#   TAVRO_INSTALL_FILES    pairs: a source file, then its path in the
#                          installation; a path ending in .cgi (a CGI
#                          program, known by its suffix) is installed 0755,
#                          any other 0644, whatever the checkout's umask
#                          made them
#   TAVRO_INSTALL_FOLDERS  pairs: a source folder, then its path in the
#                          installation; each file under it as above
#   TAVRO_INSTALL_RECORD   the record's path in the installation, or empty
#
# A file is installed where none is, or where the file there is still the
# one an earlier install put there; otherwise it is kept, and said so.  A
# file an earlier install put there that this one does not install is
# removed while it is unchanged (with the folders that leaves empty), and
# kept otherwise.  What "put there" means is the record: SHA-256 and path of
# every file installed, a line each in sha256sum's form, rewritten at every
# install.
# Without a record (a fresh tree, or a stage made before records) a file
# that differs from the one to install is kept, since nothing tells that it
# was ours.  The packages' trees are made fresh, so they are installed
# without a record, which would only be shipped.

# The install script runs without the project's policies; include() gives
# this file a policy scope of its own.
cmake_policy(VERSION 3.20)

# A function, so that its variables stay its own; the files it installs
# are handed on to the install manifest.
function(tavro_install_keeping_changes)
  # The installation as it is on disk; file(INSTALL) adds DESTDIR itself.
  set(TAVRO_INSTALL_ROOT "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  # The record's entries, as variables "recorded:<path>" holding the hash
  # (read through a variable holding the name, which may have any
  # character).
  set(recorded_paths "")
  set(record_file "")
  if(TAVRO_INSTALL_RECORD)
    set(record_file "${TAVRO_INSTALL_ROOT}/${TAVRO_INSTALL_RECORD}")
  endif()
  if(record_file AND EXISTS "${record_file}")
    file(STRINGS "${record_file}" record_lines REGEX "^[0-9a-f]+  .")
    foreach(line IN LISTS record_lines)
      string(REGEX REPLACE "^([0-9a-f]+)  (.*)$" "\\1" hash "${line}")
      string(REGEX REPLACE "^([0-9a-f]+)  (.*)$" "\\2" path "${line}")
      set("recorded:${path}" "${hash}")
      list(APPEND recorded_paths "${path}")
    endforeach()
  endif()

  # Every file to install, as pairs of source and path.
  set(pairs ${TAVRO_INSTALL_FILES})
  set(folders ${TAVRO_INSTALL_FOLDERS})
  while(folders)
    list(POP_FRONT folders source_folder target_folder)
    file(GLOB_RECURSE found RELATIVE "${source_folder}" LIST_DIRECTORIES false "${source_folder}/*")
    list(SORT found)
    foreach(relative IN LISTS found)
      list(APPEND pairs "${source_folder}/${relative}" "${target_folder}/${relative}")
    endforeach()
  endwhile()

  set(installed_paths "")
  string(CONCAT record "# What the last `cmake --install` put in this installation: the next one\n"
                "# replaces or removes only those of these files that are still as it put\n"
                "# them (cmake/InstallKeepingChanges.cmake).\n")
  while(pairs)
    list(POP_FRONT pairs source path)
    list(APPEND installed_paths "${path}")
    set(target "${TAVRO_INSTALL_ROOT}/${path}")
    file(SHA256 "${source}" new_hash)
    set(current_hash "")
    if(EXISTS "${target}" AND NOT IS_DIRECTORY "${target}")
      file(SHA256 "${target}" current_hash)
    endif()
    set(key "recorded:${path}")
    set(recorded_hash "${${key}}")

    if((NOT EXISTS "${target}" AND NOT IS_SYMLINK "${target}")
       OR current_hash STREQUAL new_hash
       OR (recorded_hash AND current_hash STREQUAL recorded_hash))
      if(path MATCHES "\\.cgi$")
        set(permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      else()
        set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      endif()
      get_filename_component(target_folder "${CMAKE_INSTALL_PREFIX}/${path}" DIRECTORY)
      get_filename_component(target_name "${target}" NAME)
      # file(INSTALL) takes a file with the source's time for up to date.
      if(current_hash AND NOT current_hash STREQUAL new_hash)
        file(REMOVE "${target}")
      endif()
      file(INSTALL "${source}" DESTINATION "${target_folder}" RENAME "${target_name}" PERMISSIONS ${permissions})
      string(APPEND record "${new_hash}  ${path}\n")
    else()
      message(STATUS "Kept (changed since it was installed): ${target}")
      # Still ours in the form we put there, should its user put that back.
      if(recorded_hash)
        string(APPEND record "${recorded_hash}  ${path}\n")
      endif()
    endif()
  endwhile()

  foreach(path IN LISTS recorded_paths)
    if(path IN_LIST installed_paths)
      continue()
    endif()
    set(target "${TAVRO_INSTALL_ROOT}/${path}")
    if(NOT EXISTS "${target}" OR IS_DIRECTORY "${target}")
      continue()
    endif()
    file(SHA256 "${target}" current_hash)
    set(key "recorded:${path}")
    if(NOT current_hash STREQUAL "${${key}}")
      message(STATUS "Kept (changed since it was installed, no longer installed): ${target}")
      continue()
    endif()
    message(STATUS "Removed (no longer installed): ${target}")
    file(REMOVE "${target}")
    # The folders on its way that it alone kept, up to the installation.
    get_filename_component(folder "${path}" DIRECTORY)
    while(folder)
      file(GLOB left LIST_DIRECTORIES true "${TAVRO_INSTALL_ROOT}/${folder}/*")
      if(left OR NOT IS_DIRECTORY "${TAVRO_INSTALL_ROOT}/${folder}")
        break()
      endif()
      file(REMOVE_RECURSE "${TAVRO_INSTALL_ROOT}/${folder}")
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()

  if(record_file)
    file(WRITE "${record_file}" "${record}")
  endif()
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
endfunction()
tavro_install_keeping_changes()
