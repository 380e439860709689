"""Whole builds of the sources that several modules read, made once per test
run by the wine-builds fixture (`python3 builds.py`), then only read:

- the signed build: signed with a throwaway certificate file, timestamped by
  a throwaway RFC 3161 server on 127.0.0.1, and given a licence, a home
  page, a support address and a release address, as a publisher's release;
- its unsigned twin: the same settings but signing, built with the test rig
  out of reach, as the release check and the reproducibility check want it;
- the next version, 1.1.0: the signed build once more, from a copy of the
  sources whose only change is the version, as a publisher's next release
  (without a timestamp), for the updater to update to; and its unsigned
  twin, as a second builder rebuilds it to confirm the release.

`python3 builds.py reproduce` builds the twin once more, from a clone in
another folder, and checks that both give the same bytes.

`python3 builds.py real-release` (the wine-real-release fixture) makes the
release that test_real_python runs: py\\ from python.org's embeddable
CPython 3.11 and that module's connector and packages, locked by uv for the
target from the public index, as a publisher does, and fetched from there
into the build's download cache (kept from run to run); signed, and its
unsigned twin.

Making them needs no Wine, so CTest runs it beside the Wine modules."""

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from packages import SOURCE, build, without_test_rig
from signing import TimestampServer, certificate
from wine_run import WORK

BUILDS = pathlib.Path(os.environ.get("TEST_BUILDS_DIR", WORK / "builds"))
CERT, KEY = BUILDS / "Signing.pem", BUILDS / "Signing-key.pem"
# The timestamp server's certificate and key, kept after it stopped.
TSA_CERT, TSA_KEY = BUILDS / "TSA.pem", BUILDS / "TSA-key.pem"
LICENCE = BUILDS / "licence terms.txt"
HOMEPAGE, SUPPORT_URL = "https://quillmesh.example/connector/", "https://quillmesh.example/help/"
RELEASE_URL = "https://downloads.example.com/quillmesh/<version>/"
# The publisher's update repository, made with tools/update-repository.py
# as the publishing guide makes it; its first root ships in both builds.
UPDATE_REPOSITORY = BUILDS / "update repository"
UPDATE_ROOT = UPDATE_REPOSITORY / "metadata/1.root.json"
TARGETS_KEY = BUILDS / "targets-key.pem"
# What both builds are given, but for signing: tools/check-reproducible.sh
# builds the twin once more with them.
SETTINGS = [
    f"-DQUILLMESH_UPDATE_ROOT={UPDATE_ROOT}",
    f"-DQUILLMESH_LICENSE_FILE={LICENCE}",
    f"-DQUILLMESH_HOMEPAGE={HOMEPAGE}",
    f"-DQUILLMESH_SUPPORT_URL={SUPPORT_URL}",
    f"-DQUILLMESH_RELEASE_URL={RELEASE_URL}",
]
# Their package folders, and the twin's build folder.
SIGNED, UNSIGNED = BUILDS / "signed" / "package", BUILDS / "unsigned" / "package"
NEXT_VERSION = "1.1.0"
NEXT = BUILDS / "next" / "package"
NEXT_UNSIGNED = BUILDS / "next unsigned" / "package"
# The real CPython's release, its package folder; and what is kept from one
# run to the next beside the modules' work folders: the build's download
# cache of wheels, and the embeddable zip, by its pin.
REAL_RELEASE = BUILDS.parent / "real release" / "build" / "package"
REAL_UNSIGNED = BUILDS.parent / "real release" / "unsigned" / "package"
# The certificate that signs it (without a timestamp), and its key.
REAL_CERT = BUILDS.parent / "real release" / "Signing.pem"
DOWNLOAD_CACHE, EMBED_CACHE = BUILDS.parent / "wheel-cache", BUILDS.parent / "real-python"


