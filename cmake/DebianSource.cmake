# debian_source(<package>)
#
# Unpacks the Debian source package kept in third_party/debian/<package>/
# (its .dsc and the tarballs it lists) into TAVRO_DEPS_DIR/<package>, with
# Debian's patches and then ours from third_party/patches/<package>/ applied
# in the order of that folder's series file, and sets <package>_SOURCE_DIR.  Every build of the project (Linux and the
# Windows cross builds) may point TAVRO_DEPS_DIR at the same folder, so there
# is one unpacked, patched tree.  Configuring fails
# if a checksum does not match, a patch does not apply, or the series and the
# folder's .patch files disagree; nothing is fetched.

set(TAVRO_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Folder that receives the unpacked third-party sources")

function(debian_source package)
  set(package_dir "${PROJECT_SOURCE_DIR}/third_party/debian/${package}")
  set(patch_dir "${PROJECT_SOURCE_DIR}/third_party/patches/${package}")
  file(GLOB dsc "${package_dir}/*.dsc")
  list(LENGTH dsc dsc_count)
  if(NOT dsc_count EQUAL 1)
    message(FATAL_ERROR "${package_dir} must hold exactly one .dsc")
  endif()
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/unpack-debian-source.sh"
            "${TAVRO_DEPS_DIR}" "${dsc}" "${patch_dir}"
    RESULT_VARIABLE unpack_result)
  if(NOT unpack_result EQUAL 0)
    message(FATAL_ERROR "Could not unpack Debian source package ${dsc}")
  endif()
  # Every .patch file, not only those the series names, so that a new one
  # makes the next build configure again and stop on it.
  file(GLOB patches CONFIGURE_DEPENDS "${patch_dir}/*.patch")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${dsc} "${patch_dir}/series" ${patches})
  set(${package}_SOURCE_DIR "${TAVRO_DEPS_DIR}/${package}" PARENT_SCOPE)
endfunction()
