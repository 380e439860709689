# Run by cpack's External generator with the staged install folder: makes
# the per-machine MSI from it (make-msi.py, with wixl), and signs it when the
# build has a certificate.

set(msi "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
set(settings "${CPACK_TOPLEVEL_DIRECTORY}/msi-settings.json")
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
  \"key\": \"Software\\\\${CPACK_PACKAGE_VENDOR}\\\\${CPACK_PACKAGE_NAME}\"
}
")
execute_process(
    COMMAND "${CPACK_QUILLMESH_PYTHON}" "${CPACK_QUILLMESH_SOURCE_DIR}/packaging/msi/make-msi.py"
            "${CPACK_TEMPORARY_DIRECTORY}" "${msi}" "${settings}"
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "Could not make the MSI ${msi}")
endif()

if(CPACK_QUILLMESH_SIGN_CERT)
    execute_process(
        COMMAND sh "${CPACK_QUILLMESH_SIGN_TOOL}" "${msi}" ${CPACK_QUILLMESH_SIGN_ARGUMENTS}
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "Could not sign the MSI ${msi}")
    endif()
endif()

# The release metadata, from the final bytes of all three packages: the zip
# and the setup program are made (and signed) before this generator runs.
if(CPACK_QUILLMESH_RELEASE_URL)
    set(release "${CPACK_TOPLEVEL_DIRECTORY}/release-settings.json")
    file(WRITE "${release}" "{
  \"name\": \"${CPACK_PACKAGE_NAME}\",
  \"version\": \"${CPACK_PACKAGE_VERSION}\",
  \"publisher\": \"${CPACK_PACKAGE_VENDOR}\",
  \"description\": \"${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\",
  \"launcher\": \"${CPACK_QUILLMESH_LAUNCHER}\",
  \"edition\": \"${CPACK_QUILLMESH_PACKAGE_KIND}\",
  \"release_url\": \"${CPACK_QUILLMESH_RELEASE_URL}\",
  \"license\": \"${CPACK_QUILLMESH_LICENSE}\",
  \"homepage\": \"${CPACK_QUILLMESH_HOMEPAGE}\",
  \"file_stem\": \"${CPACK_PACKAGE_FILE_NAME}\"
}
")
    execute_process(
        COMMAND "${CPACK_QUILLMESH_PYTHON}"
                "${CPACK_QUILLMESH_SOURCE_DIR}/packaging/release/write-release-metadata.py"
                "${CPACK_PACKAGE_DIRECTORY}" "${msi}" "${release}"
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "Could not write the release metadata")
    endif()
endif()

set(CPACK_EXTERNAL_BUILT_PACKAGES "${msi}")
