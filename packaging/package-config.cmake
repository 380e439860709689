# Read by cpack before it makes each package.

# The time stamped into the packages: SOURCE_DATE_EPOCH when the builder sets
# it, else the time of the last commit, so two builds of one commit match.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(
        COMMAND git -C "${CPACK_QUILLMESH_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE commit_time
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_failed
        ERROR_QUIET)
    if(NOT git_failed EQUAL 0 OR NOT commit_time)
        message(FATAL_ERROR "Cannot read the time of the last commit from "
                            "${CPACK_QUILLMESH_SOURCE_DIR} (git log failed), which every package "
                            "carries so that it can be reproduced. Build from a git clone, or "
                            "set SOURCE_DATE_EPOCH.")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
endif()

# The zip unpacks to the install folder as users know it, by the product's
# name; the file keeps the versioned name.
if(CPACK_GENERATOR STREQUAL "ZIP")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(CPACK_PACKAGING_INSTALL_PREFIX "/${CPACK_PACKAGE_NAME}")
endif()

if(CPACK_GENERATOR STREQUAL "NSIS")
    string(APPEND CPACK_PACKAGE_FILE_NAME "-setup")
    # makensis signs the setup program and the uninstaller it writes into it.
    if(CPACK_QUILLMESH_SIGN_CERT)
        set(sign "sh \"${CPACK_QUILLMESH_SIGN_TOOL}\" \"%1\"")
        foreach(argument IN LISTS CPACK_QUILLMESH_SIGN_ARGUMENTS)
            string(APPEND sign " \"${argument}\"")
        endforeach()
        set(CPACK_QUILLMESH_SIGN_COMMANDS "!finalize '${sign}'\n!uninstfinalize '${sign}'")
    else()
        set(CPACK_QUILLMESH_SIGN_COMMANDS "")
    endif()
endif()
