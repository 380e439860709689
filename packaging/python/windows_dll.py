"""What the build reads from a Windows Python: the version in its DLL's
version resource. Shared by the interpreter's assembly and the notices."""

import pathlib
import re
import struct


PRE_RELEASE = {0xA: "a", 0xB: "b", 0xC: "rc"}


class NotAPython(Exception):
    pass


def version_resource(dll):
    """The file version (four numbers) of a Windows DLL's version resource."""
    data = pathlib.Path(dll).read_bytes()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        raise NotAPython(f"{dll} has no version resource")
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF


def python_dll(folder):
    """The one python3XY.dll of a Windows Python folder, and the version
    that its version resource gives (X.Y.Z, or X.Y.ZrcN for a pre-release),
    which must agree with its name."""
    dlls = [d for d in sorted(pathlib.Path(folder).glob("python3*.dll"))]
    dlls = [d for d in dlls if re.fullmatch(r"python3\d+\.dll", d.name)]
    if len(dlls) != 1:
        raise NotAPython(
            f"{folder} must hold exactly one python3XY.dll, not {[d.name for d in dlls]}"
        )
    major, minor, build, _ = version_resource(dlls[0])
    # CPython's third number is micro * 1000 + release level * 10 + serial,
    # the level 0xA (alpha), 0xB (beta), 0xC (release candidate) or 0xF.
    micro, level, serial = build // 1000, build % 1000 // 10, build % 10
    if level not in PRE_RELEASE and level != 0xF:
        raise NotAPython(f"{dlls[0]} has no CPython version in its version resource ({build})")
    version = f"{major}.{minor}.{micro}" + (f"{PRE_RELEASE[level]}{serial}" if level != 0xF else "")
    if dlls[0].name != f"python{major}{minor}.dll":
        raise NotAPython(
            f"{dlls[0]} says it is Python {version} in its version resource, "
            f"which does not match its name"
        )
    return dlls[0], version
