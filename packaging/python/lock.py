"""The connector's hash-locked requirements file, read by pip's rules, as
pip-compile, uv and `pip freeze` write it: a byte-order mark is allowed, a
line that ends in a backslash continues on the next unless it holds a
comment, and every message names the file's own line number."""

import dataclasses
import pathlib
import re
import shlex

from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

import target
from failure import Failure, hide_credentials, refuse_credentials

# pip's rule: '#' at the start of a line or after white space starts a comment.
COMMENT = re.compile(r"(^|\s+)#.*$")
HASH = re.compile(r"--hash[=\s]+(\S+)")
# Options that pip-compile and uv write in a lock's header, with a URL.
INDEX_OPTIONS = {"--index-url": "index_url", "-i": "index_url", "--extra-index-url": "extra"}


@dataclasses.dataclass
class Pin:
    requirement: Requirement
    version: str
    hashes: list
    line: int


@dataclasses.dataclass
class Lock:
    pins: dict  # {canonical name: Pin}, only those whose marker holds on the target
    index_url: str = ""
    extra_index_urls: list = dataclasses.field(default_factory=list)


def decoded(path):
    data = pathlib.Path(path).read_bytes()
    for bom, encoding in ((b"\xff\xfe", "utf-16"), (b"\xfe\xff", "utf-16")):
        if data.startswith(bom):
            return data.decode(encoding)
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        raise Failure(f"{path}: not UTF-8 text ({error})")


def logical_lines(text):
    """(number of its first line, joined text) for each logical line, as
    pip joins them."""
    joined, first = [], None
    for number, line in enumerate(text.splitlines(), 1):
        if line.endswith("\\") and not COMMENT.search(line):
            first = first or number
            joined.append(line[:-1])
            continue
        if joined:
            yield first, "".join(joined) + line
            joined, first = [], None
        else:
            yield number, line
    if joined:
        yield first, "".join(joined)


def option(where, words, lock):
    """An option line of the lock's header: an index is honoured, anything
    else is refused with what to do instead."""
    name, _, value = words[0].partition("=")
    value = value or (words[1] if len(words) > 1 else "")
    if name == "--trusted-host":
        return
    if name not in INDEX_OPTIONS or not value:
        raise Failure(
            f"{where}: the option {name} is not taken from the requirements: the wheels come "
            "from the lock's --index-url and --extra-index-url lines, or from "
            "QUILLMESH_PYTHON_INDEX_URL or QUILLMESH_PYTHON_FIND_LINKS"
        )
    refuse_credentials(where, value)
    if INDEX_OPTIONS[name] == "index_url":
        lock.index_url = value
    else:
        lock.extra_index_urls.append(value)


def pin(where, stated, hashes):
    """The one version that a requirement pins, or a Failure that says why
    it is not pinned."""
    try:
        requirement = Requirement(stated)
    except InvalidRequirement as error:
        raise Failure(f"{where}: not a requirement: {stated} ({error})")
    pins = list(requirement.specifier)
    if (
        requirement.url
        or len(pins) != 1
        or pins[0].operator not in ("==", "===")
        or "*" in pins[0].version
    ):
        raise Failure(
            f"{where}: {hide_credentials(stated)} is not pinned: every requirement must name "
            "one version with == (as pip-compile --generate-hashes and uv write them)"
        )
    try:
        Version(pins[0].version)
    except InvalidVersion:
        raise Failure(
            f"{where}: {stated} pins {pins[0].version!r}, which is not a version number by "
            "PEP 440; a wheel's name could not carry it"
        )
    sha256 = [h.split(":", 1)[1].lower() for h in hashes if h.startswith("sha256:")]
    if not sha256 or any(not re.fullmatch(r"[0-9a-f]{64}", h) for h in sha256):
        raise Failure(f"{where}: {requirement.name}{requirement.specifier} has no --hash=sha256:")
    return requirement, pins[0].version, sha256


def read(path, environment):
    """The lock's pins that hold on the target, and the indexes it names.
    Every requirement must be pinned with == and carry a sha256 hash,
    whatever its marker, so that no requirement is ever lost unnoticed."""
    lock = Lock(pins={})
    for number, line in logical_lines(decoded(path)):
        line = COMMENT.sub("", line).strip()
        if not line:
            continue
        where = f"{path}, line {number}"
        if line.startswith("-") and not line.startswith("--hash"):
            try:
                words = shlex.split(line)
            except ValueError:
                words = line.split()
            option(where, words, lock)
            continue
        hashes = HASH.findall(line)
        stated = HASH.sub("", line).strip()
        requirement, version, sha256 = pin(where, stated, hashes)
        if requirement.marker and not target.holds(requirement.marker, environment, where):
            continue
        name = canonicalize_name(requirement.name)
        if name in lock.pins:
            raise Failure(
                f"{where}: {requirement.name} is pinned twice (first on line {lock.pins[name].line})"
            )
        lock.pins[name] = Pin(requirement, version, sha256, number)
    return lock
