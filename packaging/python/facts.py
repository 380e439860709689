"""What the notices and the SBOMs say of each installed Python package:
its licence (declared, as its metadata says it, and concluded), who made it
and how to reach them, its purl, its wheel's hashes and its files.

Nothing is guessed: `UNKNOWN`, the old setuptools default, counts as absent;
a licence name becomes an SPDX id only where the name says exactly one
licence; licence files are those that the metadata standards place."""

import hashlib
import re
import urllib.parse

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
        or (
            f.count("/") == 1
            and f.startswith(dist_info + "/")
            and LICENSE_NAME.fullmatch(f.split("/")[1])
        )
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
        name = re.sub(r"\s*<[^>]*>", "", emails[0]).strip() or emails[0]
    address = re.search(r"[\w.+-]+@[\w-]+(\.[\w-]+)+", " ".join(emails))
    contact = field(meta, "Home-page") or project_url(meta)
    contact = contact or (address.group() if address else "") or index_page
    return name or meta["Name"], contact


def purl(name, version):
    """pkg:pypi/NAME@VERSION by the purl rules for PyPI: the name in lower
    case with '_' as '-', the version percent-encoded."""
    return f"pkg:pypi/{name.lower().replace('_', '-')}@{urllib.parse.quote(version, safe='')}"


def distribution(name, wheel, meta, files, depends, index_page):
    """The facts of one installed distribution (`name` canonical)."""
    (dist_info,) = {f.split("/")[0] for f in files if f.split("/")[0].endswith(".dist-info")}
    declared = declared_license(meta)
    supplier, contact = maker(meta, index_page)
    data = wheel.read_bytes()
    return {
        "name": meta["Name"],
        "canonical_name": canonicalize_name(name),
        "version": meta["Version"],
        "purl": purl(meta["Name"], meta["Version"]),
        "wheel": wheel.name,
        "sha256": hashlib.sha256(data).hexdigest(),
        "sha512": hashlib.sha512(data).hexdigest(),
        "license": {"declared": declared, "concluded": concluded_license(name, declared)},
        "license_files": license_files(files, dist_info, meta),
        "supplier": supplier,
        "contact": contact,
        "requires": depends,
        "files": files,
    }
