"""py\\ built from pinned inputs: an embeddable Python zip of the test's own;
Debian's real pip, setuptools and wheel wheels, beside wheels made here (a
pure one with a licence, a console script and data; a win_amd64 one with a
real .pyd, beside decoys for another Python and for Linux; a Windows-only
dependency); served once from a folder, once over HTTP from 127.0.0.1 with
the build machine's pip configuration forbidding any index, and once from
an index that demands a token, for a pre-release Python, configured from
another folder with relative paths. The three packages of each build,
installed under Wine; what py\\ holds; the SBOMs (schema and the TR's
fields for every component) and the notices; no credential anywhere; and
the settings refused at configure time.

What the assembly does with each input, and each failure of it, is tested
on its own in tests/python. Besides the settings that wine_run.py names,
CTest passes TOOLCHAIN_FILE, MINGW_CC and WINDRES."""

import base64
import csv
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

from file_formats import files_in
from packages import SOURCE, build
from product import LAUNCHER_NAME, RELEASE
from signing import certificate, verify
from standin_report import assert_started_in
from installers import UNINSTALLER, Msi, SetupProgram
from wine_run import STANDIN_EXE, fresh_folder, run
from fake_python import embeddable_zip  # tools/, on the path through wine_run
from test_sbom import distribution_sha512, props, schema_validator, tr_problems, unpacked

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
from pinned_inputs import (  # noqa: E402
    COMPILER,
    SITE,
    PackageIndex,
    bytecode_problems,
    debian_wheels,
    make_wheel,
    sha256,
)

TOKEN = "s3cret-t0ken-of-the-index"
# Where no CPython 3.12 is, whatever version managers this machine has.
NO_PYTHON_312 = "/usr/local/bin:/usr/bin:/bin"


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


