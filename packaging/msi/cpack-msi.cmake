# Run by cpack's External generator with the staged install folder: makes
# the per-machine MSI from it (make-msi.py, with wixl), signs it when the
# build has a certificate, writes an SBOM beside each package and then, when
# the build has a release address, the release metadata of all three.

set(msi "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
set(settings "${CPACK_TOPLEVEL_DIRECTORY}/package-settings.json")
file(WRITE "${settings}" "{
  \"name\": \"${CPACK_PACKAGE_NAME}\",
  \"version\": \"${CPACK_PACKAGE_VERSION}\",
  \"publisher\": \"${CPACK_PACKAGE_VENDOR}\",
  \"description\": \"${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\",
  \"launcher\": \"${CPACK_QUILLMESH_LAUNCHER}\",
  \"icon\": \"${CPACK_QUILLMESH_ICON}\",
  \"upgrade_code\": \"${CPACK_QUILLMESH_MSI_UPGRADE_CODE}\",
  \"edition\": \"${CPACK_QUILLMESH_PACKAGE_KIND}\",
  \"time\": \"$ENV{SOURCE_DATE_EPOCH}\",
  \"key\": \"Software\\\\${CPACK_PACKAGE_VENDOR}\\\\${CPACK_PACKAGE_NAME}\",
  \"release_url\": \"${CPACK_QUILLMESH_RELEASE_URL}\",
  \"license\": \"${CPACK_QUILLMESH_LICENSE}\",
  \"homepage\": \"${CPACK_QUILLMESH_HOMEPAGE}\",
  \"sbom_contact\": \"${CPACK_QUILLMESH_SBOM_CONTACT}\",
  \"support_url\": \"${CPACK_QUILLMESH_SUPPORT_URL}\",
  \"file_stem\": \"${CPACK_PACKAGE_FILE_NAME}\"
}
")

function(run_step what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "Could not ${what}")
    endif()
endfunction()

set(scripts "${CPACK_QUILLMESH_SOURCE_DIR}/packaging")
run_step("make the MSI ${msi}"
    "${CPACK_QUILLMESH_PYTHON}" "${scripts}/msi/make-msi.py"
    "${CPACK_TEMPORARY_DIRECTORY}" "${msi}" "${settings}")

if(CPACK_QUILLMESH_SIGN_CERT)
    run_step("sign the MSI ${msi}"
        sh "${CPACK_QUILLMESH_SIGN_TOOL}" "${msi}" "${CPACK_QUILLMESH_SIGN_SETTINGS}")
endif()

# From the final bytes of all three packages: the zip and the setup program
# are made (and signed) before this generator runs. First the SBOMs, which
# the checksums then cover.
if(CPACK_QUILLMESH_THIRD_PARTY)
    run_step("write the SBOMs"
        "${CPACK_QUILLMESH_PYTHON}" "${scripts}/release/write-sboms.py"
        "${CPACK_PACKAGE_DIRECTORY}" "${msi}" "${settings}" "${CPACK_QUILLMESH_THIRD_PARTY}")
endif()
if(CPACK_QUILLMESH_RELEASE_URL)
    run_step("write the release metadata"
        "${CPACK_QUILLMESH_PYTHON}" "${scripts}/release/write-release-metadata.py"
        "${CPACK_PACKAGE_DIRECTORY}" "${msi}" "${settings}")
endif()

set(CPACK_EXTERNAL_BUILT_PACKAGES "${msi}")
