# The Windows program, included from the top-level CMakeLists.txt in the
# mingw-w64 cross builds: TavroAgent.exe (GUI subsystem, icon resource 200,
# linked statically so that it imports only system DLLs), the demo site's CGI
# program and the installer.
# The Windows-side test programs are in tests/windows/.

enable_language(RC)

target_link_libraries(tray_shell PUBLIC user32 shell32)
# <wingdi.h> defines ERROR, the name of one of the agent log's levels; the
# shell needs nothing from GDI.
target_compile_definitions(tray_shell PRIVATE NOGDI)

add_executable(TavroAgent WIN32 src/windows_main.cpp res/agent.rc)
target_link_libraries(TavroAgent PRIVATE tray_shell agent_service)

# The demo site's hello.cgi as a Windows program (the site's own is a Perl
# script); plain C, so that it too imports only system DLLs.
add_executable(demo_hello_cgi demo/windows/hello_cgi.c)
set_target_properties(demo_hello_cgi PROPERTIES C_STANDARD 11 OUTPUT_NAME hello SUFFIX .cgi)

# TavroAgentSetup.exe for this build's architecture: the 32-bit one is the
# product's installer, the 64-bit one is what the tests can run under Wine.
find_program(MAKENSIS makensis REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(installer_arch amd64)
else()
  set(installer_arch x86)
endif()
set(installer_script "${PROJECT_SOURCE_DIR}/packaging/windows/TavroAgent.nsi")
file(GLOB_RECURSE demo_site CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/demo/*")
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/TavroAgentSetup.exe"
  COMMAND "${MAKENSIS}" -V2 -DARCH=${installer_arch} "-DAGENT_EXE=$<TARGET_FILE:TavroAgent>"
          "-DDEMO_CGI=$<TARGET_FILE:demo_hello_cgi>"
          "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DOUTFILE=${CMAKE_BINARY_DIR}/TavroAgentSetup.exe"
          "${installer_script}"
  DEPENDS TavroAgent demo_hello_cgi "${installer_script}" "${PROJECT_SOURCE_DIR}/res/tray.ico" ${demo_site}
  VERBATIM)
add_custom_target(installer ALL DEPENDS "${CMAKE_BINARY_DIR}/TavroAgentSetup.exe")
