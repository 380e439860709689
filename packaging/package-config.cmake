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

# Before the first package of a cpack run, one signing of a throwaway copy
# of the launcher proves that the certificate, the key, the token and its PIN
# work. A failure stops the run here, before any package is made, with the
# signing tool's reason on the console (cpack hides makensis's output), and
# a wrong PIN is tried once only: some tokens lock their key after three.
if(CPACK_QUILLMESH_SIGN_CERT AND NOT DEFINED ENV{QUILLMESH_CPACK_SIGNING_CHECKED})
    set(probe "${CPACK_QUILLMESH_BUILT_LAUNCHER}.signing-check.exe")
    file(COPY_FILE "${CPACK_QUILLMESH_BUILT_LAUNCHER}" "${probe}")
    execute_process(
        COMMAND sh "${CPACK_QUILLMESH_SIGN_TOOL}" "${probe}" "${CPACK_QUILLMESH_SIGN_SETTINGS}"
        RESULT_VARIABLE sign_failed)
    file(REMOVE "${probe}")
    if(sign_failed)
        message(FATAL_ERROR "Signing does not work, so no package is made: a test signature "
                            "of a copy of the launcher failed, for the reason above.")
    endif()
    set(ENV{QUILLMESH_CPACK_SIGNING_CHECKED} 1) # for the run's next generators
endif()

if(CPACK_GENERATOR STREQUAL "NSIS")
    string(APPEND CPACK_PACKAGE_FILE_NAME "-setup")
    # makensis signs the setup program and the uninstaller it writes into it;
    # "= 0" makes a failed signing stop makensis, which then writes nothing.
    if(CPACK_QUILLMESH_SIGN_CERT)
        set(sign "sh \"${CPACK_QUILLMESH_SIGN_TOOL}\" \"%1\" \"${CPACK_QUILLMESH_SIGN_SETTINGS}\"")
        # The plug-ins that both unpack into $PLUGINSDIR and load are
        # programs too: NSIS's own, copied and signed as ours, in a folder
        # that makensis searches before its own.
        execute_process(COMMAND makensis -HDRINFO OUTPUT_VARIABLE header_info)
        if(NOT header_info MATCHES "NSISDIR=([^,\r\n]+)")
            message(FATAL_ERROR "makensis -HDRINFO names no NSISDIR: cannot find NSIS's plug-ins.")
        endif()
        set(plugins "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/signed-plugins")
        file(REMOVE_RECURSE "${plugins}")
        file(GLOB nsis_plugins "${CMAKE_MATCH_1}/Plugins/amd64-unicode/*.dll")
        if(NOT nsis_plugins)
            message(FATAL_ERROR "No NSIS plug-ins in ${CMAKE_MATCH_1}/Plugins/amd64-unicode.")
        endif()
        file(COPY ${nsis_plugins} DESTINATION "${plugins}")
        file(GLOB copies "${plugins}/*.dll")
        foreach(plugin IN LISTS copies)
            execute_process(
                COMMAND sh "${CPACK_QUILLMESH_SIGN_TOOL}" "${plugin}" "${CPACK_QUILLMESH_SIGN_SETTINGS}"
                RESULT_VARIABLE sign_failed)
            if(sign_failed)
                message(FATAL_ERROR "Could not sign the NSIS plug-in ${plugin}, for the reason above.")
            endif()
        endforeach()
        set(CPACK_QUILLMESH_SIGN_COMMANDS "!addplugindir /amd64-unicode \"${plugins}\"
!finalize '${sign}' = 0
!uninstfinalize '${sign}' = 0")
    else()
        set(CPACK_QUILLMESH_SIGN_COMMANDS "")
    endif()
endif()
