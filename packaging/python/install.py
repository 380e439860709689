"""Installs wheels into py\\Lib\\site-packages with the PyPA's `installer`:
exactly the wheel's own files for site-packages, nothing for a scheme that
the embeddable Python has no place for (scripts, headers, data), no code
run, no bytecode, and a RECORD written afresh from what was installed.

A wheel's own RECORD is only read to check each file's hash: its rows never
name a file for the build to touch. And because the embeddable Python keeps
`site` off, what a `.pth` file would add to the path is written into the
`._pth` file instead."""

import csv
import pathlib
import posixpath
import re
import sys
import zipfile

import installer
from installer.destinations import SchemeDictionaryDestination
from installer.exceptions import InstallerError
from installer.records import parse_record_file
from installer.sources import WheelFile

import fetch
from failure import Failure

LIBRARY = ("purelib", "platlib")
INSTALLER = b"quillmesh-assemble-python\n"


def warn(message):
    print(f"Warning: {message}", file=sys.stderr)


class SitePackages(SchemeDictionaryDestination):
    """site-packages, for both library schemes; what belongs elsewhere on a
    Linux or a full Windows installation is left out and named."""

    def __init__(self, site):
        super().__init__({s: str(site) for s in LIBRARY}, "python.exe", "win-amd64")
        self.left_out = []

    def write_file(self, scheme, path, stream, is_executable):
        if scheme not in LIBRARY:
            self.left_out.append(f"{scheme}/{path}")
            return None
        return super().write_file(scheme, path, stream, False)

    def write_script(self, name, module, attr, section):
        self.left_out.append(f"{section} script {name}")
        return None

    def finalize_installation(self, scheme, record_file_path, records):
        kept = [(scheme, r) for _, r in records if r is not None]
        super().finalize_installation(scheme, record_file_path, kept)


def check_contents(wheel):
    """Every file of the wheel lies inside it and matches its RECORD."""
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
        for name in names:
            parts = name.split("/")
            if name.startswith("/") or "\\" in name or ":" in name or ".." in parts:
                raise Failure(f"{wheel.name} holds a path outside its folder: {name}")
        (record,) = [n for n in names if re.fullmatch(r"[^/]+\.dist-info/RECORD", n)] or [None]
        if record is None:
            raise Failure(f"{wheel.name} has no RECORD")
        rows = archive.read(record).decode("utf-8").splitlines()
        try:
            recorded = {path: digest for path, digest, _ in parse_record_file(rows)}
        except InstallerError as error:
            raise Failure(f"{wheel.name}: its RECORD cannot be read ({error})")
        for name in names:
            if name == record or name.endswith((".jws", ".p7s")):
                continue
            expected = recorded.get(name, "")
            if not expected.startswith("sha256="):
                raise Failure(f"{wheel.name}: {name} has no SHA-256 in its RECORD")
            if fetch.record_hash(archive.read(name)) != expected.rstrip("="):
                raise Failure(f"{wheel.name}: {name} does not match its RECORD")


def install(wheel, site):
    """Installs one wheel; returns its new RECORD."""
    check_contents(wheel)
    destination = SitePackages(site)
    try:
        with WheelFile.open(wheel) as source:
            installer.install(source, destination, {"INSTALLER": INSTALLER})
            record = pathlib.Path(site) / source.dist_info_dir / "RECORD"
    except (InstallerError, AssertionError, OSError, ValueError) as error:
        # OSError: a file where another wheel has a folder, or the reverse.
        raise Failure(f"{wheel.name} could not be installed: {error}")
    if destination.left_out:
        warn(
            f"{wheel.name}: left out, py\\ has no place for them: {', '.join(destination.left_out)}"
        )
    return record


def recorded_files(record):
    """The files that a RECORD lists, relative to site-packages."""
    with open(record, newline="", encoding="utf-8") as rows:
        return sorted(row[0] for row in csv.reader(rows) if row)


def exists_on_windows(site, relative):
    """Whether `relative` names something in `site` as Windows reads names:
    in any case (pywin32's .pth names `Pythonwin`, its wheel `pythonwin`)."""
    here = site
    for part in relative.split("/"):
        if part in ("", "."):
            continue
        found = (
            [p for p in here.iterdir() if p.name.lower() == part.lower()] if here.is_dir() else []
        )
        if not found:
            return False
        here = found[0]
    return True


def pth_paths(site, owners):
    """The folders that the `.pth` files at the top of site-packages add to
    the path, in the order in which `site` would add them (by file name),
    as lines for the `._pth` file. An `import` line cannot be run from
    there: it is named in a warning."""
    lines = []
    for pth in sorted(pathlib.Path(site).glob("*.pth")):
        owner = owners.get(pth.name, "an unknown package")
        try:
            text = pth.read_text(encoding="utf-8-sig")
        except UnicodeDecodeError as error:
            raise Failure(
                f"{owner}: {pth.name} is not UTF-8 ({error.reason} at byte {error.start})"
            )
        for line in text.splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if re.match(r"import[ \t]", line):
                warn(
                    f"{owner}: {pth.name} runs '{line}' at start-up, which the embeddable "
                    "Python does not do; the connector must do what it does, if it needs it"
                )
                continue
            relative = posixpath.normpath(line.replace("\\", "/"))
            if relative.startswith(("/", "../")) or relative == ".." or ":" in relative:
                warn(f"{owner}: {pth.name} adds {line}, outside site-packages; left out")
                continue
            if exists_on_windows(pathlib.Path(site), relative):
                entry = "Lib\\site-packages\\" + relative.replace("/", "\\")
                if entry not in lines:
                    lines.append(entry)
    return lines


def write_search_path(pth, package_paths):
    """The installed packages join the interpreter's path, with what their
    `.pth` files add, and so does the install folder, where the connector's
    script and its own modules are; `import site` stays off, so the user's
    site-packages and PYTHONPATH do not reach it."""
    lines = pth.read_text(encoding="utf-8").splitlines()
    ours = {"Lib\\site-packages", "..", *package_paths}
    lines = [line for line in lines if line.strip() not in ours]
    lines += [
        "# The connector's packages (with what their .pth files add), then the",
        "# install folder (its script's own).",
        "Lib\\site-packages",
        *package_paths,
        "..",
    ]
    pth.write_bytes(("\r\n".join(lines) + "\r\n").encode("utf-8"))
