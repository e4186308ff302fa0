# debian_source(<package> <version>)
#
# Fetches Debian's source package <package> at exactly <version> into
# TAVRO_DEPS_DIR/<package>, with Debian's patches and then ours from
# third_party/patches/<package>/ applied, and sets <package>_SOURCE_DIR.
# Every build of the project (Linux and the Windows cross builds) points
# TAVRO_DEPS_DIR at the same folder, so there is one fetch and one patch set.
# Configuring fails if the package cannot be fetched or a patch does not apply.

set(TAVRO_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Folder that receives the fetched third-party sources")

function(debian_source package version)
  set(patch_dir "${PROJECT_SOURCE_DIR}/third_party/patches/${package}")
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh"
            "${TAVRO_DEPS_DIR}" "${package}" "${version}" "${patch_dir}"
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch Debian source package ${package} ${version}")
  endif()
  file(GLOB patches CONFIGURE_DEPENDS "${patch_dir}/*.patch")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patches})
  set(${package}_SOURCE_DIR "${TAVRO_DEPS_DIR}/${package}" PARENT_SCOPE)
endfunction()
