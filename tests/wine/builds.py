"""Whole builds of the sources that several modules read, made once per test
run by the wine-builds fixture (`python3 builds.py`), then only read:

- the signed build: signed with a throwaway certificate file, timestamped by
  a throwaway RFC 3161 server on 127.0.0.1, and given a licence, a home
  page, a support address and a release address, as a publisher's release;
- its unsigned twin: the same settings but signing, built with the test rig
  out of reach, as the release check and the reproducibility check want it.

`python3 builds.py reproduce` builds the twin once more, from a clone in
another folder, and checks that both give the same bytes.

Making them needs no Wine, so CTest runs it beside the Wine modules."""

import os
import pathlib
import shutil
import subprocess
import sys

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
# What both builds are given, but for signing: tools/check-reproducible.sh
# builds the twin once more with them.
SETTINGS = [
    f"-DQUILLMESH_LICENSE_FILE={LICENCE}",
    f"-DQUILLMESH_HOMEPAGE={HOMEPAGE}",
    f"-DQUILLMESH_SUPPORT_URL={SUPPORT_URL}",
    f"-DQUILLMESH_RELEASE_URL={RELEASE_URL}",
]
# Their package folders, and the twin's build folder.
SIGNED, UNSIGNED = BUILDS / "signed" / "package", BUILDS / "unsigned" / "package"


def make_builds():
    shutil.rmtree(BUILDS, ignore_errors=True)
    BUILDS.mkdir(parents=True)
    LICENCE.write_text("Quillmesh Connector licence terms, for the tests.\r\n")
    cert, key = certificate(BUILDS, "Signing", "extendedKeyUsage=codeSigning")
    assert (cert, key) == (CERT, KEY)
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


def reproduce():
    check = [SOURCE / "tools/check-reproducible.sh", BUILDS / "reproducible"]
    check += ["--against", UNSIGNED.parent, *SETTINGS]
    sys.exit(subprocess.run(["sh", *map(str, check)]).returncode)


if __name__ == "__main__":
    reproduce() if sys.argv[1:] == ["reproduce"] else make_builds()
