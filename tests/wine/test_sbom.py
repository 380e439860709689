"""The third-party notices in every package, and the SBOM beside each: valid
CycloneDX 1.6 (checked against the official schemas, from a pinned npm
package), with the fields of the BSI's TR-03183-2 v2.1.0, and hashes and
names that match the files in the packages as they ship. Both a demo
build (the unsigned twin that builds.py makes) and a signed release-like build, whose fake Python folder carries a
python3XX.dll with a version resource and its distributor's SPDX SBOM.

Besides the settings that wine_run.py names, CTest passes TOOLCHAIN_FILE,
MINGW_CC and WINDRES."""

import base64
import datetime
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import unittest
import warnings

import jsonschema

from product import PACKAGE, RELEASE
from builds import UNSIGNED
from packages import SOURCE, build
from signing import certificate, verify
from wine_run import STANDIN_EXE, WORK, fresh_folder
from fake_python import interpreter_folder  # tools/, on the path through wine_run

sys.path.insert(0, str(SOURCE / "packaging/release"))
import package_files  # noqa: E402

# The CycloneDX schemas, as the CycloneDX project's own library ships them.
SCHEMA_PACKAGE = "@cyclonedx/cyclonedx-library@10.3.0"
SCHEMA_INTEGRITY = "sha512-RIT28sp1U0PCHaaeF3yNRwk6Jig/XJ8UsYAVOMYaHQ+0VVOvsjcp0PTWQFLUqJFF8XMud+Kdq6G+wtDAh+QJFA=="
EXECUTABLE = {".exe", ".dll", ".pyd", ".bat", ".py"}
# The TR's three properties of each package: executable, archive, structured.
PACKAGE_KINDS = {
    ".zip": ("non-executable", "archive", "structured"),
    "-setup.exe": ("executable", "archive", "structured"),
    ".msi": ("non-executable", "archive", "structured"),
}
ALLOWED = {
    "bsi:component:executable": {"executable", "non-executable"},
    "bsi:component:archive": {"archive", "no archive"},
    "bsi:component:structured": {"structured", "unstructured"},
}


