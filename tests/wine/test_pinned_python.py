"""py\\ built from pinned inputs: an embeddable Python zip of the test's own
and wheels made here (a pure one with a licence, a console script and data;
a win_amd64 one with a real .pyd, beside decoys for another Python and for
Linux; a Windows-only dependency), served once from a folder and once over
HTTP from 127.0.0.1. The three packages of each build, installed under
Wine; what py\\ holds; the SBOMs and the notices; reproducibility; and each
failure: its message, a non-zero status and no package.

Besides the harness's settings, CTest passes PROJECT_SOURCE_DIR,
TOOLCHAIN_FILE, MINGW_CC and WINDRES."""

import base64
import functools
import hashlib
import http.server
import json
import os
import pathlib
import subprocess
import threading
import unittest
import zipfile

from harness import (
    LAUNCHER_NAME,
    PREFIX,
    STANDIN_EXE,
    assert_started_in,
    files_in,
    fresh_folder,
    run,
    run_command_line,
    windows_path,
)
from fake_python import embeddable_zip  # tools/, on the path through harness
from release_rig import build
from test_sbom import distribution_sha512, props, schema_validator, unpacked

RELEASE = f"Quillmesh-Connector-{os.environ['PROJECT_VERSION']}-win64"
SITE = "py/Lib/site-packages"


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def make_wheel(folder, name, version, tag, files, metadata="", data=None, entry_points=""):
    """A wheel as a build backend writes one, with its RECORD."""
    dist = f"{name}-{version}.dist-info"
    entries = dict(files)
    for path, content in (data or {}).items():
        entries[f"{name}-{version}.data/{path}"] = content
    entries[f"{dist}/METADATA"] = (
        f"Metadata-Version: 2.4\nName: {name}\nVersion: {version}\n{metadata}"
    ).encode()
    pure = tag.endswith("-any")
    entries[f"{dist}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: the tests\nRoot-Is-Purelib: {str(pure).lower()}\n"
        f"Tag: {tag}\n"
    ).encode()
    if entry_points:
        entries[f"{dist}/entry_points.txt"] = entry_points.encode()
    digest = lambda b: base64.urlsafe_b64encode(hashlib.sha256(b).digest()).rstrip(b"=").decode()
    record = [f"{p},sha256={digest(c)},{len(c)}" for p, c in entries.items()]
    entries[f"{dist}/RECORD"] = ("\n".join(record + [f"{dist}/RECORD,,"]) + "\n").encode()
    wheel = folder / f"{name}-{version}-{tag}.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, content in entries.items():
            archive.writestr(path, content)
    return wheel


def pyd(folder, marker):
    """A real Windows DLL, as a compiled extension module is."""
    source = folder / f"{marker}.c"
    source.write_text(f'__declspec(dllexport) const char *{marker} = "{marker}";\n')
    subprocess.run(
        [os.environ["MINGW_CC"], "-shared", "-s", "-o", str(source.with_suffix(".pyd")), source],
        check=True,
    )
    return source.with_suffix(".pyd").read_bytes()


def requirements(path, *lines):
    path.write_text("".join(line + "\n" for line in lines))
    return path


def pinned(wheel, marker=""):
    name, version = wheel.name.split("-")[:2]
    return f"{name}=={version}{marker} \\\n    --hash=sha256:{sha256(wheel)}"


class Index(http.server.ThreadingHTTPServer):
    """The inputs over HTTP from 127.0.0.1: the zip, and a simple package
    index (as pip reads one) of the wheels."""

    def __init__(self, folder, wheels):
        for wheel in wheels:
            project = folder / "simple" / wheel.name.split("-")[0]
            project.mkdir(parents=True, exist_ok=True)
            with (project / "index.html").open("a") as page:
                page.write(f'<a href="../../wheels/{wheel.name}">{wheel.name}</a>\n')

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), functools.partial(Quiet, directory=str(folder)))
        threading.Thread(target=self.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server_address[1]}"


