# The agent's installation, defined here and nowhere else.  The agent finds
# its files relative to the folder of its own executable, so an installation
# is one self-contained tree:
#
#   bin/<agent>            the executable
#   bin/htdocs/            the folder it serves (the demo site)
#   data/config/rt.xml     the runtime configuration
#   log/Durnel.log         the agent log
#   data/staged-files.txt  in a stage (make stage, make run) only: what it
#                          installed, so that the next one keeps what its
#                          user added or changed
#   THIRD-PARTY-NOTICES.txt  on Windows only: the notices of the libraries
#                          compiled in (the Debian package has its copyright
#                          file for them)
#
# What reads it: src/core/installation.h, generated from these paths; the
# install() rules below, which `make stage` runs into build/stage, a Windows
# build into the tree its NSIS installer and MSI package, and debian/rules
# into the Debian package (there with the desktop files, icons and user unit
# of TAVRO_DEBIAN_LAYOUT); and installation_layout.json in the build folder,
# from which the tests' installations, the fuzzers' site, the benchmark and
# the soak take the same paths.

set(TAVRO_LAYOUT_BIN_DIR bin)
set(TAVRO_LAYOUT_DOCUMENT_DIR bin/htdocs)
set(TAVRO_LAYOUT_CONFIG_FILE data/config/rt.xml)
set(TAVRO_LAYOUT_LOG_FILE log/Durnel.log)
# What a stage installed, so that the next replaces only what is unchanged.
set(TAVRO_LAYOUT_STAGE_RECORD data/staged-files.txt)
set(TAVRO_LAYOUT_NOTICES_FILE THIRD-PARTY-NOTICES.txt)
get_filename_component(TAVRO_LAYOUT_CONFIG_DIR "${TAVRO_LAYOUT_CONFIG_FILE}" DIRECTORY)
get_filename_component(TAVRO_LAYOUT_LOG_DIR "${TAVRO_LAYOUT_LOG_FILE}" DIRECTORY)

# The Debian package's tree goes under /opt/tavro-agent, which its maintainer
# scripts and lintian overrides name too.  Whatever prefix the packaging tool
# passes (dh's is /usr), this layout has its own.
option(TAVRO_DEBIAN_LAYOUT
  "Install as the Debian package does: under /opt/tavro-agent, with desktop files, icons and the systemd user unit, and without the log folder, which the package's postinst makes group-owned"
  OFF)
if(TAVRO_DEBIAN_LAYOUT)
  set(CMAKE_INSTALL_PREFIX /opt/tavro-agent CACHE PATH "Install path prefix" FORCE)
endif()

# The paths the agent appends to its executable's folder.  The document
# folder keeps its "./", which the library's messages show.
function(tavro_relative_to_bin variable path)
  file(RELATIVE_PATH relative "/${TAVRO_LAYOUT_BIN_DIR}" "/${path}")
  if(NOT relative MATCHES "^\\.\\./")
    set(relative "./${relative}")
  endif()
  string(REPLACE "/" "\\\\" windows "${relative}")
  set(${variable} "${relative}" PARENT_SCOPE)
  set(${variable}_WINDOWS "${windows}" PARENT_SCOPE)
endfunction()
tavro_relative_to_bin(TAVRO_DOCUMENT_FOLDER "${TAVRO_LAYOUT_DOCUMENT_DIR}")
tavro_relative_to_bin(TAVRO_RUNTIME_CONFIG_FILE "${TAVRO_LAYOUT_CONFIG_FILE}")
tavro_relative_to_bin(TAVRO_LOG_FILE "${TAVRO_LAYOUT_LOG_FILE}")
set(TAVRO_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/src/core/installation.h.in"
               "${TAVRO_GENERATED_INCLUDE_DIR}/core/installation.h" @ONLY)

file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/installation_layout.json" CONTENT [[{
  "bin": "@TAVRO_LAYOUT_BIN_DIR@",
  "documents": "@TAVRO_LAYOUT_DOCUMENT_DIR@",
  "config": "@TAVRO_LAYOUT_CONFIG_FILE@",
  "log": "@TAVRO_LAYOUT_LOG_FILE@",
  "notices": "@TAVRO_LAYOUT_NOTICES_FILE@"
}
]] @ONLY)