def make_builds():
    shutil.rmtree(BUILDS, ignore_errors=True)
    BUILDS.mkdir(parents=True)
    LICENCE.write_text("Quillmesh Connector licence terms, for the tests.\r\n")
    cert, key = certificate(BUILDS, "Signing", "extendedKeyUsage=codeSigning")
    assert (cert, key) == (CERT, KEY)
    # The keys outside the checkout, as update-repository.py writes them,
    # linked from here.
    outside = hashlib.sha256(bytes(BUILDS)).hexdigest()[:16]
    outside = pathlib.Path(tempfile.gettempdir(), f"quillmesh-test-keys-{outside}")
    shutil.rmtree(outside, ignore_errors=True)
    for name in ("update keys", "root keys"):
        (outside / name).mkdir(parents=True)
        (BUILDS / name).symlink_to(outside / name)
    # The targets role's key, apart from the code-signing key.
    subprocess.run(
        ["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
        + ["-out", str(TARGETS_KEY)],
        check=True,
    )
    subprocess.run(
        [
            os.environ["TUF_PYTHON"],
            str(SOURCE / "tools/update-repository.py"),
            str(UPDATE_REPOSITORY),
        ]
        + ["init", "--keys", str(BUILDS / "update keys"), "--root-keys", str(BUILDS / "root keys")]
        + ["--targets-key", str(TARGETS_KEY), "--cert", str(CERT)],
        check=True,
    )
    build(UNSIGNED.parent, *SETTINGS, path=without_test_rig(BUILDS / "path"))
    tsa = TimestampServer(BUILDS)
    try:
        build(
            SIGNED.parent,
            *SETTINGS,
            f"-DQUILLMESH_SIGN_CERT={CERT}",
            f"-DQUILLMESH_SIGN_KEY={KEY}",
            f"-DQUILLMESH_SIGN_TIMESTAMP_URL={tsa.url}",
        )
    finally:
        tsa.close()
    assert tsa.cert == TSA_CERT
    next_source = next_version_source(BUILDS / "next source")
    build(
        NEXT.parent,
        *SETTINGS,
        f"-DQUILLMESH_SIGN_CERT={CERT}",
        f"-DQUILLMESH_SIGN_KEY={KEY}",
        source=next_source,
    )
    build(
        NEXT_UNSIGNED.parent, *SETTINGS, path=without_test_rig(BUILDS / "path"), source=next_source
    )


def next_version_source(folder):
    """The sources as they are (committed or not), in a clone at `folder`,
    with the project's version made NEXT_VERSION, committed there."""
    subprocess.run(["git", "clone", "--quiet", str(SOURCE), str(folder)], check=True)
    listed = subprocess.run(
        ["git", "-C", str(SOURCE), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        capture_output=True,
        check=True,
    ).stdout
    for name in filter(None, listed.decode().split("\0")):
        if (SOURCE / name).is_file():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(SOURCE / name, folder / name)
    cmake = folder / "CMakeLists.txt"
    text = cmake.read_text()
    old = f"VERSION {os.environ['PROJECT_VERSION']}\n"
    assert text.count(old) == 1, "the project's version is not where it was"
    cmake.write_text(text.replace(old, f"VERSION {NEXT_VERSION}\n"))
    # Committed, as a release is built from a commit (a second builder
    # rebuilds that commit), at the time of the one it follows.
    when = subprocess.run(
        ["git", "-C", str(SOURCE), "log", "-1", "--format=%cI"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    author = {"GIT_AUTHOR_NAME": "Release", "GIT_AUTHOR_EMAIL": "release@quillmesh.example"}
    author.update(GIT_COMMITTER_NAME="Release", GIT_COMMITTER_EMAIL="release@quillmesh.example")
    author.update(GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when)
    subprocess.run(["git", "-C", str(folder), "add", "--all"], check=True)
    subprocess.run(
        ["git", "-C", str(folder), "commit", "--quiet", "--no-verify", "-m", NEXT_VERSION],
        env=dict(os.environ, **author),
        check=True,
    )
    return folder


def real_release():
    from real_python import embeddable_zip  # tools/, on the path through wine_run
    from test_real_python import CONNECTOR, REQUIREMENTS

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
    from pinned_inputs import lock_tools

    work = REAL_RELEASE.parents[1]
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    embed, pin = embeddable_zip(EMBED_CACHE)
    script = work / "connector.py"
    script.write_text(CONNECTOR)
    (work / "requirements.in").write_text(REQUIREMENTS)
    uv = lock_tools(BUILDS.parent.parent / "lock-tools") / "uv"
    command = [uv, "pip", "compile", "requirements.in", "--generate-hashes"]
    command += ["--python-platform", "windows", "--python-version", "3.11"]
    locked = subprocess.run(
        [*map(str, command), "-o", "requirements.txt"],
        cwd=work,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert locked.returncode == 0, locked.stderr
    # No index setting: the wheels come from the public index itself.
    inputs = [
        f"-DQUILLMESH_PYTHON_EMBED={embed}",
        f"-DQUILLMESH_PYTHON_EMBED_SHA256={pin}",
        f"-DQUILLMESH_PYTHON_REQUIREMENTS={work / 'requirements.txt'}",
        f"-DQUILLMESH_CONNECTOR_SCRIPT={script}",
        f"-DQUILLMESH_PYTHON_DOWNLOAD_CACHE={DOWNLOAD_CACHE}",
    ]
    # Signed, and its unsigned twin for the release check.
    cert, key = certificate(work, "Signing", "extendedKeyUsage=codeSigning")
    assert cert == REAL_CERT
    build(
        REAL_RELEASE.parent, *inputs, f"-DQUILLMESH_SIGN_CERT={cert}", f"-DQUILLMESH_SIGN_KEY={key}"
    )
    build(REAL_UNSIGNED.parent, *inputs)


def reproduce():
    check = [SOURCE / "tools/check-reproducible.sh", BUILDS / "reproducible"]
    check += ["--against", UNSIGNED.parent, *SETTINGS]
    sys.exit(subprocess.run(["sh", *map(str, check)]).returncode)


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else "builds"
    {"builds": make_builds, "reproduce": reproduce, "real-release": real_release}[what]()