def imports_through_bytecode(site):
    """Imports every module of site-packages with Debian's Python 3.11,
    writing no bytecode; returns which were loaded from bytecode and which
    from source, by its -v trace."""
    done = subprocess.run(
        [COMPILER, "-v", "-B", "-I", "-S", "-c", IMPORT_EVERYTHING, str(site)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    loaded = re.findall(r"^# code object from '?([^'\n]+)'?$", done.stderr, re.MULTILINE)
    ours = [path for path in loaded if path.startswith(str(site))]
    return {
        "bytecode": [p for p in ours if p.endswith(".pyc")],
        "source": [p for p in ours if not p.endswith(".pyc")],
        "failed": done.stdout.splitlines(),
    }


IMPORT_EVERYTHING = """
import pkgutil, sys
sys.path.insert(0, sys.argv[1])
def failed(name, error):
    print(f"failed {name}: {type(error).__name__}: {error}")
def unwalkable(name):
    failed(name, sys.exc_info()[1])
for module in pkgutil.walk_packages([sys.argv[1]], onerror=unwalkable):
    try:
        __import__(module.name)
    except BaseException as error:
        failed(module.name, error)
"""


def unexplained(failures, site):
    """The failed imports (as IMPORT_EVERYTHING names them) that nothing
    but the install explains. Explained: a module that its wheel does not
    ship (Debian's pip leaves some of its vendored ones out, and others are
    optional), one for another system, and a program's __main__."""
    shipped = set()
    for record in site.glob("*.dist-info/RECORD"):
        for row in csv.reader(record.read_text(encoding="utf-8").splitlines()):
            path = re.sub(r"(/__init__)?\.py$", "", row[0])
            shipped.add(path.replace("/", "."))
    explained = []
    for line in failures:
        module, error = re.fullmatch(r"failed (\S+): (.*)", line).groups()
        missing = re.fullmatch(r"ModuleNotFoundError: No module named '([^']+)'", error)
        if (
            (missing and missing.group(1) not in shipped)
            or re.search(r"can only be imported on Windows|Only macOS is supported", error)
            or re.search(r"(^|\.)(__main__|__pip-runner__)$", module)
        ):
            explained.append(line)
    return [line for line in failures if line not in explained]


def fastthing_makers(bom, instead=None):
    """The makers (as JSON) of fastthing and of each binary inside it, each
    replaced by `instead` when given."""
    makers = set()
    (fastthing,) = [c for c in walk(bom["components"]) if c["bom-ref"] == "pypi:fastthing"]
    for c in walk([fastthing]):
        for role in ("manufacturer", "supplier"):
            if role in c:
                makers.add(json.dumps(c[role]))
                c[role] = instead or c[role]
    return makers


def components_of(component):
    return {c["bom-ref"]: c for c in component.get("components", [])}


def walk(components):
    for c in components:
        yield c
        yield from walk(c.get("components", []))


class PinnedPython(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        inputs = fresh_folder("inputs")
        tools = (STANDIN_EXE, os.environ["MINGW_CC"], os.environ["WINDRES"])
        cls.embed = embeddable_zip(inputs, *tools, version="3.11.9")
        wheels = inputs / "wheels"
        wheels.mkdir()
        cls.helper = make_wheel(
            wheels,
            *("helper", "1.0", "py3-none-any"),
            {
                "helper/__init__.py": b"def main(): pass\n",
                "helper/examples/py2_example.py": b'print "an example for Python 2"\n',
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
        cls.speed = pyd(inputs, "speed311")
        cls.fastthing = make_wheel(
            wheels,
            *("fastthing", "2.0", "cp311-cp311-win_amd64"),
            {"fastthing/__init__.py": b"", "fastthing/_speed.cp311-win_amd64.pyd": cls.speed},
            "Maintainer: Fast Folk\nClassifier: License :: OSI Approved :: MIT License\n",
        )
        decoys = [
            make_wheel(
                wheels,
                *("fastthing", "2.0", tag),
                {"fastthing/__init__.py": b"", f"fastthing/_speed{n}": pyd(inputs, f"decoy{n}")},
            )
            for n, tag in enumerate(("cp312-cp312-win_amd64", "cp311-cp311-manylinux_2_17_x86_64"))
        ]
        fastthing = pinned(cls.fastthing) + "".join(
            f" \\\n    --hash=sha256:{sha256(d)}" for d in decoys
        )
        cls.debian = debian_wheels(wheels)
        cls.lock = requirements(
            inputs / "requirements.txt",
            "# pip-compile --generate-hashes",
            fastthing,
            pinned(cls.helper),
            "    # via -r requirements.in",
            pinned(cls.winonly, ' ; sys_platform == "win32"'),
            *map(pinned, cls.debian),
        )
        cls.wheels, cls.inputs = wheels, inputs
        cls.index = PackageIndex(inputs, sorted(wheels.glob("*.whl")))
        cls.script = inputs / "connector.py"
        cls.script.write_text("print('the connector')\n")

        work = fresh_folder("builds")
        cls.from_folder = build(
            work / "from a folder", *cls.options(wheels, embed=cls.embed.as_uri())
        )
        # pip's own configuration on the build machine changes nothing: one
        # that forbids any index and names another would otherwise fail
        # this build, or add a source to it.
        config = inputs / "xdg/pip/pip.conf"
        config.parent.mkdir(parents=True)
        config.write_text("[global]\nno-index = true\nextra-index-url = http://127.0.0.1:9/\n")
        cls.over_http = build(
            work / "over http",
            *cls.options(
                None,
                embed=f"{cls.index.url}/{cls.embed.name}",
                index=f"{cls.index.url}/simple/",
            ),
            env={
                "PIP_NO_INDEX": "1",
                "PIP_CONFIG_FILE": str(config),
                "XDG_CONFIG_DIRS": str(config.parents[1]),
            },
        )
        cls.private = cls.private_build(work / "private index")

    @classmethod
    def private_build(cls, folder):
        """A pre-release Python and Debian's wheels from an index that wants
        a token, signed, configured from the inputs' folder with every path
        relative to it."""
        private = fresh_folder("private")
        cls.private_embed = embed = embeddable_zip(
            private, STANDIN_EXE, os.environ["MINGW_CC"], os.environ["WINDRES"], "3.13.0rc2"
        )
        wheels = debian_wheels(private / "wheels")
        cls.private_index = PackageIndex(private, wheels, credentials=f"__token__:{TOKEN}")
        requirements(private / "requirements.txt", *map(pinned, cls.debian))
        cls.cert, key = certificate(private, "Signing", "extendedKeyUsage=codeSigning")
        return build(
            folder,
            "-DQUILLMESH_PYTHON_EMBED=" + embed.name,
            f"-DQUILLMESH_PYTHON_EMBED_SHA256={sha256(embed)}",
            "-DQUILLMESH_PYTHON_REQUIREMENTS:FILEPATH=requirements.txt",
            f"-DQUILLMESH_PYTHON_INDEX_URL={cls.private_index.url}/simple/",
            "-DQUILLMESH_PYTHON_BYTECODE=OFF",
            "-DQUILLMESH_SIGN_CERT=" + cls.cert.name,
            "-DQUILLMESH_SIGN_KEY=" + key.name,
            f"-DQUILLMESH_CONNECTOR_SCRIPT={cls.script}",
            "-DQUILLMESH_HOMEPAGE=https://quillmesh.example/connector/",
            env={"QUILLMESH_PYTHON_INDEX_TOKEN": TOKEN},
            cwd=private,
        )

    @classmethod
    def tearDownClass(cls):
        cls.index.close()
        cls.private_index.close()

    @classmethod
    def options(cls, find_links, embed=None, index="", lock=None, embed_sha256=None):
        return [
            "-DQUILLMESH_PYTHON_SBOM=",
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
            ours, theirs = (self.from_folder / name).read_bytes(), (
                self.over_http / name
            ).read_bytes()
            if name.endswith(".cdx.json"):
                # fastthing's metadata gives no way to reach its makers: from
                # a folder of wheels, its page on the public index does; from
                # an index of the publisher's own, whose address may hold a
                # secret, the publisher answers for it.
                self.assertNotIn(self.index.url.encode(), theirs)
                ours, theirs = json.loads(ours), json.loads(theirs)
                publisher = {"name": "Quillmesh", "url": ["https://quillmesh.example/connector/"]}
                pypi = {"name": "Fast Folk", "url": ["https://pypi.org/project/fastthing/"]}
                self.assertEqual(fastthing_makers(theirs, pypi), {json.dumps(publisher)})
                self.assertEqual(fastthing_makers(ours), {json.dumps(pypi)})
            self.assertEqual(ours, theirs, name)

    def test_py_holds_the_targets_wheels_installed_for_windows(self):
        files = self.zip_files()
        site = sorted(p.removeprefix(SITE + "/") for p in files if p.startswith(SITE))
        self.assertEqual(
            sorted({p.split("/")[0] for p in site if ".dist-info/" not in p}),
            [
                "_distutils_hack",
                "distutils-precedence.pth",
                "fastthing",
                "helper",
                "pip",
                "pkg_resources",
                "setuptools",
                "wheel",
                "winonly",
            ],
        )
        self.assertEqual(
            [p for p in site if p.startswith("fastthing/")],
            [
                "fastthing/__init__.py",
                "fastthing/__pycache__/__init__.cpython-311.pyc",
                "fastthing/_speed.cp311-win_amd64.pyd",
            ],
        )
        # The wheel for CPython 3.11 on Windows, not a decoy; setuptools'
        # own Windows programs as it ships them.
        self.assertEqual(files[f"{SITE}/fastthing/_speed.cp311-win_amd64.pyd"], self.speed)
        self.assertEqual(files[f"{SITE}/setuptools/cli-64.exe"][:2], b"MZ")
        # Nothing for Linux; every RECORD entry inside site-packages and
        # shipped.
        self.assertEqual([p for p in site if p.endswith("direct_url.json")], [])
        self.assertEqual(
            sorted({p.split("/")[1] for p in files if p.count("/") > 1 and p.startswith("py/")}),
            ["Lib"],
        )
        for record in (p for p in site if p.endswith("/RECORD")):
            for row in csv.reader(files[f"{SITE}/{record}"].decode().splitlines()):
                self.assertIn(row[0], site, record)
        pth = files["py/python311._pth"].decode().splitlines()
        self.assertEqual(
            [line for line in pth if line and not line.startswith("#")],
            ["python311.zip", ".", "Lib\\site-packages", ".."],
        )
        self.assertIn("#import site", pth)

    def test_every_module_has_its_bytecode_in_every_package(self):
        for package in (".zip", "-setup.exe", ".msi"):
            with self.subTest(package):
                files = unpacked(self.from_folder / f"{RELEASE}{package}", fresh_folder("unpacked"))
                self.assertEqual(bytecode_problems(files, skip={"py2_example.py"}), [])

    def test_each_package_installs_and_the_launcher_starts_its_python(self):
        expected = sorted(self.zip_files())
        for installer in (
            SetupProgram(self.from_folder / f"{RELEASE}-setup.exe"),
            Msi(self.from_folder / f"{RELEASE}.msi"),
        ):
            with self.subTest(installer.name):
                folder = fresh_folder("installed") / "Quillmesh Connector"
                self.assertEqual(installer.install(folder), 0)
                self.assertEqual([p for p in files_in(folder) if p != UNINSTALLER], expected)
                launched = run(folder / LAUNCHER_NAME)
                self.assertEqual(launched.status, 0, launched.stderr)
                assert_started_in(self, launched.report(), folder)
                if isinstance(installer, Msi):
                    # A real CPython of the target's version imports every
                    # module of the installed packages through its shipped
                    # bytecode: not one is compiled from source.
                    loaded = imports_through_bytecode(folder / SITE)
                    self.assertGreater(len(loaded["bytecode"]), 300)
                    self.assertEqual(loaded["source"], [])
                    self.assertEqual(unexplained(loaded["failed"], folder / SITE), [])
                self.assertEqual(installer.uninstall(folder), 0)
                self.assertFalse(folder.exists(), files_in(folder) if folder.exists() else None)

    def test_the_sboms_describe_each_python_package(self):
        validator = schema_validator()
        for package in ("zip", "setup.exe", "msi"):
            path = next(self.from_folder.glob(f"{RELEASE}*{package}.cdx.json"))
            with self.subTest(path.name):
                bom = json.loads(path.read_text(encoding="utf-8"))
                self.assertEqual([e.message for e in validator.iter_errors(bom)], [])
                # The TR's fields on every component, those inside a Python
                # package included; the distributor's are as it gives them.
                problems = [
                    problem
                    for c in walk(bom["components"])
                    if not c["bom-ref"].startswith("python-sbom:")
                    for problem in tr_problems(c)
                ]
                self.assertEqual(problems, [])
                components = {c["bom-ref"]: c for c in bom["components"]}
                graph = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
                for wheel, ref, concluded, declared, maker in (
                    (self.helper, "pypi:helper", "MIT", {"expression": "MIT"}, "Helper Makers"),
                    (
                        self.winonly,
                        "pypi:winonly",
                        "LicenseRef-pypi-winonly",
                        {"license": {"name": "BSD License"}},
                        "Win Only",
                    ),
                    (self.fastthing, "pypi:fastthing", "MIT", {"expression": "MIT"}, "Fast Folk"),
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
                    self.assertEqual(
                        c["licenses"], [{"expression": concluded, "acknowledgement": "concluded"}]
                    )
                    (said,) = c["evidence"]["licenses"]
                    self.assertEqual(
                        (said.get("license") or said).pop("acknowledgement"), "declared"
                    )
                    self.assertEqual(said, declared)
                self.assertEqual(
                    sorted(graph["pypi:helper"]), ["pypi:fastthing", "pypi:winonly", "python"]
                )
                # The .pyd is the package's, not Python's; its scripts are
                # in the package's own component, not one each. So are
                # setuptools' Windows programs.
                (speed,) = components["pypi:fastthing"]["components"]
                self.assertEqual(speed["name"], f"{SITE}/fastthing/_speed.cp311-win_amd64.pyd")
                self.assertEqual(speed["manufacturer"]["name"], "Fast Folk")
                self.assertEqual(speed["licenses"], components["pypi:fastthing"]["licenses"])
                setuptools = components["pypi:setuptools"]
                self.assertIn(
                    f"{SITE}/setuptools/cli-64.exe", [p["name"] for p in setuptools["components"]]
                )
                self.assertEqual(setuptools["manufacturer"]["name"], "Python Packaging Authority")
                self.assertFalse(any(r.startswith(f"file:{SITE}") for r in components))
                # What Debian's pip bundles, each on its own, inside pip's
                # wheel; none of their licences is told, so neither is the
                # wheel's as a whole (its own, MIT, is the declared one).
                pip = components["pypi:pip"]
                unknown = [{"license": {"name": "NOASSERTION", "acknowledgement": "concluded"}}]
                self.assertEqual(pip["licenses"], unknown)
                chardet = components_of(pip)["pypi:pip/pip/_vendor/chardet"]
                self.assertEqual(
                    (chardet["name"], chardet["version"], chardet["purl"], chardet["licenses"]),
                    ("chardet", "5.1.0", "pkg:pypi/chardet@5.1.0", unknown),
                )
                self.assertEqual(len(components_of(pip)), 23)
                self.assertEqual(distribution_sha512(chardet), distribution_sha512(pip))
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
        self.assertIn("py\\Lib\\site-packages\\setuptools-66.1.1.dist-info\\LICENSE", notices)
        self.assertIn(
            "It bundles, each under its own licence:\r\n\r\n"
            "CacheControl 0.12.11, in py\\Lib\\site-packages\\pip\\_vendor\r\n"
            "   Licence: unknown: the package carries no licence text or metadata of it\r\n",
            notices,
        )
        self.assertIn("\r\nchardet 5.1.0, in py\\Lib\\site-packages\\pip\\_vendor\r\n", notices)

    def test_a_private_index_a_pre_release_and_relative_paths(self):
        # The token reached the index (it refuses anyone without it), and
        # no file of the build, no package and no output holds it.
        facts = json.loads((self.private.parent / "packaging/python/python.json").read_text())
        self.assertEqual(
            sorted(d["name"] for d in facts["distributions"]), ["pip", "setuptools", "wheel"]
        )
        secrets = [TOKEN.encode(), base64.b64encode(f"__token__:{TOKEN}".encode())]
        build_files = [p for p in self.private.parent.rglob("*") if p.is_file()]
        build_files.append(pathlib.Path(f"{self.private.parent}.log"))
        self.assertGreater(len(build_files), 100)
        leaks = [str(p) for p in build_files for s in secrets if s in p.read_bytes()]
        self.assertEqual(leaks, [])
        # The pre-release is named in full; the relative key signed.
        bom = json.loads((self.private / f"{RELEASE}.zip.cdx.json").read_text())
        python = next(c for c in bom["components"] if c["bom-ref"] == "python")
        self.assertEqual(
            (python["version"], python["purl"], python["cpe"]),
            (
                "3.13.0rc2",
                "pkg:generic/python@3.13.0rc2",
                "cpe:2.3:a:python:python:3.13.0:rc2:*:*:*:*:*:*",
            ),
        )
        files = unpacked(self.private / f"{RELEASE}.zip", fresh_folder("unpacked"))
        notices = files["THIRD-PARTY-NOTICES.txt"].decode("utf-8")
        self.assertIn("Python 3.13.0rc2 (the folder py)", notices)
        # Without bytecode, as asked.
        self.assertEqual([p for p in files if "__pycache__" in p or p.endswith(".pyc")], [])
        self.assertGreater(len([p for p in files if p.endswith(".py")]), 500)
        self.assertEqual(verify(self.private / f"{RELEASE}-setup.exe", self.cert).returncode, 0)

    def test_the_signed_provenance_names_the_real_inputs_and_verifies(self):
        envelope = json.loads((self.private / "release/provenance.intoto.jsonl").read_text())
        statement = json.loads(base64.b64decode(envelope["payload"]))
        definition = statement["predicate"]["buildDefinition"]
        inputs = {d.get("name"): d for d in definition["resolvedDependencies"]}
        # Debian's wheels as the index served them, the zip and the lock.
        for wheel in self.debian:
            self.assertEqual(inputs[wheel.name]["digest"], {"sha256": sha256(wheel)}, wheel.name)
        embed = self.private_embed
        self.assertEqual(inputs[embed.name]["digest"], {"sha256": sha256(embed)})
        lock = embed.parent / "requirements.txt"
        self.assertEqual(
            inputs["QUILLMESH_PYTHON_REQUIREMENTS"]["digest"], {"sha256": sha256(lock)}
        )
        # The toolchain that made the bytes, by its Debian versions.
        nsis = subprocess.run(
            ["dpkg-query", "-W", "-f", "${Version}", "nsis"], capture_output=True, text=True
        ).stdout
        self.assertEqual(inputs["nsis"]["annotations"], {"version": nsis})
        # A private index is named by its site alone: its path may hold a
        # secret of its own.
        settings = definition["externalParameters"]["settings"]
        self.assertEqual(settings["QUILLMESH_PYTHON_INDEX_URL"], self.private_index.url)
        done = subprocess.run(
            [sys.executable, str(SOURCE / "tools/verify-release.py"), str(self.private / "release")]
            + ["--cert", str(self.cert)],
            capture_output=True,
            text=True,
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_inputs_whose_paths_string_substitution_would_garble(self):
        # Quotes and text beyond ASCII (a backslash, CMake takes for a folder
        # separator in any path): each setting reaches the assembly as
        # given, and the build takes the inputs from there.
        odd = fresh_folder("builds", 'odd "quoted" Ü')
        embed = pathlib.Path(shutil.copy(self.embed, odd))
        lock = pathlib.Path(shutil.copy(self.lock, odd))
        # (CMake's own compiler checks cannot run in such a build folder.)
        folder = fresh_folder("builds", "odd inputs")
        packages = build(folder, *self.options(self.wheels, embed=embed, lock=lock))
        settings = json.loads(
            (folder / "packaging/python/settings.json").read_text(encoding="utf-8")
        )
        self.assertEqual(
            (settings["embed"], settings["requirements"], settings["find_links"]),
            (str(embed), str(lock), str(self.wheels)),
        )
        self.assertEqual(
            (packages / f"{RELEASE}.zip").read_bytes(),
            (self.from_folder / f"{RELEASE}.zip").read_bytes(),
        )

    def test_settings_that_cannot_be_built_are_refused_when_configuring(self):
        folder = fresh_folder("builds", "refused")
        secret_index = f"https://builder:{TOKEN}@index.example/simple/"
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
                "an index URL with credentials in it",
                self.options(None, index=secret_index),
                "QUILLMESH_PYTHON_INDEX_URL (https://index.example/simple/) is given with "
                "credentials in it",
            ),
        ]
        # Every setting that takes a URL refuses one with credentials.
        for setting in (
            "QUILLMESH_PYTHON_FIND_LINKS",
            "QUILLMESH_RELEASE_URL",
            "QUILLMESH_HOMEPAGE",
            "QUILLMESH_SUPPORT_URL",
            "QUILLMESH_SBOM_CONTACT",
            "QUILLMESH_SIGN_TIMESTAMP_URL",
            "QUILLMESH_SOURCE_URL",
        ):
            cases.append(
                (
                    f"{setting} with credentials in it",
                    [
                        *self.options(self.wheels),
                        f"-D{setting}=https://builder:{TOKEN}@host.example/x/",
                    ],
                    f"{setting} (https://host.example/x/) is given with credentials in it"
                    if setting != "QUILLMESH_PYTHON_FIND_LINKS"
                    # A path setting: CMake has made the URL a path by then.
                    else "https:/host.example/x) is given with credentials in it",
                )
            )
        python312 = embeddable_zip(
            fresh_folder("3.12"), STANDIN_EXE, os.environ["MINGW_CC"], os.environ["WINDRES"]
        )
        other = [f"-DQUILLMESH_PYTHON_EMBED={python312}"]
        other += [f"-DQUILLMESH_PYTHON_EMBED_SHA256={sha256(python312)}"]
        cases += [
            (
                "a compiler of another version than the target's",
                [*self.options(self.wheels), *other, f"-DQUILLMESH_PYTHON_COMPILER={COMPILER}"],
                "whose bytecode (magic number 3495) is not that of the target, CPython 3.12 "
                "(magic number 3531)",
            ),
            (
                "no compiler of the target's version",
                [*self.options(self.wheels), *other, "-DQUILLMESH_PYTHON_COMPILER="],
                "The packages' bytecode needs a CPython 3.12 to compile it, and python3.12 on "
                "PATH is not there",
            ),
        ]
        for case, options, message in cases:
            with self.subTest(case):
                with self.assertRaises(AssertionError) as failed:
                    build(folder, *options, path=NO_PYTHON_312)
                said = " ".join(str(failed.exception).split())
                self.assertIn(message, said)
                self.assertNotIn(TOKEN, said)
                self.assertNotIn(TOKEN, said)
                self.assertNotIn(TOKEN, (folder / "CMakeCache.txt").read_text())


if __name__ == "__main__":
    unittest.main()