class PinnedPython(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        inputs = fresh_folder("inputs")
        tools = (STANDIN_EXE, os.environ["MINGW_CC"], os.environ["WINDRES"])
        cls.embed = embeddable_zip(inputs, *tools)
        wheels = inputs / "wheels"
        wheels.mkdir()
        cls.helper = make_wheel(
            wheels,
            *("helper", "1.0", "py3-none-any"),
            {
                "helper/__init__.py": b"def main(): pass\n",
                "helper-1.0.dist-info/licenses/LICENSE": b"MIT, by Helper Makers\n",
            },
            "License-Expression: MIT\nLicense-File: LICENSE\nAuthor: Helper Makers\n"
            "Home-page: https://helper.example/\n"
            'Requires-Dist: winonly; sys_platform == "win32"\n'
            "Requires-Dist: fastthing>=2\n"
            'Requires-Dist: linuxonly; sys_platform == "linux"\n',
            data={"scripts/helper-run": b"#!python\n", "data/share/helper/x.txt": b"data"},
            entry_points="[console_scripts]\nhelper = helper:main\n",
        )
        cls.winonly = make_wheel(
            wheels,
            *("winonly", "1.0", "py3-none-any"),
            {"winonly/__init__.py": b""},
            "Author-email: Win Only <win@only.example>\nRequires-Python: >=3.8\n"
            "Classifier: License :: OSI Approved :: BSD License\n",
        )
        cls.speed = pyd(inputs, "speed312")
        cls.fastthing = make_wheel(
            wheels,
            *("fastthing", "2.0", "cp312-cp312-win_amd64"),
            {"fastthing/__init__.py": b"", "fastthing/_speed.cp312-win_amd64.pyd": cls.speed},
            "Maintainer: Fast Folk\nClassifier: License :: OSI Approved :: MIT License\n",
        )
        decoys = [
            make_wheel(
                wheels,
                *("fastthing", "2.0", tag),
                {"fastthing/__init__.py": b"", f"fastthing/_speed{n}": pyd(inputs, f"decoy{n}")},
            )
            for n, tag in enumerate(("cp311-cp311-win_amd64", "cp312-cp312-manylinux_2_17_x86_64"))
        ]
        fastthing = pinned(cls.fastthing) + "".join(
            f" \\\n    --hash=sha256:{sha256(d)}" for d in decoys
        )
        cls.lock = requirements(
            inputs / "requirements.txt",
            "# pip-compile --generate-hashes",
            fastthing,
            pinned(cls.helper),
            "    # via -r requirements.in",
            pinned(cls.winonly, ' ; sys_platform == "win32"'),
        )
        cls.wheels, cls.inputs = wheels, inputs
        cls.index = Index(inputs, sorted(wheels.glob("*.whl")))
        cls.script = inputs / "connector.py"
        cls.script.write_text("print('the connector')\n")

        work = fresh_folder("builds")
        cls.from_folder = build(
            work / "from a folder", *cls.options(wheels, embed=cls.embed.as_uri())
        )
        # pip's own configuration on the build machine changes nothing: one
        # that forbids any index would otherwise fail this build.
        cls.over_http = build(
            work / "over http",
            *cls.options(
                None,
                embed=f"{cls.index.url}/{cls.embed.name}",
                index=f"{cls.index.url}/simple/",
            ),
            env={"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(inputs / "elsewhere")},
        )

    @classmethod
    def tearDownClass(cls):
        cls.index.shutdown()
        cls.index.server_close()

    @classmethod
    def options(cls, find_links, embed=None, index="", lock=None, embed_sha256=None, sbom=""):
        return [
            f"-DQUILLMESH_PYTHON_SBOM={sbom}",
            "-DQUILLMESH_PYTHON_DIR=",
            f"-DQUILLMESH_PYTHON_EMBED={embed or cls.embed}",
            f"-DQUILLMESH_PYTHON_EMBED_SHA256={sha256(cls.embed) if embed_sha256 is None else embed_sha256}",
            f"-DQUILLMESH_PYTHON_REQUIREMENTS={lock or cls.lock}",
            f"-DQUILLMESH_PYTHON_FIND_LINKS={find_links or ''}",
            f"-DQUILLMESH_PYTHON_INDEX_URL={index}",
            f"-DQUILLMESH_CONNECTOR_SCRIPT={cls.script}",
            "-DQUILLMESH_HOMEPAGE=https://quillmesh.example/connector/",
        ]

    def zip_files(self):
        return unpacked(self.from_folder / f"{RELEASE}.zip", fresh_folder("unpacked"))

    def test_both_sources_give_the_same_release_packages_byte_for_byte(self):
        # (cpack also leaves its own description of the MSI step, a .json.)
        names = sorted(
            p.name
            for p in self.from_folder.glob("Quillmesh-Connector-*")
            if p.suffix != ".json" or p.name.endswith(".cdx.json")
        )
        self.assertEqual(
            names,
            sorted(
                f"{RELEASE}{suffix}{sbom}"
                for suffix in (".zip", "-setup.exe", ".msi")
                for sbom in ("", ".cdx.json")
            ),
        )
        for name in names:
            self.assertEqual(sha256(self.from_folder / name), sha256(self.over_http / name), name)

    def test_py_holds_the_targets_wheels_installed_for_windows(self):
        files = self.zip_files()
        site = sorted(p.removeprefix(SITE + "/") for p in files if p.startswith(SITE))
        self.assertEqual(
            [p for p in site if not ".dist-info/" in p],
            [
                "fastthing/__init__.py",
                "fastthing/_speed.cp312-win_amd64.pyd",
                "helper/__init__.py",
                "winonly/__init__.py",
            ],
        )
        # The wheel for CPython 3.12 on Windows, not a decoy.
        self.assertEqual(files[f"{SITE}/fastthing/_speed.cp312-win_amd64.pyd"], self.speed)
        # Nothing for Linux or for this machine's Python; every RECORD entry
        # inside site-packages and shipped.
        self.assertEqual([p for p in files if p.endswith(".pyc") or "__pycache__" in p], [])
        self.assertEqual([p for p in site if p.endswith("direct_url.json")], [])
        self.assertFalse(
            any(p.startswith(("py/bin", f"{SITE}/bin", f"{SITE}/share")) for p in files)
        )
        for record in (p for p in site if p.endswith("/RECORD")):
            for line in files[f"{SITE}/{record}"].decode().splitlines():
                path = line.rsplit(",", 2)[0]
                self.assertIn(path, site, record)
        pth = files["py/python312._pth"].decode().splitlines()
        self.assertEqual(
            [line for line in pth if line and not line.startswith("#")],
            ["python312.zip", ".", "Lib\\site-packages", ".."],
        )
        self.assertIn("#import site", pth)

    def test_each_package_installs_and_the_launcher_starts_its_python(self):
        setup = self.from_folder / f"{RELEASE}-setup.exe"
        folder = fresh_folder("setup") / "Quillmesh Connector"
        installed = run_command_line(f'"{windows_path(setup)}" /S /D={windows_path(folder)}')
        self.assertEqual(installed.status, 0, installed.stderr)
        expected = sorted(self.zip_files())
        self.assertEqual([p for p in files_in(folder) if p != "Uninstall.exe"], expected)
        launched = run(folder / LAUNCHER_NAME)
        self.assertEqual(launched.status, 0, launched.stderr)
        assert_started_in(self, launched.report(), folder)
        uninstalled = run_command_line(
            f'"{windows_path(folder)}\\Uninstall.exe" /S _?={windows_path(folder)}'
        )
        self.assertEqual(uninstalled.status, 0)

        msi = windows_path(self.from_folder / f"{RELEASE}.msi")
        self.assertEqual(run_command_line(f'msiexec /i "{msi}" /qn').status, 0)
        program_files = PREFIX / "drive_c/Program Files/Quillmesh Connector"
        self.assertEqual(files_in(program_files), expected)
        self.assertEqual(run_command_line(f'msiexec /x "{msi}" /qn').status, 0)

    def test_the_sboms_describe_each_python_package(self):
        validator = schema_validator(fresh_folder("schemas"))
        for package in ("zip", "setup.exe", "msi"):
            path = next(self.from_folder.glob(f"{RELEASE}*{package}.cdx.json"))
            with self.subTest(path.name):
                bom = json.loads(path.read_text(encoding="utf-8"))
                self.assertEqual([e.message for e in validator.iter_errors(bom)], [])
                components = {c["bom-ref"]: c for c in bom["components"]}
                graph = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
                for wheel, ref, license, maker in (
                    (self.helper, "pypi:helper", {"expression": "MIT"}, "Helper Makers"),
                    (self.winonly, "pypi:winonly", {"name": "BSD License"}, "Win Only"),
                    (self.fastthing, "pypi:fastthing", {"expression": "MIT"}, "Fast Folk"),
                ):
                    c = components[ref]
                    name, version = wheel.name.split("-")[:2]
                    self.assertEqual(
                        (c["name"], c["version"], c["purl"]),
                        (name, version, f"pkg:pypi/{name}@{version}"),
                    )
                    self.assertEqual(c["manufacturer"]["name"], maker)
                    self.assertEqual(c["supplier"], c["manufacturer"])
                    hashes = {h["alg"]: h["content"] for h in c["hashes"]}
                    self.assertEqual(hashes["SHA-256"], sha256(wheel))
                    self.assertEqual(
                        distribution_sha512(c), hashlib.sha512(wheel.read_bytes()).hexdigest()
                    )
                    self.assertEqual(props(c)["bsi:component:filename"], wheel.name)
                    (given,) = c["licenses"]
                    given = (
                        {"expression": given["expression"]}
                        if "expression" in given
                        else {"name": given["license"]["name"]}
                    )
                    self.assertEqual(given, license)
                self.assertEqual(
                    sorted(graph["pypi:helper"]), ["pypi:fastthing", "pypi:winonly", "python"]
                )
                # The .pyd is the package's, not Python's; its scripts are
                # in the package's own component, not one each.
                (speed,) = components["pypi:fastthing"]["components"]
                self.assertEqual(speed["name"], f"{SITE}/fastthing/_speed.cp312-win_amd64.pyd")
                self.assertEqual(speed["manufacturer"]["name"], "Fast Folk")
                self.assertFalse(any(r.startswith(f"file:{SITE}") for r in components))
                python = components["python"]
                self.assertEqual(props(python)["bsi:component:filename"], self.embed.name)
                self.assertIn({"alg": "SHA-256", "content": sha256(self.embed)}, python["hashes"])

    def test_the_notices_name_each_package_its_licence_and_where_its_licence_is(self):
        files = self.zip_files()
        notices = files["THIRD-PARTY-NOTICES.txt"].decode("utf-8")
        self.assertIn(
            "helper 1.0 (Python package, in py\\Lib\\site-packages)\r\n   Licence: MIT", notices
        )
        self.assertIn("py\\Lib\\site-packages\\helper-1.0.dist-info\\licenses\\LICENSE", notices)
        self.assertIn(
            "winonly 1.0 (Python package, in py\\Lib\\site-packages)\r\n   Licence: BSD License",
            notices,
        )
        self.assertIn("fastthing 2.0", notices)

    def test_every_failure_names_its_cause_and_makes_no_package(self):
        folder, wrong = fresh_folder("builds", "failing"), "0" * 64
        locks = fresh_folder("locks")
        lock = lambda name, *lines: requirements(locks / f"{name}.txt", *lines)
        too_new = make_wheel(
            fresh_folder("too new"),
            "toonew",
            "1.0",
            "py3-none-any",
            {},
            "Requires-Python: >=3.13\n",
        )
        sdist_only = self.wheels / "sdistonly-1.0.tar.gz"
        sdist_only.write_bytes(b"a source distribution")
        not_embeddable = fresh_folder("not embeddable") / "python-3.12.7-embed-amd64.zip"
        with zipfile.ZipFile(self.embed) as good, zipfile.ZipFile(not_embeddable, "w") as bad:
            for name in good.namelist():
                if not name.endswith("._pth"):
                    bad.writestr(name, good.read(name))
        spdx = locks / "python.spdx.json"
        spdx.write_text(
            json.dumps(
                {
                    "packages": [
                        {
                            "SPDXID": "SPDXRef-PACKAGE-cpython",
                            "name": "CPython",
                            "packageFileName": self.embed.name,
                            "checksums": [{"algorithm": "SHA256", "checksumValue": wrong}],
                        }
                    ]
                }
            )
        )
        cases = [
            (
                "no SHA-256 for the zip",
                self.options(self.wheels, embed_sha256=""),
                "QUILLMESH_PYTHON_EMBED needs QUILLMESH_PYTHON_EMBED_SHA256",
            ),
            (
                "both a hand-made folder and a zip",
                [*self.options(self.wheels), f"-DQUILLMESH_PYTHON_DIR={self.inputs}"],
                "QUILLMESH_PYTHON_DIR and QUILLMESH_PYTHON_EMBED both name the interpreter",
            ),
            (
                "another zip than the pinned one",
                self.options(self.wheels, embed_sha256=wrong),
                f"its SHA-256 is {sha256(self.embed)}, QUILLMESH_PYTHON_EMBED_SHA256 is {wrong}",
            ),
            (
                "a zip that is no embeddable Python",
                self.options(
                    self.wheels, embed=not_embeddable, embed_sha256=sha256(not_embeddable)
                ),
                "is not a Windows embeddable Python",
            ),
            (
                "the distributor's SBOM of another zip",
                self.options(self.wheels, sbom=spdx),
                f"records {self.embed.name} with SHA-256 {wrong}, not the pinned {sha256(self.embed)}",
            ),
            (
                "a wheel whose hash is not the lock's",
                self.options(
                    self.wheels,
                    lock=lock(
                        "hash",
                        pinned(self.fastthing),
                        f"helper==1.0 --hash=sha256:{wrong}",
                        pinned(self.winonly),
                    ),
                ),
                "does not match the hashes",
            ),
            (
                "an unpinned requirement",
                self.options(
                    self.wheels,
                    lock=lock("unpinned", f"helper>=1.0 --hash=sha256:{sha256(self.helper)}"),
                ),
                "helper>=1.0 is not pinned",
            ),
            (
                "a requirement without a hash",
                self.options(self.wheels, lock=lock("unhashed", "helper==1.0")),
                "helper==1.0 has no --hash=sha256:",
            ),
            (
                "a dependency that nothing pins",
                self.options(
                    self.wheels, lock=lock("missing", pinned(self.fastthing), pinned(self.helper))
                ),
                'helper 1.0 requires winonly; sys_platform == "win32" on the target',
            ),
            (
                "no wheel for the target",
                self.options(
                    self.wheels,
                    lock=lock("sdist", f"sdistonly==1.0 --hash=sha256:{sha256(sdist_only)}"),
                ),
                "No wheel of sdistonly==1.0 for CPython 3.12.7 on 64-bit Windows",
            ),
            (
                "a package for a newer Python",
                self.options(too_new.parent, lock=lock("python", pinned(too_new))),
                "toonew 1.0 requires Python >=3.13, not the target's 3.12.7",
            ),
        ]
        for case, options, message in cases:
            with self.subTest(case):
                with self.assertRaises(AssertionError) as failed:
                    build(folder, *options)
                self.assertIn(message, " ".join(str(failed.exception).split()))
                self.assertFalse((folder / "package").exists())


if __name__ == "__main__":
    unittest.main()
