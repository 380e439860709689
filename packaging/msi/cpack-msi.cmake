# Run by cpack's External generator with the staged install folder: makes
# the per-machine MSI from it (make-msi.py, with wixl), signs it when the
# build has a certificate, writes an SBOM beside each package and then, when
# the build has a release address, the release metadata of all three, and
# last seals the folder with SHA256SUMS (signed, with the provenance, when
# the build signs).

set(msi "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
set(settings "${CPACK_TOPLEVEL_DIRECTORY}/package-settings.json")
include("${CPACK_QUILLMESH_SOURCE_DIR}/cmake/json.cmake")
quillmesh_json_object(package_settings
    name "${CPACK_PACKAGE_NAME}"
    version "${CPACK_PACKAGE_VERSION}"
    publisher "${CPACK_PACKAGE_VENDOR}"
    description "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}"
    launcher "${CPACK_QUILLMESH_LAUNCHER}"
    icon "${CPACK_QUILLMESH_ICON}"
    upgrade_code "${CPACK_QUILLMESH_MSI_UPGRADE_CODE}"
    edition "${CPACK_QUILLMESH_PACKAGE_KIND}"
    time "$ENV{SOURCE_DATE_EPOCH}"
    key "Software\\${CPACK_PACKAGE_VENDOR}\\${CPACK_PACKAGE_NAME}"
    release_url "${CPACK_QUILLMESH_RELEASE_URL}"
    license "${CPACK_QUILLMESH_LICENSE}"
    homepage "${CPACK_QUILLMESH_HOMEPAGE}"
    sbom_contact "${CPACK_QUILLMESH_SBOM_CONTACT}"
    support_url "${CPACK_QUILLMESH_SUPPORT_URL}"
    file_stem "${CPACK_PACKAGE_FILE_NAME}")
file(WRITE "${settings}" "${package_settings}\n")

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

# Last, once nothing in the folder changes any more: SHA256SUMS over all of
# it and, when the build signs, the signed provenance and the sums'
# signature.
if(CPACK_QUILLMESH_RELEASE_URL OR CPACK_QUILLMESH_SIGN_CERT)
    if(CPACK_QUILLMESH_SIGN_CERT)
        set(signing_env "${CPACK_QUILLMESH_SIGN_SETTINGS}")
    else()
        set(signing_env "")
    endif()
    # The source repository is the publisher's public address, from the
    # setting alone: never the remote of the clone that built it, which
    # names that machine (git+file:///...) or nothing, so that two builds of
    # one commit would say different things.
    set(source_url "${CPACK_QUILLMESH_SOURCE_URL}")
    # The settings of the build that cpack may be given anew.
    quillmesh_json_object(cpack_settings
        product "${CPACK_PACKAGE_NAME}"
        publisher "${CPACK_PACKAGE_VENDOR}"
        version "${CPACK_PACKAGE_VERSION}"
        edition "${CPACK_QUILLMESH_PACKAGE_KIND}"
        QUILLMESH_RELEASE_URL "${CPACK_QUILLMESH_RELEASE_URL}"
        QUILLMESH_LICENSE "${CPACK_QUILLMESH_LICENSE}"
        QUILLMESH_HOMEPAGE "${CPACK_QUILLMESH_HOMEPAGE}"
        QUILLMESH_SUPPORT_URL "${CPACK_QUILLMESH_SUPPORT_URL}"
        QUILLMESH_SBOM_CONTACT "${CPACK_QUILLMESH_SBOM_CONTACT}")
    quillmesh_json_object(seal
        stem "${CPACK_PACKAGE_FILE_NAME}"
        signing_env "${signing_env}"
        sign_cert "${CPACK_QUILLMESH_SIGN_CERT}"
        sign_tool "${CPACK_QUILLMESH_SIGN_DATA_TOOL}"
        source_dir "${CPACK_QUILLMESH_SOURCE_DIR}"
        source_url "${source_url}"
        builder_id "${CPACK_QUILLMESH_BUILDER_ID}"
        time "$ENV{SOURCE_DATE_EPOCH}"
        python_facts "${CPACK_QUILLMESH_PYTHON_FACTS}"
        settings:json "${CPACK_QUILLMESH_BUILD_SETTINGS}"
        cpack_settings:json "${cpack_settings}"
        inputs:json "${CPACK_QUILLMESH_BUILD_INPUTS}")
    file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/seal-settings.json" "${seal}\n")
    # cpack copies the MSI there after this script too: the same bytes.
    file(COPY_FILE "${msi}" "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
    run_step("seal the release folder"
        "${CPACK_QUILLMESH_PYTHON}" "${scripts}/release/seal-release.py"
        "${CPACK_PACKAGE_DIRECTORY}" "${CPACK_TOPLEVEL_DIRECTORY}/seal-settings.json")
endif()

set(CPACK_EXTERNAL_BUILT_PACKAGES "${msi}")
