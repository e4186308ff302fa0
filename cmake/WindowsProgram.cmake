# The Windows program, included from the top-level CMakeLists.txt in the
# mingw-w64 cross builds: TavroAgent.exe (GUI subsystem, icon resource 200,
# linked statically so that it imports only system DLLs), the demo site's CGI
# program, the NSIS installer and the Windows Installer package with the DLL
# that package runs to close a running agent.  Both installers package the
# tree this build's install rules lay out (cmake/InstallationLayout.cmake).
# The Windows-side test programs are in tests/windows/.

enable_language(RC)

# The Windows tray backend: the hidden window, its message loop and the
# notification-area icon.
add_library(tray_win32 STATIC src/tray/win32/win32_backend.cpp)
target_include_directories(tray_win32 PUBLIC src)
target_link_libraries(tray_win32 PUBLIC user32 shell32)

add_executable(TavroAgent WIN32 src/windows_main.cpp res/agent.rc)
target_link_libraries(TavroAgent PRIVATE tray_shell tray_win32 agent_service)

# The demo site's hello.cgi as a Windows program (the site's own is a Perl
# script); plain C, so that it too imports only system DLLs.
add_executable(demo_hello_cgi demo/windows/hello_cgi.c)
set_target_properties(demo_hello_cgi PROPERTIES C_STANDARD 11 OUTPUT_NAME hello SUFFIX .cgi)

# The installation's tree, as `cmake --install` of this build lays it out:
# what both installers install.
set(installation_tree "${CMAKE_BINARY_DIR}/installation")
file(GLOB_RECURSE demo_site CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/demo/*")
add_custom_command(
  OUTPUT "${installation_tree}.stamp"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${installation_tree}"
  COMMAND ${CMAKE_COMMAND} --install "${CMAKE_BINARY_DIR}" --prefix "${installation_tree}"
  COMMAND ${CMAKE_COMMAND} -E touch "${installation_tree}.stamp"
  DEPENDS TavroAgent demo_hello_cgi ${demo_site} "${PROJECT_SOURCE_DIR}/cmake/InstallationLayout.cmake"
          "${PROJECT_BINARY_DIR}/layout/${TAVRO_LAYOUT_NOTICES_FILE}"
  VERBATIM)
add_custom_target(installation_tree DEPENDS "${installation_tree}.stamp")

# TavroAgentSetup.exe for this build's architecture: the 32-bit one is the
# product's installer, the 64-bit one is what the tests can run under Wine.
# The builder runs makensis.
find_program(MAKENSIS makensis REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(installer_arch amd64)
else()
  set(installer_arch x86)
endif()
set(installer_builder "${PROJECT_SOURCE_DIR}/packaging/windows/build-setup.sh")
set(installer_script "${PROJECT_SOURCE_DIR}/packaging/windows/TavroAgent.nsi")
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/TavroAgentSetup.exe"
  COMMAND "${installer_builder}" ${installer_arch} "${installation_tree}" "${PROJECT_BINARY_DIR}/installation_layout.json"
          "${PROJECT_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/TavroAgentSetup.exe"
  DEPENDS "${installation_tree}.stamp" installation_tree "${installer_builder}" "${installer_script}"
          "${PROJECT_SOURCE_DIR}/res/tray.ico"
  VERBATIM)
add_custom_target(installer ALL DEPENDS "${CMAKE_BINARY_DIR}/TavroAgentSetup.exe")

# TavroAgent.msi (32-bit, the product's) or TavroAgent-x64.msi (what the tests
# install under Wine), with TavroAgentClose.dll inside it.  The DLL's entry is
# exported under its plain name, which is how the package names it.
add_library(TavroAgentClose SHARED packaging/windows/close_agent.cpp)
target_include_directories(TavroAgentClose PRIVATE "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(TavroAgentClose PRIVATE user32)
target_link_options(TavroAgentClose PRIVATE -static -Wl,--kill-at)
set_target_properties(TavroAgentClose PROPERTIES PREFIX "")

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(msi_arch x64)
  set(msi_name TavroAgent-x64.msi)
else()
  set(msi_arch x86)
  set(msi_name TavroAgent.msi)
endif()
# The builder runs wixl, wixl-heat and msibuild (msitools).
find_program(WIXL wixl REQUIRED)
set(msi_builder "${PROJECT_SOURCE_DIR}/packaging/windows/build-msi.sh")
set(msi_source "${PROJECT_SOURCE_DIR}/packaging/windows/TavroAgent.wxs")
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/${msi_name}"
  COMMAND "${msi_builder}" ${msi_arch} ${PROJECT_VERSION} "${installation_tree}"
          "${PROJECT_BINARY_DIR}/installation_layout.json" "$<TARGET_FILE:TavroAgentClose>" "${PROJECT_SOURCE_DIR}"
          "${CMAKE_BINARY_DIR}/${msi_name}"
  DEPENDS "${installation_tree}.stamp" installation_tree TavroAgentClose "${msi_builder}" "${msi_source}"
          "${PROJECT_SOURCE_DIR}/res/tray.ico"
  VERBATIM)
add_custom_target(msi ALL DEPENDS "${CMAKE_BINARY_DIR}/${msi_name}")