# The install() rules of the tree for `agent_target`, and with
# TAVRO_DEBIAN_LAYOUT those of the system's files.  Outside Windows the demo
# site and the configuration go in through cmake/InstallKeepingChanges.cmake,
# so that staging again over a site its user has changed keeps their files
# and edits; a stage records what it installed (TAVRO_LAYOUT_STAGE_RECORD),
# the package's tree, made fresh, does not.  The Windows tree is made fresh
# by every build (cmake/WindowsProgram.cmake).
function(tavro_install_layout agent_target)
  install(TARGETS ${agent_target} RUNTIME DESTINATION "${TAVRO_LAYOUT_BIN_DIR}")
  if(WIN32)
    # The site's CGI programs are scripts for Linux; hello.cgi is built for
    # Windows instead.
    install(DIRECTORY "${PROJECT_SOURCE_DIR}/demo/htdocs/" DESTINATION "${TAVRO_LAYOUT_DOCUMENT_DIR}"
            PATTERN "*.cgi" EXCLUDE)
    install(TARGETS demo_hello_cgi RUNTIME DESTINATION "${TAVRO_LAYOUT_DOCUMENT_DIR}")
    install(FILES "${PROJECT_SOURCE_DIR}/demo/rt.xml" DESTINATION "${TAVRO_LAYOUT_CONFIG_DIR}")
    # With CR LF line ends, which every Notepad shows as lines.
    set(notices_source "${PROJECT_SOURCE_DIR}/packaging/windows/${TAVRO_LAYOUT_NOTICES_FILE}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${notices_source}")
    file(READ "${notices_source}" notices)
    file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/layout/${TAVRO_LAYOUT_NOTICES_FILE}" CONTENT "${notices}"
         NEWLINE_STYLE CRLF)
    install(FILES "${PROJECT_BINARY_DIR}/layout/${TAVRO_LAYOUT_NOTICES_FILE}" DESTINATION .)
  else()
    if(TAVRO_DEBIAN_LAYOUT)
      set(record "")
    else()
      set(record "${TAVRO_LAYOUT_STAGE_RECORD}")
    endif()
    install(CODE "
      set(TAVRO_INSTALL_FOLDERS \"${PROJECT_SOURCE_DIR}/demo/htdocs\" \"${TAVRO_LAYOUT_DOCUMENT_DIR}\")
      set(TAVRO_INSTALL_FILES \"${PROJECT_SOURCE_DIR}/demo/rt.xml\" \"${TAVRO_LAYOUT_CONFIG_FILE}\")
      set(TAVRO_INSTALL_RECORD \"${record}\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/InstallKeepingChanges.cmake\")")
  endif()

  if(WIN32)
    # The log file, empty, is part of the tree: the installers create it as
    # the administrator, so that no user's agent owns it.
    file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/layout/${TAVRO_LAYOUT_LOG_FILE}" CONTENT "")
    install(FILES "${PROJECT_BINARY_DIR}/layout/${TAVRO_LAYOUT_LOG_FILE}" DESTINATION "${TAVRO_LAYOUT_LOG_DIR}")
  elseif(NOT TAVRO_DEBIAN_LAYOUT)
    install(DIRECTORY DESTINATION "${TAVRO_LAYOUT_LOG_DIR}")
  endif()

  if(TAVRO_DEBIAN_LAYOUT)
    set(TAVRO_AGENT_PATH "${CMAKE_INSTALL_PREFIX}/${TAVRO_LAYOUT_BIN_DIR}/${agent_target}")
    set(linux "${PROJECT_SOURCE_DIR}/packaging/linux")
    set(configured "${PROJECT_BINARY_DIR}/packaging")
    configure_file("${linux}/autostart.desktop.in" "${configured}/autostart/tavro-agent.desktop" @ONLY)
    configure_file("${linux}/menu.desktop.in" "${configured}/applications/tavro-agent.desktop" @ONLY)
    configure_file("${linux}/tavro-agent.service.in" "${configured}/tavro-agent.service" @ONLY)
    install(FILES "${configured}/autostart/tavro-agent.desktop" DESTINATION /etc/xdg/autostart)
    install(FILES "${configured}/applications/tavro-agent.desktop" DESTINATION /usr/share/applications)
    install(FILES "${configured}/tavro-agent.service" DESTINATION /usr/lib/systemd/user)

    # The menu's and the launchers' icon, drawn for every size of the
    # hicolor theme by the script that draws the tray's.
    set(hicolor "${configured}/hicolor")
    add_custom_command(
      OUTPUT "${hicolor}.stamp"
      COMMAND ${CMAKE_COMMAND} -E rm -rf "${hicolor}"
      COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/res/make_tray_icon.py" --hicolor "${hicolor}"
      COMMAND ${CMAKE_COMMAND} -E touch "${hicolor}.stamp"
      DEPENDS "${PROJECT_SOURCE_DIR}/res/make_tray_icon.py"
      VERBATIM)
    add_custom_target(hicolor_icons ALL DEPENDS "${hicolor}.stamp")
    install(DIRECTORY "${hicolor}/" DESTINATION /usr/share/icons/hicolor
            FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endfunction()
