# How the builder's settings are read: a relative path means the folder where
# cmake was run, not whichever folder a later step happens to run in. It is
# made absolute once, in the cache, the first time it is seen.

# The folder where cmake was started: a script run by cmake sees it as its
# own source folder.
set(quillmesh_where_run_script "${CMAKE_BINARY_DIR}/CMakeFiles/where-cmake-runs.cmake")
file(WRITE "${quillmesh_where_run_script}" "message(\"\${CMAKE_CURRENT_SOURCE_DIR}\")\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -P "${quillmesh_where_run_script}"
    ERROR_VARIABLE QUILLMESH_WHERE_RUN ERROR_STRIP_TRAILING_WHITESPACE)

# Makes each named setting absolute when it is a relative path: not a URL or
# URI (https://..., file://..., pkcs11:...), and not empty.
function(quillmesh_absolute_paths)
    foreach(setting IN LISTS ARGN)
        set(value "${${setting}}")
        if(value STREQUAL "" OR IS_ABSOLUTE "${value}" OR value MATCHES "^[A-Za-z][A-Za-z0-9+.-]+:")
            continue()
        endif()
        get_property(type CACHE ${setting} PROPERTY TYPE)
        get_property(help CACHE ${setting} PROPERTY HELPSTRING)
        cmake_path(ABSOLUTE_PATH value BASE_DIRECTORY "${QUILLMESH_WHERE_RUN}" NORMALIZE)
        set(${setting} "${value}" CACHE ${type} "${help}" FORCE)
    endforeach()
endfunction()

# A URL setting with a user or password in it would keep them in the cache,
# the build's files, its logs and what ships (the release metadata, the
# SBOMs, the provenance): it is refused, and taken out of the cache.
function(quillmesh_refuse_credentials)
    foreach(setting IN LISTS ARGN)
        # Anywhere in the value: CMake makes a URL given for a path setting
        # into a path of the folder where it runs (".../https:/user@host").
        if("${${setting}}" MATCHES "[A-Za-z][A-Za-z0-9+.-]*:/+[^/@]*@")
            string(REGEX REPLACE "(:/+)[^/@]*@" "\\1" shown "${${setting}}")
            unset(${setting} CACHE)
            if(setting MATCHES "^QUILLMESH_PYTHON_")
                set(instead " Give the URL without them, and the user and token in the "
                    "environment of the build step, as QUILLMESH_PYTHON_INDEX_USER and "
                    "QUILLMESH_PYTHON_INDEX_TOKEN, or in ~/.netrc.")
            else()
                set(instead " Give the URL without them.")
            endif()
            string(JOIN "" instead ${instead})
            message(FATAL_ERROR "${setting} (${shown}) is given with credentials in it, which "
                "would be kept in the CMake cache and the build's files.${instead}")
        endif()
    endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/json.cmake)
