"""The assembly of py\\ from pinned inputs, run as the build runs it, on
real inputs: Debian's own wheels in locks written as pip-compile and uv
write them, served from a folder or from an index on 127.0.0.1, beside
wheels made here for what the real ones do not show (a newer Python than
the build machine's, a pywin32-shaped .pth, RECORD rows that reach outside,
UNKNOWN metadata, no author at all). And each bad input: one message, a
non-zero status, no traceback and no py\\.

CTest passes PROJECT_SOURCE_DIR, STANDIN_EXE, MINGW_CC, WINDRES and
TEST_WORK_DIR."""

import csv
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import zipfile

from pinned_inputs import (
    lock_tools,
    COMPILER,
    SITE,
    PackageIndex,
    bytecode_problems,
    debian_wheels,
    make_wheel,
    pip_compile_lock,
    record_digest,
    sha256,
)

SOURCE = pathlib.Path(os.environ["PROJECT_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE / "tools"))
from fake_python import embeddable_zip  # noqa: E402
from real_python import pinned_file  # noqa: E402

# setuptools as the public index has it: it bundles projects with their own
# .dist-info, and (inside its bundled wheel) one named by a vendor list only.
BUNDLING_SETUPTOOLS = "e3982f444617239225d675215d51f6ba05f845d4eec313da4418fdbb56fb27e3"

ASSEMBLE = SOURCE / "packaging/python/assemble-python.py"
BYTECODE = SOURCE / "packaging/python/bytecode.py"
WORK = pathlib.Path(os.environ["TEST_WORK_DIR"])
PYWIN32_PTH = (
    b"# .pth file for the PyWin32 extensions\r\nwin32\r\nwin32\\lib\r\nPythonwin\r\n"
    b"# And some hackery to deal with environments where the post_install script\r\n"
    b"# isn't run.\r\nimport pywin32_bootstrap\r\n"
)


def fresh(*parts):
    folder = WORK.joinpath(*parts)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def zip_of(version):
    tools = (os.environ["STANDIN_EXE"], os.environ["MINGW_CC"], os.environ["WINDRES"])
    return embeddable_zip(fresh("zips", version), *tools, version=version)


def assemble(
    output,
    embed,
    lock="",
    index_url="",
    find_links="",
    sbom="",
    pin=None,
    env=None,
    compiler="",
    index_ca="",
    download_cache="",
):
    """Runs the assembly as the build does; returns (status, its output)."""
    output.mkdir(parents=True, exist_ok=True)
    settings = output / "settings.json"
    settings.write_text(
        json.dumps(
            {
                "embed": str(embed),
                "embed_sha256": pin or sha256(embed),
                "requirements": str(lock),
                "index_url": index_url,
                "index_ca": str(index_ca),
                "find_links": str(find_links),
                "download_cache": str(download_cache),
                "python_sbom": str(sbom),
                "compiler": compiler,
                "product": "Quillmesh Connector",
                "time": "315532800",
            }
        )
    )
    done = subprocess.run(
        ["/usr/bin/python3", str(ASSEMBLE), str(settings), str(output)],
        capture_output=True,
        text=True,
        env=dict(os.environ, **(env or {})),
        timeout=300,
    )
    return done.returncode, done.stdout + done.stderr


class Assembly(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        inputs = cls.inputs = fresh("inputs")
        cls.embed = zip_of("3.12.7")
        wheels = cls.wheels = inputs / "wheels"
        cls.debian = debian_wheels(wheels)
        # A file of the build machine that a wheel's RECORD names: the
        # build must never touch it.
        cls.canary = inputs / "build machine" / "direct_url.json"
        cls.canary.parent.mkdir()
        cls.canary.write_text("the build machine's own file")
        (inputs / "LICENSE").write_text("not the package's")
        cls.own = {
            "newpy": make_wheel(
                wheels,
                *("newpy", "2.0", "py3-none-any"),
                {"newpy/__init__.py": b""},
                "Requires-Python: >=3.12\nAuthor-email: New Py <new@py.example>\n"
                "Classifier: License :: OSI Approved :: Zope Public License\n",
            ),
            "pywin32": make_wheel(
                wheels,
                *("pywin32", "306", "cp312-cp312-win_amd64"),
                {
                    "pywin32.pth": PYWIN32_PTH,
                    "win32/win32api.pyd": b"MZ",
                    "win32/lib/pywin32_bootstrap.py": b"",
                    "Pythonwin/win32ui.pyd": b"MZ",
                    "pywin32_system32/pywintypes312.dll": b"MZ",
                    "pywin32-306.dist-info/LICENSE.txt": b"PSF",
                },
                "Author: Mark Hammond (et al)\nAuthor-email: mhammond@skippinet.com.au\n"
                "Home-page: https://github.com/mhammond/pywin32\nLicense: PSF\n",
            ),
            "zope.sample": make_wheel(
                wheels,
                *("zope.sample", "1.0", "py3-none-any"),
                {
                    "zope/sample/__init__.py": b"",
                    "zope/sample/license.py": b"",
                    "zope/sample/authors.py": b"",
                    "zope/sample/a,b.txt": b"a file whose name has a comma",
                    "zope.sample-1.0.dist-info/LICENSE.txt": b"MIT",
                },
                "License: UNKNOWN\nAuthor: UNKNOWN\nHome-page: UNKNOWN\n"
                "Project-URL: Funding, https://funding.example/\n"
                "Classifier: License :: OSI Approved :: MIT License\n"
                'Requires-Dist: noauthor; platform_release >= "10"\n'
                'Requires-Dist: linuxonly; platform_version < "6"\n',
                extra_rows=[
                    [str(cls.canary), "sha256=AAAA", "28"],
                    ["../../LICENSE", "sha256=AAAA", "17"],
                ],
            ),
            "noauthor": make_wheel(wheels, "noauthor", "1.0", "py3-none-any", {"noauthor.py": b""}),
        }
        # noauthor only on a second index, which the lock names too.
        cls.index = PackageIndex(
            inputs, [w for w in sorted(wheels.glob("*.whl")) if w != cls.own["noauthor"]]
        )
        extra = fresh("extra index", "wheels")
        shutil.copy(cls.own["noauthor"], extra)
        cls.extra_index = PackageIndex(extra.parent, [cls.own["noauthor"]])

    @classmethod
    def tearDownClass(cls):
        cls.index.close()
        cls.extra_index.close()

    def lock_of_everything(self, path, header=()):
        """A pip-compile lock of every wheel, with a comment that ends in a
        backslash right before one requirement and a marker on the target's
        Windows release on another."""
        own = self.own
        return pip_compile_lock(
            path,
            [(w, "") for w in self.debian]
            + [
                (own["newpy"], ' ; platform_release >= "10"'),
                (own["noauthor"], ""),
                (own["pywin32"], ' ; sys_platform == "win32"'),
            ],
            header=[*header, "# our tools live in C:\\tools\\", *pip_compile_lock_lines(own)],
            bom=True,
        )

    def test_a_pip_compile_lock_over_the_index_it_names_installs_every_package(self):
        lock = self.lock_of_everything(
            self.inputs / "requirements.txt",
            header=[
                f"--index-url {self.index.url}/simple/",
                f"--extra-index-url {self.extra_index.url}/simple/",
                "--trusted-host 127.0.0.1",
            ],
        )
        # The build machine's pip configuration, machine-wide (as in
        # /etc/xdg/pip) and named by PIP_CONFIG_FILE, forbids any index and
        # names another: neither may change what is built.
        config = self.inputs / "xdg/pip/pip.conf"
        config.parent.mkdir(parents=True)
        config.write_text("[global]\nno-index = true\nextra-index-url = http://127.0.0.1:9/\n")
        output = fresh("builds", "pip-compile")
        env = {"PIP_CONFIG_FILE": str(config), "XDG_CONFIG_DIRS": str(config.parents[1])}
        status, said = assemble(output, self.embed, lock, env=env)
        self.assertEqual(status, 0, said)
        site = output / SITE
        installed = sorted(p.name.split("-")[0] for p in site.glob("*.dist-info"))
        self.assertEqual(
            installed, ["newpy", "noauthor", "pip", "pywin32", "setuptools", "wheel", "zope.sample"]
        )
        self.assertEqual(self.canary.read_text(), "the build machine's own file")
        self.assertFalse((output / "py/Lib/LICENSE").exists())
        # Only what belongs in site-packages: no scripts, no direct_url.json,
        # a RECORD of exactly what was installed, and no bytecode.
        self.assertEqual([p.name for p in (output / "py").iterdir() if p.is_dir()], ["Lib"])
        self.assertEqual(list(site.rglob("direct_url.json")) + list(site.rglob("*.pyc")), [])
        for record in site.glob("*.dist-info/RECORD"):
            listed = {row[0] for row in csv.reader(record.read_text().splitlines())}
            owned = {
                p.relative_to(site).as_posix()
                for p in site.rglob("*")
                if p.is_file() and p.relative_to(site).parts[0] in top_folders(listed)
            }
            self.assertEqual(listed, owned, record)
        self.assertTrue((site / "zope/sample/a,b.txt").is_file())
        # pywin32's .pth paths join the search path; what it would import
        # at start-up, and setuptools' shim, are named.
        pth = (output / "py/python312._pth").read_text().splitlines()
        self.assertEqual(
            [line for line in pth if line and not line.startswith("#")],
            [
                "python312.zip",
                ".",
                "Lib\\site-packages",
                "Lib\\site-packages\\win32",
                "Lib\\site-packages\\win32\\lib",
                "Lib\\site-packages\\Pythonwin",
                "..",
            ],
        )
        said = " ".join(said.split())
        self.assertIn("pywin32: pywin32.pth runs 'import pywin32_bootstrap' at start-up", said)
        self.assertIn("setuptools: distutils-precedence.pth runs 'import os;", said)
        self.assertEqual(
            re.findall(r"(\S+) ships no licence file", said),
            ["newpy-2.0-py3-none-any.whl", "noauthor-1.0-py3-none-any.whl"],
        )

    def test_what_the_notices_and_sboms_read_is_what_the_metadata_says(self):
        lock = self.lock_of_everything(self.inputs / "facts.txt")
        output = fresh("builds", "facts")
        status, said = assemble(output, self.embed, lock, find_links=self.wheels)
        self.assertEqual(status, 0, said)
        facts = json.loads((output / "python.json").read_text())
        self.assertEqual(facts["version"], "3.12.7")
        found = {d["canonical_name"]: d for d in facts["distributions"]}
        pypi = "https://pypi.org/project/{}/"
        table = {
            # name: concluded, declared, maker, contact, purl, licence files
            "pip": (
                "NOASSERTION",  # what it bundles is told below
                {"expression": "MIT"},
                "The pip developers",
                "https://pip.pypa.io/",
                "pkg:pypi/pip@23.0.1",
                ["pip-23.0.1.dist-info/LICENSE.txt"],
            ),
            "zope-sample": (
                "MIT",
                {"expression": "MIT"},
                "zope.sample",
                pypi.format("zope-sample"),
                "pkg:pypi/zope.sample@1.0",
                ["zope.sample-1.0.dist-info/LICENSE.txt"],
            ),
            "newpy": (
                "LicenseRef-pypi-newpy",
                {"name": "Zope Public License"},
                "New Py",
                "new@py.example",
                "pkg:pypi/newpy@2.0",
                [],
            ),
            "pywin32": (
                "LicenseRef-pypi-pywin32",
                {"name": "PSF"},
                "Mark Hammond (et al)",
                "https://github.com/mhammond/pywin32",
                "pkg:pypi/pywin32@306",
                ["pywin32-306.dist-info/LICENSE.txt"],
            ),
            "noauthor": (
                "LicenseRef-pypi-noauthor",
                None,
                "noauthor",
                pypi.format("noauthor"),
                "pkg:pypi/noauthor@1.0",
                [],
            ),
        }
        for name, expected in table.items():
            d = found[name]
            with self.subTest(name):
                self.assertEqual(
                    (
                        d["license"]["concluded"],
                        d["license"]["declared"],
                        d["supplier"],
                        d["contact"],
                        d["purl"],
                        d["license_files"],
                    ),
                    expected,
                )
        # Markers on the Windows release and version, judged for Windows 10.
        self.assertEqual(found["zope-sample"]["requires"], ["noauthor"])
        self.assertEqual(found["setuptools"]["requires"], [])

    def test_what_a_wheel_bundles_is_named_each_under_its_own_licence(self):
        # Debian's pip names what it bundles in its vendor list alone, with
        # no licence of theirs; setuptools from the public index carries
        # their .dist-info, and a folder with a NOTICE of its own.
        wheels = fresh("inputs", "bundling")
        setuptools = pinned_file(WORK.parent / "public-index", "setuptools", BUNDLING_SETUPTOOLS)
        shutil.copy(setuptools, wheels)
        pip = pathlib.Path(shutil.copy(next(w for w in self.debian if "pip-" in w.name), wheels))
        lock = pip_compile_lock(wheels / "requirements.txt", [(pip, ""), (setuptools, "")])
        output = fresh("builds", "bundling")
        status, said = assemble(output, self.embed, lock, find_links=wheels)
        self.assertEqual(status, 0, said)
        facts = json.loads((output / "python.json").read_text())
        found = {d["name"]: d for d in facts["distributions"]}

        def bundled(name):
            return {
                (b["name"], b["version"], b["folder"]): (
                    b["license"]["concluded"],
                    b["license_files"],
                )
                for b in found[name]["bundled"]
            }

        # pip's declared MIT stays, as its own; the whole wheel is concluded
        # under none, since chardet (LGPL) and the rest are not told.
        self.assertEqual(
            found["pip"]["license"],
            {"declared": {"expression": "MIT"}, "concluded": "NOASSERTION", "own": "MIT"},
        )
        pip_bundles = bundled("pip")
        self.assertEqual(len(pip_bundles), 23)
        self.assertEqual(pip_bundles[("chardet", "5.1.0", "pip/_vendor")], ("NOASSERTION", []))
        self.assertIn("pip-23.0.1-py3-none-any.whl bundles CacheControl 0.12.11, colorama", said)
        vendor = "setuptools/_vendor"
        for key, expected in {
            ("wheel", "0.43.0", vendor): ("MIT", [f"{vendor}/wheel-0.43.0.dist-info/LICENSE.txt"]),
            ("autocommand", "2.2.2", vendor): (
                "LicenseRef-pypi-autocommand",  # "LGPLv3": which one, it does not say
                [f"{vendor}/autocommand-2.2.2.dist-info/LICENSE"],
            ),
            ("packaging", "24.2", vendor): (
                "LicenseRef-pypi-packaging",
                [
                    f"{vendor}/packaging-24.2.dist-info/{n}"
                    for n in ("LICENSE", "LICENSE.APACHE", "LICENSE.BSD")
                ],
            ),
            # The wheel's own vendor list, inside setuptools' bundled wheel.
            ("packaging", "24.0", f"{vendor}/wheel/vendored"): ("NOASSERTION", []),
        }.items():
            with self.subTest(key):
                self.assertEqual(bundled("setuptools")[key], expected)
        self.assertEqual(len(bundled("setuptools")), 17)
        self.assertEqual(found["setuptools"]["license"]["concluded"], "NOASSERTION")
        self.assertIn(
            {
                "folder": "setuptools/config",
                "license": {
                    "declared": None,
                    "concluded": "LicenseRef-pypi-setuptools-setuptools-config",
                },
                "license_files": ["setuptools/config/NOTICE"],
            },
            found["setuptools"]["parts"],
        )
        # Who made each bundled project: from its metadata, else its page.
        makers = {b["name"]: (b["supplier"], b["contact"]) for b in found["setuptools"]["bundled"]}
        self.assertEqual(makers["zipp"], ("Jason R. Coombs", "https://github.com/jaraco/zipp"))
        self.assertEqual(
            {b["name"]: b["contact"] for b in found["pip"]["bundled"]}["CacheControl"],
            "https://pypi.org/project/cachecontrol/",
        )

    def test_the_download_cache_gives_what_the_index_gave_and_is_checked(self):
        work = fresh("download cache")
        served = fresh("download cache index", "wheels")
        wheels = [pathlib.Path(shutil.copy(w, served)) for w in self.debian]
        index = PackageIndex(served.parent, wheels)
        try:
            lock = pip_compile_lock(
                work / "requirements.txt",
                [(w, "") for w in wheels],
                header=[f"--index-url {index.url}/simple/"],
            )
            cache = work / "cache"
            status, said = assemble(work / "first", self.embed, lock, download_cache=cache)
            self.assertEqual(status, 0, said)
            asked = len(index.authorizations)
            self.assertGreater(asked, 3)
            # The same pins and target again: nothing asked of the index, and
            # the same py\ (RECORD names the wheels' files, by their hashes).
            status, said = assemble(work / "again", self.embed, lock, download_cache=cache)
            self.assertEqual(status, 0, said)
            self.assertEqual(len(index.authorizations), asked)
            self.assertEqual(
                json.loads((work / "again/python.json").read_text()),
                json.loads((work / "first/python.json").read_text()),
            )
            # A kept wheel that was changed is refused, as a download is.
            (kept,) = cache.glob("*/setuptools-*.whl")
            kept.write_bytes(kept.read_bytes() + b"changed")
            status, said = assemble(work / "changed", self.embed, lock, download_cache=cache)
            self.assertNotEqual(status, 0)
            self.assertRegex(said, r"setuptools-66.1.1-py3-none-any.whl: SHA-256 \w+ is not among")
            self.assertFalse((work / "changed/py").exists())
        finally:
            index.close()

    def test_locks_as_uv_and_pip_compile_write_them(self):
        # The real tools, from the public index, locking Debian's wheels for
        # the target: each lock installs as it is.
        tools = lock_tools(WORK.parent / "lock-tools")
        work = fresh("locks")
        (work / "requirements.in").write_text("pip\nsetuptools\nwheel\n")
        links = ["--no-index", "--find-links", str(self.wheels)]
        for tool, command in (
            (
                "uv",
                [tools / "uv", "pip", "compile", "requirements.in", "--generate-hashes"]
                + ["--python-platform", "windows", "--python-version", "3.12", *links],
            ),
            (
                "pip-compile",
                [tools / "pip-compile", "--generate-hashes", "--allow-unsafe"]
                + ["--no-emit-find-links", "requirements.in", *links],
            ),
        ):
            with self.subTest(tool):
                lock = work / f"{tool}.txt"
                made = subprocess.run(
                    [*map(str, command), "-o", lock.name], cwd=work, capture_output=True, text=True
                )
                self.assertEqual(made.returncode, 0, made.stderr)
                output = fresh("builds", tool)
                status, said = assemble(output, self.embed, lock, find_links=self.wheels)
                self.assertEqual(status, 0, said)
                self.assertEqual(
                    len(list((output / SITE).glob("*.dist-info"))), 3, lock.read_text()
                )

    def test_a_pre_release_python_is_named_in_full(self):
        embed = zip_of("3.13.0rc2")
        wheel = make_wheel(
            fresh("rc wheels"),
            "newpy",
            "2.0",
            "py3-none-any",
            {"n.py": b""},
            "Requires-Python: >=3.13\n",
        )
        lock = pip_compile_lock(self.inputs / "rc.txt", [(wheel, "")])
        output = fresh("builds", "rc")
        status, said = assemble(output, embed, lock, find_links=wheel.parent)
        self.assertEqual(status, 0, said)
        self.assertEqual(json.loads((output / "python.json").read_text())["version"], "3.13.0rc2")

    def test_the_download_cache_follows_the_pin(self):
        # A new zip behind the same address, with its new pin, is fetched
        # anew: the cached one is not taken for it.
        output = fresh("builds", "cache")
        served = self.inputs / "python-3.12-embed-amd64.zip"
        for version in ("3.12.7", "3.12.8"):
            shutil.copyfile(zip_of(version), served)
            status, said = assemble(output, f"{self.index.url}/{served.name}", pin=sha256(served))
            self.assertEqual(status, 0, said)
            self.assertEqual(json.loads((output / "python.json").read_text())["version"], version)

    def test_every_module_ships_its_bytecode_as_python_writes_it(self):
        wheels = fresh("bytecode wheels")
        broken = make_wheel(
            wheels,
            *("examples", "1.0", "py3-none-any"),
            {"examples/__init__.py": b"", "examples/old.py": b'print "Python 2"\n'},
        )
        # A module whose name is a glob pattern, and a wheel that ships
        # bytecode of its own, which the build's compiler writes anew.
        odd = make_wheel(
            wheels,
            *("oddnames", "1.0", "py3-none-any"),
            {
                "oddnames/__init__.py": b"X = 1\n",
                "oddnames/[ab].py": b"Y = 2\n",
                "oddnames/__pycache__/__init__.cpython-311.pyc": b"bytecode of another build",
            },
        )
        lock = pip_compile_lock(
            self.inputs / "bytecode.txt",
            [(w, "") for w in [*debian_wheels(wheels), broken, odd]],
        )
        embed, sites = zip_of("3.11.9"), []
        for build in ("one", "two"):
            output = fresh("builds", "bytecode", build)
            status, said = assemble(output, embed, lock, find_links=wheels, compiler=COMPILER)
            self.assertEqual(status, 0, said)
            sites.append(output / SITE)
        self.assertIn("examples/old.py does not compile", " ".join(said.split()))
        site = sites[0]
        files = {
            f"{SITE}/{p.relative_to(site).as_posix()}": p.read_bytes()
            for p in site.rglob("*")
            if p.is_file()
        }
        self.assertGreater(len([p for p in files if p.endswith(".py")]), 500)
        self.assertEqual(bytecode_problems(files, skip={"old.py"}), [])
        # Every RECORD row matches its file, and every file is in a RECORD.
        recorded = set()
        for record in site.glob("*.dist-info/RECORD"):
            for path, digest, _ in csv.reader(record.read_text().splitlines()):
                recorded.add(path)
                if digest:
                    data = (site / path).read_bytes()
                    self.assertEqual(f"sha256={record_digest(data)}", digest, path)
        listed = {p.relative_to(site).as_posix() for p in site.rglob("*") if p.is_file()}
        self.assertEqual(listed - recorded, set())
        self.assertEqual(
            sorted(p for p in files if p.endswith(".pyc") and "/__pycache__/" not in p), []
        )
        for path, data in files.items():
            self.assertFalse(str(WORK).encode() in data, f"{path} names the build's folder")
        # Listed in the RECORD of the package whose source it is.
        record = (site / "pip-23.0.1.dist-info/RECORD").read_text()
        rows = {row[0]: row[1] for row in csv.reader(record.splitlines())}
        pyc = "pip/__pycache__/__init__.cpython-311.pyc"
        self.assertEqual(rows[pyc], "sha256=" + record_digest((site / pyc).read_bytes()))
        # The same inputs in another folder give the same bytes.
        for path, data in files.items():
            self.assertEqual(data, (sites[1] / path.removeprefix(SITE + "/")).read_bytes(), path)

    def test_the_compiler_must_be_a_python_of_the_targets_version(self):
        embed = zip_of("3.12.7")
        cases = [
            (
                "another version",
                COMPILER,
                {},
                "/usr/bin/python3.11 is CPython 3.11.",
                "whose bytecode (magic number 3495) is not that of the target, CPython 3.12 "
                "(magic number 3531)",
            ),
            (
                "none on PATH",
                "",
                {"PATH": "/usr/local/bin:/usr/bin:/bin"},
                "The packages' bytecode needs a CPython 3.12 to compile it, and python3.12 on "
                "PATH is not there:",
                "or name one with QUILLMESH_PYTHON_COMPILER; or set QUILLMESH_PYTHON_BYTECODE=OFF",
            ),
            (
                "one named that is not there",
                "/nowhere/python3.12",
                {},
                "and QUILLMESH_PYTHON_COMPILER (/nowhere/python3.12) is not there",
                "install CPython 3.12",
            ),
        ]
        for case, compiler, env, *messages in cases:
            with self.subTest(case):
                done = subprocess.run(
                    ["/usr/bin/python3", str(BYTECODE), "check", str(embed), sha256(embed)]
                    + [str(fresh("downloads")), compiler],
                    capture_output=True,
                    text=True,
                    env=dict(os.environ, **env),
                )
                self.assertNotEqual(done.returncode, 0)
                for message in messages:
                    self.assertIn(message, " ".join(done.stderr.split()))

    def test_each_bad_input_ends_with_one_message_and_no_py(self):
        locks, wrong = fresh("locks"), "0" * 64
        bad = fresh("bad wheels")
        lock = lambda name, *lines: write(locks / f"{name}.txt", *lines)
        own = self.own
        escape = make_wheel(bad, "escape", "1.0", "py3-none-any", {"../escape.py": b"x"})
        tampered = make_wheel(bad, "tampered", "1.0", "py3-none-any", {"tampered.py": b"x"})
        with zipfile.ZipFile(tampered) as archive:
            files = {n: archive.read(n) for n in archive.namelist()}
        with zipfile.ZipFile(tampered, "w") as archive:
            for name, content in files.items():
                archive.writestr(
                    name, b"changed after its RECORD" if name == "tampered.py" else content
                )
        badspec = make_wheel(
            bad, "badspec", "1.0", "py3-none-any", {}, "Requires-Dist: noauthor (>=1.0,,)\n"
        )
        badpython = make_wheel(
            bad, "badpython", "1.0", "py3-none-any", {}, "Requires-Python: >=3.x\n"
        )
        toonew = make_wheel(bad, "toonew", "1.0", "py3-none-any", {}, "Requires-Python: >=3.13\n")
        # What Windows cannot hold, in one wheel or across two.
        wheel = lambda name, files: make_wheel(bad, name, "1.0", "py3-none-any", files)
        case = wheel("casefold", {"casefold/Foo.py": b"", "casefold/foo.py": b""})
        upper, lower = wheel("upper", {"Shared.py": b""}), wheel("lower", {"shared.py": b""})
        named = {
            name: wheel(f"named{i}", {f"named{i}/{name}": b""})
            for i, name in enumerate(("aux.py", "con.txt", "a<b>.txt", "dot.", "space "))
        }
        a_file, a_folder = wheel("afile", {"clash": b"x"}), wheel("afolder", {"clash/m.py": b""})
        latin1 = wheel("latin1", {"latin1.pth": "# caf\xe9\n".encode("latin-1")})
        not_embeddable = fresh("not embeddable") / self.embed.name
        with zipfile.ZipFile(self.embed) as good, zipfile.ZipFile(not_embeddable, "w") as broken:
            for name in good.namelist():
                if not name.endswith("._pth"):
                    broken.writestr(name, good.read(name))
        spdx = locks / "python.spdx.json"
        spdx.write_text(
            json.dumps(
                {
                    "packages": [
                        {
                            "packageFileName": self.embed.name,
                            "checksums": [{"algorithm": "SHA256", "checksumValue": wrong}],
                        }
                    ]
                }
            )
        )
        folder = {"find_links": self.wheels}
        cases = [
            (
                "another zip than the pinned one",
                dict(folder, pin=wrong),
                f"its SHA-256 is {sha256(self.embed)}, QUILLMESH_PYTHON_EMBED_SHA256 is {wrong}",
            ),
            (
                "a zip that is no embeddable Python",
                dict(folder, embed=not_embeddable),
                "is not a Windows embeddable Python",
            ),
            (
                "the distributor's SBOM of another zip",
                dict(folder, sbom=spdx),
                f"records {self.embed.name} with SHA-256 {wrong}, not the pinned",
            ),
            (
                "an unpinned requirement, named by the file's own line",
                dict(
                    folder,
                    lock=lock(
                        "unpinned",
                        "noauthor==1.0 \\",
                        f"    --hash=sha256:{wrong}",
                        f"newpy>=2.0 --hash=sha256:{wrong}",
                    ),
                ),
                "unpinned.txt, line 3: newpy>=2.0 is not pinned",
            ),
            (
                "a requirement without a hash",
                dict(folder, lock=lock("unhashed", "noauthor==1.0")),
                "line 1: noauthor==1.0 has no --hash=sha256:",
            ),
            (
                "an invalid requirement",
                dict(
                    folder,
                    lock=lock("invalid", f"noauthor==1.0 ; os_name == --hash=sha256:{wrong}"),
                ),
                "line 1: not a requirement: noauthor==1.0 ; os_name ==",
            ),
            (
                "a === pin of no standard version",
                dict(
                    folder,
                    lock=lock("legacy", f"noauthor===1.0-legacy-build --hash=sha256:{wrong}"),
                ),
                "pins '1.0-legacy-build', which is not a version number by PEP 440",
            ),
            (
                "a folder of wheels named in the lock",
                dict(folder, lock=lock("links", "--find-links ./wheels", pinned(own["noauthor"]))),
                "line 1: the option --find-links is not taken from the requirements",
            ),
            (
                "an index with a password in the lock",
                dict(
                    folder,
                    lock=lock("secret", "--index-url https://me:s3cret@index.example/simple/"),
                ),
                "https://index.example/simple/ is given with credentials in it",
            ),
            (
                "a wheel whose hash is not the lock's",
                dict(folder, lock=lock("hash", f"noauthor==1.0 --hash=sha256:{wrong}")),
                "does not match the hashes",
            ),
            (
                "a dependency that nothing pins",
                dict(folder, lock=lock("missing", pinned(own["zope.sample"]))),
                'zope.sample 1.0 requires noauthor; platform_release >= "10" on the target',
            ),
            (
                "no wheel for the target",
                dict(folder, lock=lock("linux", pinned(own["pywin32"]).replace("306", "305", 1))),
                "No wheel of pywin32==305 for CPython 3.12.7 on 64-bit Windows",
            ),
            (
                "a package for a newer Python",
                dict(find_links=bad, lock=lock("python", pinned(toonew))),
                "toonew 1.0 requires Python >=3.13, not the target's 3.12.7",
            ),
            (
                "an invalid Requires-Python",
                dict(find_links=bad, lock=lock("badpython", pinned(badpython))),
                "badpython 1.0 has an invalid Requires-Python: >=3.x",
            ),
            (
                "an invalid Requires-Dist",
                dict(find_links=bad, lock=lock("badspec", pinned(badspec))),
                "badspec 1.0 has an invalid Requires-Dist: noauthor (>=1.0,,)",
            ),
            (
                "a wheel with a file outside its folder",
                dict(find_links=bad, lock=lock("escape", pinned(escape))),
                "escape-1.0-py3-none-any.whl holds a path outside its folder: ../escape.py",
            ),
            (
                "a wheel whose file is not its RECORD's",
                dict(find_links=bad, lock=lock("tampered", pinned(tampered))),
                "tampered-1.0-py3-none-any.whl: tampered.py does not match its RECORD",
            ),
            (
                "two files that differ only in case",
                dict(find_links=bad, lock=lock("casefold", pinned(case))),
                "py\\Lib\\site-packages\\casefold\\Foo.py and "
                "py\\Lib\\site-packages\\casefold\\foo.py differ only in case",
            ),
            (
                "two files of two wheels that differ only in case",
                dict(find_links=bad, lock=lock("twocase", pinned(upper), pinned(lower))),
                "py\\Lib\\site-packages\\Shared.py and py\\Lib\\site-packages\\shared.py "
                "differ only in case",
            ),
            *(
                (
                    f"a file named {name!r}",
                    dict(find_links=bad, lock=lock(f"named{i}", pinned(w))),
                    f"py\\Lib\\site-packages\\named{i}\\{name} {why}",
                )
                for i, ((name, w), why) in enumerate(
                    zip(
                        named.items(),
                        (
                            "is a device name on Windows",
                            "is a device name on Windows",
                            "holds a character that Windows allows in no name",
                            "ends with a dot or a space",
                            "ends with a dot or a space",
                        ),
                    )
                )
            ),
            (
                "a file of one wheel where another has a folder",
                dict(find_links=bad, lock=lock("clash", pinned(a_file), pinned(a_folder))),
                "afolder-1.0-py3-none-any.whl could not be installed",
            ),
            (
                "a .pth file that is not UTF-8",
                dict(find_links=bad, lock=lock("latin1", pinned(latin1))),
                "latin1: latin1.pth is not UTF-8",
            ),
            (
                "an index that wants credentials, without them",
                dict(lock=lock("private", pinned(own["noauthor"])), index_url=self.private_index()),
                "refused access (HTTP 401)",
            ),
        ]
        output = WORK / "builds" / "failing"
        for case, options, message in cases:
            with self.subTest(case):
                # What an earlier good run left: CMake would ship it if it
                # outlived a failure.
                shutil.rmtree(output, ignore_errors=True)
                (output / "py" / "Lib").mkdir(parents=True)
                (output / "py" / "python.exe").write_bytes(b"MZ an earlier run's")
                (output / "python.json").write_text('{"version": "3.12.7"}')
                options = {"embed": self.embed, **options}
                status, said = assemble(output, options.pop("embed"), **options)
                self.assertNotEqual(status, 0, said)
                self.assertIn(" ".join(message.split()), " ".join(said.split()))
                self.assertNotIn("Traceback", said)
                self.assertNotIn("s3cret", said)
                self.assertEqual(said.count("Could not assemble py"), 1, said)
                self.assertFalse((output / "py").exists() or (output / "python.json").exists())
                # Nothing written outside the folder being assembled.
                self.assertEqual(list(WORK.glob("builds/**/escape.py")), [])

    def test_the_token_goes_to_its_own_index_alone(self):
        # A lock with a public index first and a private one beside it
        # (another host name for this machine), as publishers write them.
        wheel = self.own["noauthor"]

        def index(name, credentials=None):
            folder = fresh(name, "wheels")
            shutil.copy(wheel, folder)
            served = PackageIndex(folder.parent, [wheel], credentials=credentials)
            self.addCleanup(served.close)
            return served

        public = index("public index")
        private = index("private index", "__token__:t0ken").url.replace("127.0.0.1", "localhost")
        token = {"QUILLMESH_PYTHON_INDEX_TOKEN": "t0ken"}
        output = WORK / "builds" / "token"

        def lock(main):
            return write(
                fresh("token lock") / "requirements.txt",
                f"--index-url {main}/simple/",
                f"--extra-index-url {private}/simple/",
                pinned(wheel),
            )

        status, said = assemble(
            output,
            self.embed,
            lock=lock(public.url),
            env={**token, "QUILLMESH_PYTHON_INDEX_HOST": "localhost"},
        )
        self.assertEqual(status, 0, said)
        self.assertTrue(public.authorizations, "the public index was not asked")
        self.assertEqual(set(public.authorizations), {None})
        # Not named, where the main index is the public one; named wrongly.
        for env, message in (
            ({}, "the main index is the public one: name the host the token is for in QUILLMESH_PYTHON_INDEX_HOST"),
            ({"QUILLMESH_PYTHON_INDEX_HOST": "index.example"}, "QUILLMESH_PYTHON_INDEX_HOST is index.example, the host of no index of this build"),
        ):  # fmt: skip
            with self.subTest(env=env):
                status, said = assemble(
                    output, self.embed, lock=lock("https://pypi.org"), env={**token, **env}
                )
                self.assertNotEqual(status, 0, said)
                self.assertIn(message, " ".join(said.split()))
                self.assertNotIn("t0ken", said)

    def test_a_path_too_long_for_the_default_folders_is_named_with_its_length(self):
        deep = make_wheel(
            fresh("deep wheels"), "deep", "1.0", "py3-none-any", {f"deep/{'d' * 200}/m.py": b""}
        )
        status, said = assemble(
            WORK / "builds" / "deep",
            self.embed,
            lock=write(fresh("deep lock") / "requirements.txt", pinned(deep)),
            find_links=deep.parent,
        )
        self.assertEqual(status, 0, said)
        path = f"py\\Lib\\site-packages\\deep\\{'d' * 200}\\m.py"
        folder = "C:\\Users\\uuuuuuuuuuuuuuuuuuuu\\AppData\\Local\\Programs\\Quillmesh Connector"
        self.assertIn(
            f"Warning: {path} is {len(folder) + 1 + len(path)} characters long in {folder}",
            " ".join(said.split()),
        )

    def test_an_index_behind_a_ca_of_its_own_with_the_ca_named(self):
        # A CA of the test's own, as a network that inspects TLS has, and an
        # index on 127.0.0.1 with a certificate from it.
        work = fresh("tls")
        ca, ca_key = work / "ca.pem", work / "ca-key.pem"
        cert, key = work / "index.pem", work / "index-key.pem"
        openssl = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
        openssl(
            *["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj"],
            *["/CN=Quillmesh Test Inspecting CA", "-keyout", str(ca_key), "-out", str(ca)],
        )
        openssl(
            *["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1"],
            *["-keyout", str(key), "-out", str(work / "index.csr")],
        )
        (work / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
        openssl(
            *["x509", "-req", "-in", str(work / "index.csr"), "-CA", str(ca), "-CAkey"],
            *[str(ca_key), "-set_serial", "7", "-days", "2", "-extfile", str(work / "san.ext")],
            *["-out", str(cert)],
        )
        folder = fresh("tls index", "wheels")
        shutil.copy(self.own["noauthor"], folder)
        index = PackageIndex(folder.parent, [self.own["noauthor"]], tls=(cert, key))
        self.addCleanup(index.close)
        lock = write(work / "requirements.txt", pinned(self.own["noauthor"]))
        output = WORK / "builds" / "tls"
        for index_ca, message in (
            ("", "An index's TLS certificate is not trusted by this machine's CA certificates"),
            (ca, None),
        ):
            with self.subTest(index_ca=str(index_ca)):
                status, said = assemble(
                    output,
                    self.embed,
                    lock=lock,
                    index_url=f"{index.url}/simple/",
                    index_ca=index_ca,
                )
                if message:
                    self.assertNotEqual(status, 0, said)
                    self.assertIn(message, " ".join(said.split()))
                    self.assertIn("QUILLMESH_PYTHON_INDEX_CA", said)
                else:
                    self.assertEqual(status, 0, said)

    def served(self, name, credentials=None, delay=0):
        """An index of its own on 127.0.0.1 with the noauthor wheel."""
        folder = fresh(name, "wheels")
        shutil.copy(self.own["noauthor"], folder)
        index = PackageIndex(folder.parent, [self.own["noauthor"]], credentials, delay)
        self.addCleanup(index.close)
        return index

    def test_any_user_and_token_reach_their_index_and_no_other_program(self):
        user, token = "us er\t#x", '"to\\ken #y'
        index = self.served("odd credentials", f"{user}:{token}")
        # A compiler that notes the environment it was given.
        seen = fresh("compiler") / "environment"
        compiler = seen.with_name("python3.11")
        compiler.write_text(f'#!/bin/sh\nenv >>"{seen}"\nexec {COMPILER} "$@"\n')
        compiler.chmod(0o755)
        env = {"QUILLMESH_PYTHON_INDEX_USER": user, "QUILLMESH_PYTHON_INDEX_TOKEN": token}
        status, said = assemble(
            WORK / "builds" / "odd credentials",
            zip_of("3.11.9"),
            lock=write(fresh("odd lock") / "requirements.txt", pinned(self.own["noauthor"])),
            index_url=f"{index.url}/simple/",
            env=env,
            compiler=str(compiler),
        )
        self.assertEqual(status, 0, said)
        self.assertEqual(index.refused, 0)
        self.assertNotIn("ken #y", said)
        environments = seen.read_text()
        self.assertIn("PATH=", environments)
        for secret in (token, user, "QUILLMESH_PYTHON_INDEX"):
            self.assertNotIn(secret, environments)

    def test_a_control_character_in_a_token_is_refused_with_the_reason(self):
        status, said = assemble(
            WORK / "builds" / "line break",
            self.embed,
            lock=write(fresh("break lock") / "requirements.txt", pinned(self.own["noauthor"])),
            index_url="https://index.example/simple/",
            env={"QUILLMESH_PYTHON_INDEX_TOKEN": "t0k\nen"},
        )
        self.assertNotEqual(status, 0, said)
        self.assertIn("QUILLMESH_PYTHON_INDEX_TOKEN holds a line break", said)
        self.assertNotIn("t0k", said)

    def test_a_signal_ends_pip_and_leaves_no_token_on_disk(self):
        index = self.served("slow index", "__token__:t0ken", delay=60)
        temporary = fresh("signal temp")
        lock = write(fresh("signal lock") / "requirements.txt", pinned(self.own["noauthor"]))
        output = fresh("builds", "signal")
        settings = output / "settings.json"
        settings.write_text(
            json.dumps(
                {
                    "embed": str(self.embed),
                    "embed_sha256": sha256(self.embed),
                    "requirements": str(lock),
                    "index_url": f"{index.url}/simple/",
                    "index_ca": "",
                    "find_links": "",
                    "download_cache": "",
                    "python_sbom": "",
                    "compiler": "",
                    "product": "Quillmesh Connector",
                    "time": "315532800",
                }
            )
        )
        env = dict(os.environ, TMPDIR=str(temporary), QUILLMESH_PYTHON_INDEX_TOKEN="t0ken")
        assembly = subprocess.Popen(
            ["/usr/bin/python3", str(ASSEMBLE), str(settings), str(output)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        self.addCleanup(assembly.kill)
        deadline = time.monotonic() + 60
        while not (index.authorizations and list(temporary.glob("quillmesh-pip-*/netrc"))):
            self.assertLess(time.monotonic(), deadline, "pip never asked the index")
            time.sleep(0.1)
        pips = [
            p
            for p in pathlib.Path("/proc").glob("[0-9]*/cmdline")
            if b"\0download\0" in p.read_bytes() and str(output).encode() in p.read_bytes()
        ]
        self.assertEqual(len(pips), 1)
        assembly.send_signal(signal.SIGTERM)
        said, _ = assembly.communicate(timeout=30)
        self.assertNotEqual(assembly.returncode, 0)
        self.assertIn("stopped by SIGTERM", said)
        self.assertEqual(list(temporary.iterdir()), [])
        self.assertFalse(pips[0].exists(), "pip is still running")

    def test_a_refusal_is_told_from_a_missing_wheel_with_the_token_given(self):
        self.private_index()
        missing = "noauthor==9.9 --hash=sha256:" + "0" * 64
        lock = write(fresh("refusal lock") / "requirements.txt", missing)
        output = WORK / "builds" / "refusal"
        for token, message in (
            ("t0ken", "No wheel of noauthor==9.9"),
            ("wrong", "refused access (HTTP 401) with the user and token given"),
        ):
            with self.subTest(token=token):
                env = {"QUILLMESH_PYTHON_INDEX_TOKEN": token}
                status, said = assemble(
                    output, self.embed, lock=lock, index_url=f"{self.private.url}/simple/", env=env
                )
                self.assertNotEqual(status, 0, said)
                self.assertIn(message, " ".join(said.split()))
                self.assertNotIn(token if token != "t0ken" else "s3cret", said)

    def private_index(self):
        if not hasattr(self, "private"):
            type(self).private = PackageIndex(
                fresh("private"), [self.own["noauthor"]], credentials="__token__:t0ken"
            )
            self.addClassCleanup(self.private.close)
        return f"{self.private.url}/simple/"


def pinned(wheel):
    name, version = wheel.name.split("-")[:2]
    return f"{name}=={version} --hash=sha256:{sha256(wheel)}"


def pip_compile_lock_lines(own):
    """zope.sample, right after the comment that ends in a backslash: pip
    ends a continuation at a comment, so it must not be swallowed."""
    return [f"{pinned(own['zope.sample'])}", "    # via -r requirements.in"]


def top_folders(paths):
    return {p.split("/")[0] for p in paths}


def write(path, *lines):
    path.write_text("".join(line + "\n" for line in lines))
    return path


if __name__ == "__main__":
    unittest.main()
