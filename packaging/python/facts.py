"""What the notices and the SBOMs say of each installed Python package:
its licence (declared, as its metadata says it, and concluded), who made it
and how to reach them, its purl, its wheel's hashes, its files, and the
projects that its wheel bundles, each with its own licence.

Nothing is guessed: `UNKNOWN`, the old setuptools default, counts as absent;
a licence name becomes an SPDX id only where the name says exactly one
licence; licence files are those that the metadata standards place."""

import email.parser
import hashlib
import re
import urllib.parse
import zipfile

from packaging.utils import canonicalize_name

# Licence names that say exactly one SPDX licence: the trove classifiers,
# and the ids themselves in the older License field.
CERTAIN_LICENSES = {
    "MIT License": "MIT",
    "ISC License (ISCL)": "ISC",
    "Mozilla Public License 2.0 (MPL 2.0)": "MPL-2.0",
    "The Unlicense (Unlicense)": "Unlicense",
    "Zero-Clause BSD (0BSD)": "0BSD",
    "Boost Software License 1.0 (BSL-1.0)": "BSL-1.0",
    **{
        spdx: spdx
        for spdx in (
            "MIT",
            "ISC",
            "Apache-2.0",
            "BSD-2-Clause",
            "BSD-3-Clause",
            "MPL-2.0",
            "PSF-2.0",
            "Unlicense",
            "0BSD",
            "BSL-1.0",
            "LGPL-2.1-only",
            "LGPL-2.1-or-later",
            "LGPL-3.0-only",
            "LGPL-3.0-or-later",
            "GPL-2.0-only",
            "GPL-2.0-or-later",
            "GPL-3.0-only",
            "GPL-3.0-or-later",
            "Zlib",
        )
    },
}
# Licence files at the top of .dist-info, as setuptools and wheel placed
# them before License-File was standard.
LICENSE_NAME = re.compile(r"(LICEN[CS]E|COPYING|NOTICE|AUTHORS)[^/]*", re.IGNORECASE)
# Files so named that are code, not licence texts.
CODE = (".py", ".pyc", ".pyi", ".pyd", ".dll", ".so", ".exe")
# The lists of bundled projects (name==version lines) that pip and
# setuptools keep in their vendor folders, and a project's own metadata.
VENDOR_LIST = re.compile(r"(.*/)?(_vendor|vendored)/vendor(ed)?\.txt")
VENDOR_PIN = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*==\s*([^\s#;]+)")
BUNDLED_METADATA = re.compile(r"(.+)/([^/]+)\.dist-info/METADATA")
# The licence of a bundled project that its wheel does not tell.
UNKNOWN = "NOASSERTION"
PUBLIC_PAGE = "https://pypi.org/project/{}/"
# Project-URL labels that lead to the makers, best first (normalised as
# PEP 753 says: lower case, no punctuation or white space).
CONTACT_LABELS = (
    "homepage",
    "home",
    "source",
    "sourcecode",
    "repository",
    "github",
    "documentation",
    "docs",
    "issues",
    "bugtracker",
    "tracker",
)


def field(meta, name):
    """A metadata field, with `UNKNOWN` as absent."""
    value = (meta.get(name) or "").strip()
    return "" if value.upper() == "UNKNOWN" else value


def is_license_text(path):
    name = path.rpartition("/")[2]
    return bool(LICENSE_NAME.fullmatch(name)) and not name.lower().endswith(CODE)


def license_files(files, dist_info, meta):
    """The files under .dist-info/licenses/, those named by License-File,
    and licence files at the top of .dist-info."""
    named = {f"{dist_info}/licenses/{n}" for n in meta.get_all("License-File") or []}
    named |= {f"{dist_info}/{n}" for n in meta.get_all("License-File") or []}
    return [
        f
        for f in files
        if f in named
        or f.startswith(f"{dist_info}/licenses/")
        or (f.rpartition("/")[0] == dist_info and is_license_text(f))
    ]


def declared_license(meta):
    """The licence as the metadata says it: {"expression": ...} when it is
    an SPDX expression or names exactly one licence, {"name": ...} when it
    names one otherwise, else None."""
    if field(meta, "License-Expression"):
        return {"expression": field(meta, "License-Expression")}
    named = field(meta, "License")
    named = named if "\n" not in named and len(named) < 100 else ""
    classifiers = [
        c.split("::")[-1].strip()
        for c in meta.get_all("Classifier") or []
        if c.startswith("License ::") and c.strip() != "License :: OSI Approved"
    ]
    said = [named] if named else classifiers
    certain = {CERTAIN_LICENSES.get(n) for n in said}
    if said and len(certain) == 1 and None not in certain:
        return {"expression": certain.pop()}
    return {"name": " / ".join(said)} if said else None


def concluded_license(name, declared):
    """The licence concluded for the SBOM: the SPDX expression where the
    metadata makes it certain, else a LicenseRef- of the package's own
    licence (its licence files tell it)."""
    if declared and "expression" in declared:
        return declared["expression"]
    return "LicenseRef-pypi-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def project_url(meta):
    for label in CONTACT_LABELS:
        for entry in meta.get_all("Project-URL") or []:
            key, _, url = entry.partition(",")
            if re.sub(r"[\s\W_]", "", key.lower()) == label and url.strip():
                return url.strip()
    return ""


def maker(meta, index_page):
    """Who made the package, and a URL or e-mail address that reaches them:
    its home page, else an address from its metadata, else its page on the
    index that it came from."""
    emails = [field(meta, f) for f in ("Author-email", "Maintainer-email") if field(meta, f)]
    name = field(meta, "Author") or field(meta, "Maintainer")
    if not name and emails:
        name = re.sub(r"\s*<[^>]*>", "", emails[0]).strip().strip('"') or emails[0]
    address = re.search(r"[\w.+-]+@[\w-]+(\.[\w-]+)+", " ".join(emails))
    contact = field(meta, "Home-page") or project_url(meta)
    contact = contact or (address.group() if address else "") or index_page
    return name or meta["Name"], contact


def purl(name, version):
    """pkg:pypi/NAME@VERSION by the purl rules for PyPI: the name in lower
    case with '_' as '-', the version percent-encoded."""
    return f"pkg:pypi/{name.lower().replace('_', '-')}@{urllib.parse.quote(version, safe='')}"


def bundled_project(name, version, folder, meta, texts):
    """A project bundled in a wheel, in `folder`: by its own metadata when
    the wheel carries it, else by the name and version of a vendor list; its
    licence is unknown unless its metadata or licence files (`texts`) say it."""
    declared = declared_license(meta) if meta else None
    page = PUBLIC_PAGE.format(canonicalize_name(name))
    supplier, contact = maker(meta, page) if meta else (name, page)
    concluded = concluded_license(name, declared) if declared or texts else UNKNOWN
    return {
        "name": name,
        "canonical_name": canonicalize_name(name),
        "version": version,
        "folder": folder,
        "purl": purl(name, version),
        "license": {"declared": declared, "concluded": concluded},
        "license_files": texts,
        "supplier": supplier,
        "contact": contact,
    }


def bundled(wheel, files):
    """The projects that a wheel bundles: those whose own .dist-info it
    carries, and those its vendor lists name; then, as parts named by their
    folder, the other folders that carry a licence file of their own."""
    found, claimed = [], set()
    with zipfile.ZipFile(wheel) as archive:
        held = set(archive.namelist())

        def read(path):
            return archive.read(path).decode("utf-8", "replace") if path in held else ""

        for f in files:
            metadata = BUNDLED_METADATA.fullmatch(f)
            if metadata:
                meta = email.parser.Parser().parsestr(read(f))
                own = f.rpartition("/")[0]
                texts = license_files(files, own, meta)
                found.append(
                    bundled_project(meta["Name"], meta["Version"], metadata.group(1), meta, texts)
                )
                claimed |= set(texts)
        known = {(b["folder"], b["canonical_name"]) for b in found}
        for f in files:
            if not VENDOR_LIST.fullmatch(f):
                continue
            folder = f.rpartition("/")[0]
            for line in read(f).splitlines():
                pin = VENDOR_PIN.match(line)
                if not pin or (folder, canonicalize_name(pin.group(1))) in known:
                    continue
                module = pin.group(1).lower().replace("-", "_")
                tail = f"{folder}/{module}"
                texts = [
                    t
                    for t in files
                    if is_license_text(t)
                    and t not in claimed
                    and any(t.startswith(tail + s) or f"/{tail}{s}" in t for s in ("/", ".", "-"))
                ]
                claimed |= set(texts)
                found.append(bundled_project(pin.group(1), pin.group(2), folder, None, texts))
    # Licence files elsewhere, outside any .dist-info: the folder that holds
    # one is a part of the wheel under the licence it tells.
    loose = {}
    for f in files:
        if is_license_text(f) and f not in claimed and ".dist-info/" not in f and "/" in f:
            loose.setdefault(f.rpartition("/")[0], []).append(f)
    return found, loose


def distribution(name, wheel, meta, files, depends, index_page):
    """The facts of one installed distribution (`name` canonical). A wheel
    that bundles other projects, or carries other licence files, is not
    concluded under its own licence alone: under all of them, or under none
    where a bundled project's licence is unknown."""
    (dist_info,) = {f.split("/")[0] for f in files if f.split("/")[0].endswith(".dist-info")}
    declared = declared_license(meta)
    supplier, contact = maker(meta, index_page)
    data = wheel.read_bytes()
    projects, loose = bundled(wheel, files)
    own = concluded_license(name, declared)
    parts = [
        {
            "folder": folder,
            "license": {
                "declared": None,
                "concluded": concluded_license(f"{name}-{folder}", None),
            },
            "license_files": texts,
        }
        for folder, texts in sorted(loose.items())
    ]
    concluded = [b["license"]["concluded"] for b in projects + parts]
    if UNKNOWN in concluded:
        whole = UNKNOWN
    else:
        terms = dict.fromkeys(f"({c})" if " OR " in c else c for c in [own, *concluded])
        whole = " AND ".join(terms)
    return {
        "name": meta["Name"],
        "canonical_name": canonicalize_name(name),
        "version": meta["Version"],
        "purl": purl(meta["Name"], meta["Version"]),
        "wheel": wheel.name,
        "sha256": hashlib.sha256(data).hexdigest(),
        "sha512": hashlib.sha512(data).hexdigest(),
        "license": {"declared": declared, "concluded": whole, "own": own},
        "license_files": license_files(files, dist_info, meta),
        "bundled": projects,
        "parts": parts,
        "supplier": supplier,
        "contact": contact,
        "requires": depends,
        "files": files,
    }
