# A JSON string of `value` in `out`, quotes included, for string(JSON SET):
# a path, a licence or a URL may hold any character.
function(quillmesh_json_string out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "\n" "\\n" value "${value}")
    string(REPLACE "\r" "\\r" value "${value}")
    string(REPLACE "\t" "\\t" value "${value}")
    set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# A JSON object in `out` of the KEY VALUE pairs that follow, every value a
# string; a VALUE that begins with '{' or '[' and is marked by a KEY ending
# in ':json' goes in as JSON itself.
function(quillmesh_json_object out)
    set(object "{}")
    # Each argument by its index: ARGN would split a value at its ';'.
    math(EXPR last "${ARGC} - 1")
    foreach(k RANGE 1 ${last} 2)
        math(EXPR v "${k} + 1")
        set(key "${ARGV${k}}")
        set(value "${ARGV${v}}")
        if(key MATCHES "^(.*):json$")
            set(key "${CMAKE_MATCH_1}")
        else()
            quillmesh_json_string(value "${value}")
        endif()
        string(JSON object SET "${object}" "${key}" "${value}")
    endforeach()
    set(${out} "${object}" PARENT_SCOPE)
endfunction()

# Writes `json` to `path` (pretty, as string(JSON) keeps it) only when it
# changed, so that what depends on the file is not made again for nothing.
function(quillmesh_write_json path json)
    file(WRITE "${path}.new" "${json}\n")
    file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
    file(REMOVE "${path}.new")
endfunction()
