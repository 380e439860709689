"""Readers of what the installers leave: folders' files, installed apps'
entries (a .reg export), shortcuts (.lnk), MSI tables and zip layouts."""

import hashlib
import re
import struct
import subprocess
import zipfile

from wine_run import WORK, run, windows_path


def files_in(folder):
    """The files under `folder`, relative to it, sorted."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def files_with_times(folder):
    """Every file under `folder` with the SHA-256 of its bytes and its
    modification time (digests, so that a difference of a large folder is
    reported at once, and readably)."""
    return {
        str(p.relative_to(folder)): (
            hashlib.sha256(p.read_bytes()).hexdigest(),
            p.stat().st_mtime_ns,
        )
        for p in folder.rglob("*")
        if p.is_file()
    }


def msi_table(msi, table):
    """A table of an MSI as {first column: rest of the row}."""
    exported = subprocess.run(
        ["msiinfo", "export", str(msi), table], capture_output=True, text=True, check=True
    ).stdout.splitlines()[3:]
    return {row.split("\t")[0]: row.split("\t")[1:] for row in exported}


def zip_layout(package):
    """The files a zip holds, relative to its top folder: the install folder
    that cmake --install lays out."""
    with zipfile.ZipFile(package) as archive:
        return sorted(n.split("/", 1)[1] for n in archive.namelist() if not n.endswith("/"))


def entries(hive="HKCU"):
    """The uninstall entries with our display name in the user's (HKCU) or
    the machine's (HKLM) installed apps: {key name: {value: data}}, with the
    text and DWORD values."""
    exported = WORK / "uninstall.reg"
    exported.unlink(missing_ok=True)
    key = hive + r"\Software\Microsoft\Windows\CurrentVersion\Uninstall"
    done = run("reg", args=["export", key, windows_path(exported), "/y"])
    if done.status != 0:
        # No installed apps at all yet, as in a new prefix; any other
        # failure of reg must not pass for an empty registry.
        said = (done.stdout + done.stderr).decode("utf-8", "replace")
        if "Unable to find the specified registry key" in said:
            return {}
        raise AssertionError(f"reg export {key} failed with status {done.status}: {said}")
    keys, values = {}, None
    for line in exported.read_bytes().decode("utf-16").splitlines():
        section = re.fullmatch(r"\[(.*)\]", line)
        if section:
            values = keys.setdefault(section.group(1).rsplit("\\", 1)[-1], {})
            continue
        value = re.fullmatch(r'"((?:[^"\\]|\\.)*)"=(?:"((?:[^"\\]|\\.)*)"|dword:(\w+))', line)
        if value and values is not None:
            name, text, dword = value.groups()
            unescape = lambda s: re.sub(r"\\(.)", r"\1", s)
            values[unescape(name)] = unescape(text) if text is not None else int(dword, 16)
    return {k: v for k, v in keys.items() if v.get("DisplayName") == "Quillmesh Connector"}


def shortcut_target_folder_and_icon(path):
    """Reads a Shell Link (.lnk): the target's local path from its link info,
    the working directory and the icon's file from its string data."""
    data = path.read_bytes()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    position = 0x4C
    if flags & 0x01:  # an ID list comes first
        position += 2 + struct.unpack_from("<H", data, position)[0]
    size, _, _, _, base = struct.unpack_from("<5I", data, position)
    target = data[position + base : data.index(b"\0", position + base)].decode("latin-1")
    position += size
    strings = {}
    for bit, name in (
        (0x04, "name"),
        (0x08, "relative"),
        (0x10, "folder"),
        (0x20, "args"),
        (0x40, "icon"),
    ):
        if flags & bit:
            count = struct.unpack_from("<H", data, position)[0]
            strings[name] = data[position + 2 : position + 2 + 2 * count].decode("utf-16-le")
            position += 2 + 2 * count
    return target, strings.get("folder", "").rstrip("\0"), strings.get("icon", "").rstrip("\0")
