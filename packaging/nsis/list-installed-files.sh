#!/bin/sh
# Writes the files and folders of a staged install folder as two NSIS
# macros, so the setup program and its uninstaller know exactly what they
# install: ForEachInstalledFile inserts MACRO once per file, and
# ForEachInstalledFolder once per folder, deepest first; each with the path
# relative to the install folder.
#
# usage: list-installed-files.sh STAGED_FOLDER > files.nsh
set -eu
cd "$1"

# NSIS reads $ and " specially inside a quoted string.
as_nsis() {
    sed 's|^\./||; s|\$|$$|g; s|"|$\\"|g; s|/|\\|g; s|.*|    !insertmacro ${MACRO} "&"|'
}

echo '!macro ForEachInstalledFile MACRO'
find . -type f | LC_ALL=C sort | as_nsis
echo '!macroend'
echo '!macro ForEachInstalledFolder MACRO'
find . -mindepth 1 -type d | LC_ALL=C sort -r | as_nsis
echo '!macroend'