def schema_validator():
    """A validator of CycloneDX 1.6 JSON that resolves every $ref from the
    schemas of the pinned npm package, checked against its integrity; kept
    beside the modules' work folders, so that it is fetched once."""
    folder = WORK.parent / "cyclonedx-schemas"
    folder.mkdir(exist_ok=True)

    def integrity(path):
        return "sha512-" + base64.b64encode(hashlib.sha512(path.read_bytes()).digest()).decode()

    kept = [t for t in folder.glob("*.tgz") if integrity(t) == SCHEMA_INTEGRITY]
    if not kept:
        for stale in folder.glob("*.tgz"):
            stale.unlink()
        done = subprocess.run(
            ["npm", "pack", SCHEMA_PACKAGE, "--pack-destination", str(folder)],
            cwd=folder,
            capture_output=True,
            text=True,
            timeout=300,
        )
        if done.returncode != 0:
            raise AssertionError(f"npm pack {SCHEMA_PACKAGE} failed: {done.stderr}")
    (tarball,) = folder.glob("*.tgz")
    assert integrity(tarball) == SCHEMA_INTEGRITY, f"{tarball.name} is not the pinned package"
    store = {}
    with tarfile.open(tarball) as archive:
        for member in archive.getmembers():
            if re.fullmatch(r"package/res/schema/[^/]+\.schema\.json", member.name):
                schema = json.load(archive.extractfile(member))
                # By its own name, and by the file name the others use.
                name = pathlib.PurePath(member.name).name
                store[schema["$id"]] = store["http://cyclonedx.org/schema/" + name] = schema
    bom = store["http://cyclonedx.org/schema/bom-1.6.schema.json"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver(bom["$id"], bom, store=store)
    return jsonschema.Draft7Validator(bom, resolver=resolver)


def fake_python(folder, dll_name="python312.dll"):
    """A Python folder as a release ships it (tools/fake_python.py), and its
    distributor's SBOM."""
    interpreter_folder(folder, STANDIN_EXE, os.environ["MINGW_CC"], os.environ["WINDRES"], dll_name)
    sbom = folder.parent / "python-3.12.7-embed-amd64.zip.spdx.json"
    sbom.write_text(
        json.dumps(
            {
                "spdxVersion": "SPDX-2.3",
                "SPDXID": "SPDXRef-DOCUMENT",
                "packages": [
                    {
                        "SPDXID": "SPDXRef-PACKAGE-openssl",
                        "name": "openssl",
                        "versionInfo": "3.0.15",
                        "licenseConcluded": "Apache-2.0",
                        "supplier": "Organization: OpenSSL",
                        "checksums": [{"algorithm": "SHA256", "checksumValue": "AB" * 32}],
                        "externalRefs": [
                            {
                                "referenceCategory": "PACKAGE_MANAGER",
                                "referenceType": "purl",
                                "referenceLocator": "pkg:generic/openssl@3.0.15",
                            }
                        ],
                    }
                ],
            }
        )
    )
    return folder, sbom


def unpacked(package, into):
    """The files a package installs, {path in the install folder: bytes}, as
    a user gets them: the zip unpacked, the setup program by 7z, the MSI by
    msiextract (as the release tools unpack them)."""
    shutil.rmtree(into, ignore_errors=True)
    files = package_files.unpack(package, into)
    top = "" if package.suffix == ".exe" else next(into.iterdir()).name + "/"
    return {name[len(top) :]: path.read_bytes() for name, path in files.items()}


def sha512(data):
    return hashlib.sha512(data).hexdigest()


def props(component):
    return {p["name"]: p["value"] for p in component.get("properties", [])}


def distribution_sha512(component):
    (reference,) = [r for r in component["externalReferences"] if r["type"] == "distribution"]
    (digest,) = [h["content"] for h in reference["hashes"] if h["alg"] == "SHA-512"]
    return digest


def has_contact(entity):
    return bool(entity.get("url") or [c for c in entity.get("contact", []) if c.get("email")])


def tr_problems(component):
    """What a component lacks of the TR's fields: name, version, a creator
    with a URL or e-mail, a concluded licence, the three properties with
    allowed values, and a file name and SHA-512 for what is a file."""
    name, p = component["bom-ref"], props(component)
    concluded = [
        entry
        for entry in component.get("licenses", [])
        if (entry.get("license") or entry).get("acknowledgement") == "concluded"
    ]
    problems = [
        f"{name}: {what}"
        for what, missing in (
            ("name or version", not (component.get("name") and component.get("version"))),
            ("creator's URL or e-mail", not has_contact(component.get("manufacturer", {}))),
            ("concluded licence", not concluded),
            ("file name", not p.get("bsi:component:filename")),
        )
        if missing
    ]
    problems += [f"{name}: {key}" for key, values in ALLOWED.items() if p.get(key) not in values]
    if component["type"] != "operating-system":
        try:
            if not re.fullmatch(r"[0-9a-f]{128}", distribution_sha512(component)):
                problems.append(f"{name}: SHA-512")
        except (KeyError, ValueError):
            problems.append(f"{name}: SHA-512")
    return problems


class Sboms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = cls.work = fresh_folder("sbom")
        cls.validator = schema_validator()
        cls.commit_time = int(
            subprocess.run(
                ["git", "-C", str(SOURCE), "log", "-1", "--format=%ct"],
                capture_output=True,
                text=True,
                check=True,
            ).stdout
        )
        cls.demo = UNSIGNED  # a demo build with a home page, signed by nothing
        python, python_sbom = fake_python(work / "python" / "py")
        script = work / "connector.py"
        script.write_text("print('the connector')\n")
        cls.cert, key = certificate(work, "Signing", "extendedKeyUsage=codeSigning")
        cls.release = build(
            work / "release",
            f"-DQUILLMESH_PYTHON_DIR={python}",
            f"-DQUILLMESH_PYTHON_SBOM={python_sbom}",
            f"-DQUILLMESH_CONNECTOR_SCRIPT={script}",
            "-DQUILLMESH_SBOM_CONTACT=mailto:security@quillmesh.example",
            f"-DQUILLMESH_SIGN_CERT={cls.cert}",
            f"-DQUILLMESH_SIGN_KEY={key}",
        )
        cls.builds = {"demo": (cls.demo, PACKAGE), "release": (cls.release, RELEASE)}

    def packages(self):
        """(build, package file, its SBOM) for each package of both builds."""
        for name, (folder, stem) in self.builds.items():
            for suffix in PACKAGE_KINDS:
                package = folder / f"{stem}{suffix}"
                sbom = folder / f"{package.name}.cdx.json"
                yield name, package, json.loads(sbom.read_text(encoding="utf-8"))

    def test_every_sbom_is_valid_cyclonedx_1_6(self):
        for build_name, package, bom in self.packages():
            with self.subTest(build=build_name, package=package.name):
                errors = [e.message for e in self.validator.iter_errors(bom)]
                self.assertEqual(errors, [])
                self.assertEqual((bom["bomFormat"], bom["specVersion"]), ("CycloneDX", "1.6"))
        # The validator reads the licence list too: it is not one that
        # passes anything.
        broken = dict(
            bom,
            components=[
                {"type": "file", "name": "x", "licenses": [{"license": {"id": "No-Such-Licence"}}]}
            ],
        )
        self.assertNotEqual(list(self.validator.iter_errors(broken)), [])

    def test_the_sbom_and_its_package_carry_the_fields_of_the_tr(self):
        for build_name, package, bom in self.packages():
            with self.subTest(build=build_name, package=package.name):
                metadata = bom["metadata"]
                self.assertTrue(has_contact(metadata["manufacturer"]), metadata["manufacturer"])
                # The package's time, the last commit's, to the second.
                stamp = datetime.datetime.fromisoformat(
                    metadata["timestamp"].replace("Z", "+00:00")
                )
                self.assertEqual(stamp.timestamp(), self.commit_time)
                self.assertRegex(bom["serialNumber"], r"^urn:uuid:[0-9a-f-]{36}$")
                primary = metadata["component"]
                self.assertEqual(
                    (primary["name"], primary["version"]),
                    ("Quillmesh Connector", os.environ["PROJECT_VERSION"]),
                )
                kind = next(k for k in PACKAGE_KINDS if package.name.endswith(k))
                p = props(primary)
                self.assertEqual(p["bsi:component:filename"], package.name)
                self.assertEqual(
                    (
                        p["bsi:component:executable"],
                        p["bsi:component:archive"],
                        p["bsi:component:structured"],
                    ),
                    PACKAGE_KINDS[kind],
                )
                # The hash is of the package as it ships: signed, in a release.
                self.assertEqual(distribution_sha512(primary), sha512(package.read_bytes()))
                self.assertEqual(
                    primary["licenses"],
                    [
                        {
                            "expression": "LicenseRef-Quillmesh-Proprietary",
                            "acknowledgement": "concluded",
                        }
                    ],
                )
                for component in bom["components"]:
                    if component["bom-ref"].startswith("python-sbom:"):
                        continue  # as its distributor describes it
                    self.assert_tr_component(component)
                refs = {c["bom-ref"] for c in bom["components"]} | {"package"}
                graph = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
                self.assertEqual(set(graph), refs)
                self.assertTrue(all(set(d) <= refs for d in graph.values()))
                self.assertIn("package", bom["compositions"][0]["dependencies"])
        release = json.loads((self.release / f"{RELEASE}.zip.cdx.json").read_text())
        self.assertEqual(
            release["metadata"]["manufacturer"]["contact"],
            [{"email": "security@quillmesh.example"}],
        )
        self.assertEqual(verify(self.release / f"{RELEASE}.msi", self.cert).returncode, 0)

    def assert_tr_component(self, component):
        self.assertEqual(tr_problems(component), [])

    def test_every_executable_and_archive_in_a_package_is_listed_with_its_hash(self):
        for build_name, package, bom in self.packages():
            with self.subTest(build=build_name, package=package.name):
                files = unpacked(package, self.work / "unpacked")
                shipped = {
                    path: sha512(data)
                    for path, data in files.items()
                    if pathlib.PurePosixPath(path).suffix in EXECUTABLE | {".zip"}
                }
                listed = {
                    c["bom-ref"].removeprefix("file:"): c
                    for c in bom["components"]
                    if c["bom-ref"].startswith("file:")
                }
                self.assertEqual(set(listed), set(shipped))
                for path, digest in shipped.items():
                    self.assertEqual(distribution_sha512(listed[path]), digest, path)
                    self.assertEqual(
                        props(listed[path])["bsi:component:filename"],
                        pathlib.PurePosixPath(path).name,
                    )
                    executable = props(listed[path])["bsi:component:executable"]
                    self.assertEqual(executable == "executable", not path.endswith(".zip"), path)
                # What the linker put into the launcher: the runtime and
                # libgcc, with the version of their Debian packages.
                graph = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
                components = {c["bom-ref"]: c for c in bom["components"]}
                linked = {
                    components[r]["name"]: components[r]
                    for r in graph["file:Quillmesh Connector.exe"]
                    if r != "windows"
                }
                self.assertLessEqual(
                    {"crt2.o", "libmingwex.a", "libmsvcrt.a", "libgcc.a"}, set(linked)
                )
                for component in linked.values():
                    package_name = props(component)["quillmesh:debian-package"]
                    installed = subprocess.run(
                        ["dpkg-query", "-W", "-f=${Version}", package_name],
                        capture_output=True,
                        text=True,
                        check=True,
                    ).stdout
                    self.assertEqual(component["version"], installed)
                self.assertIn("windows", graph["file:Quillmesh Connector.exe"])
                # The updater's: libstdc++ too, libsodium built from Debian's
                # source package, and the header-only nlohmann-json.
                updater = {
                    components[r]["name"]: components[r]
                    for r in graph["file:Quillmesh Update.exe"]
                    if r != "windows"
                }
                self.assertLessEqual({"libstdc++.a", "libsodium.a", "json.hpp"}, set(updater))
                for name, purl, licence in (
                    (
                        "libsodium.a",
                        "pkg:deb/debian/libsodium@1.0.18-1%2Bdeb12u1?arch=source",
                        "ISC",
                    ),
                    ("json.hpp", "pkg:deb/debian/nlohmann-json3-dev@3.11.2-2?arch=all", "MIT"),
                ):
                    self.assertEqual(updater[name]["purl"], purl)
                    self.assertEqual(updater[name]["licenses"][0]["expression"], licence)
                if package.name.endswith("-setup.exe"):
                    self.assertIn("nsis-stub", graph["package"])
                    self.assertEqual(graph["file:Uninstall.exe"], ["nsis-stub"])
                    self.assertLessEqual(
                        {"$PLUGINSDIR/System.dll", "$PLUGINSDIR/nsDialogs.dll"}, set(listed)
                    )

    def test_a_release_lists_its_python_and_what_the_distributor_lists(self):
        bom = json.loads((self.release / f"{RELEASE}.zip.cdx.json").read_text())
        components = {c["bom-ref"]: c for c in bom["components"]}
        python = components["python"]
        self.assertEqual(python["version"], "3.12.7")
        self.assertEqual(python["licenses"][0]["expression"], "PSF-2.0")
        self.assertEqual(python["purl"], "pkg:generic/python@3.12.7")
        self.assertEqual(python["cpe"], "cpe:2.3:a:python:python:3.12.7:*:*:*:*:*:*:*")
        openssl = components["python-sbom:SPDXRef-PACKAGE-openssl"]
        self.assertEqual(
            (openssl["version"], openssl["purl"]), ("3.0.15", "pkg:generic/openssl@3.0.15")
        )
        graph = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
        self.assertEqual(graph["python"], ["python-sbom:SPDXRef-PACKAGE-openssl"])
        for path in ("py/python.exe", "py/python312.dll", "py/_socket.pyd", "py/python312.zip"):
            self.assertEqual(components["file:" + path]["version"], "3.12.7", path)
            self.assertEqual(graph["file:" + path], ["python"], path)
        self.assertEqual(
            props(components["file:py/python312.zip"])["bsi:component:archive"], "archive"
        )

    def test_every_package_carries_the_notices_of_what_its_sbom_names(self):
        for build_name, package, bom in self.packages():
            with self.subTest(build=build_name, package=package.name):
                notices = unpacked(package, self.work / "unpacked")[
                    "THIRD-PARTY-NOTICES.txt"
                ].decode()
                for text in (
                    "Redistributions in binary form must reproduce the accompanying",  # ZPL 2.1
                    "LUCENT DISCLAIMS ALL WARRANTIES",  # gdtoa
                    "THE AUTHOR DISCLAIMS ALL WARRANTIES",  # David Gay
                    "GCC RUNTIME LIBRARY EXCEPTION",
                    "The origin of this software must not be misrepresented",  # zlib
                    "Common Public License version 1.0",
                    "Special exception for LZMA compression module",
                    "Its contributors disclaim",
                    "Frank Denis",  # libsodium
                    "Niels Lohmann",  # nlohmann-json
                ):
                    self.assertIn(text, notices)
                for component in bom["components"]:
                    debian = props(component).get("quillmesh:debian-package")
                    if debian:
                        self.assertIn(f"Debian package {debian} {component['version']}", notices)
                for component in bom["components"]:
                    if component["bom-ref"] == "nsis-stub":
                        self.assertIn(f"NSIS {component['version']}", notices)
                if build_name == "release":
                    self.assertIn("Python 3.12.7", notices)
                    self.assertIn("py\\LICENSE.txt", notices)

    def test_a_python_dll_whose_version_is_not_its_name_fails_the_build(self):
        python, _ = fake_python(fresh_folder("sbom", "mismatch") / "py", dll_name="python311.dll")
        with self.assertRaises(AssertionError) as failed:
            build(self.work / "mismatch-build", f"-DQUILLMESH_PYTHON_DIR={python}")
        self.assertIn("says it is Python 3.12.7 in its version resource", str(failed.exception))


if __name__ == "__main__":
    unittest.main()
