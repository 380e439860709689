"""What the release tools read of Authenticode signatures, through
osslsigncode, and which programs of a package must carry ours. Shared by
tools/check-release.py and tools/verify-release.py."""

import re
import subprocess

from package_files import ends_with, windows_relative

# Where third-party programs lie inside a package: Python's. They need no
# signature of ours (the package's own signature, or the signed sums of the
# zip, cover them); every other program, the setup program's NSIS plug-ins
# included (the build signs them, as App Control and AppLocker rules want),
# is ours and must carry one.
THIRD_PARTY = ("py/",)


def is_program(path):
    with open(path, "rb") as stream:
        return stream.read(2) == b"MZ"


def must_be_signed(package_name, relative):
    """Whether the program at `relative` (as package_files.unpack names it)
    inside the package `package_name` is one of ours. The zip and the MSI
    hold the install folder by its name; the setup program, its files at
    the top."""
    inside = windows_relative(relative)
    if ends_with(package_name, ".zip", ".msi"):
        inside = inside.split("/", 1)[-1] if "/" in inside else ""
    # As Windows compares names: without case.
    return not inside.lower().startswith(tuple(t.lower() for t in THIRD_PARTY))


def digests(output):
    """The digests that osslsigncode's verify found in a signature
    ({what: hex}) and those it computed from the bytes: a program's message
    digest, an MSI's DigitalSignature and MsiDigitalSignatureEx."""
    found = {}
    for kind in ("Current", "Calculated"):
        pairs = re.findall(rf"^{kind} ([\w ]+?)\s*:\s*([0-9A-Fa-f]+)", output, re.M)
        found[kind] = {what: digest for what, digest in pairs if "checksum" not in what}
    return found["Current"], found["Calculated"]


def primary_signature(output):
    """From osslsigncode's verify output: what it says of the primary
    signature alone, the one Windows shows and judges; a nested signature
    (another Index) is no part of it. "" without a signature."""
    blocks = re.split(r"(?m)^(?=Signature Index: |Number of verified signatures)", output)
    primary = [b for b in blocks if re.match(r"Signature Index: 0 .*Primary", b)]
    return primary[0] if primary else ""


def covers_its_bytes(output):
    """From osslsigncode's verify output: None without a signature; else
    whether every digest in it is the digest of the bytes."""
    current, calculated = digests(output)
    if not current:
        return None
    return all(calculated.get(what) == digest for what, digest in current.items())


def signature_intact(path):
    """None for an unsigned file; else whether its signature covers its
    bytes."""
    verdict = subprocess.run(
        ["osslsigncode", "verify", "-in", str(path)], capture_output=True, text=True
    )
    return covers_its_bytes(verdict.stdout + verdict.stderr)
