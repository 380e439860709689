"""The updater's own job (Quillmesh Update.exe with no command) under Wine:
an install of the signed 1.0.0 that the setup program made updates itself
to 1.1.0 from a repository published with the release key on a token; the
admin's policy; and every refusal on the way, with nothing run.

The refusals use a 1.0.0 install of the setup program's kind, unpacked from
the signed zip and registered as the setup program registers it, and
repositories that python-tuf writes, each with a 1.1.0 that TUF accepts but
forged in one way. The builds (tests/wine/builds.py) are signed by one
throwaway certificate: the 1.0.0 updater's own, and the 1.1.0 installer's."""

import base64
import hashlib
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "wine"))
import builds  # noqa: E402
import installers  # noqa: E402
import wine_run  # noqa: E402
from file_formats import entries, shortcut_target_folder_and_icon  # noqa: E402
from product import LAUNCHER_NAME  # noqa: E402
from signing import certificate, signing_env  # noqa: E402
from wine_run import windows_path  # noqa: E402

import client  # noqa: E402
from client import reg  # noqa: E402
from repository import Repository, Server, in_days  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "packaging/release"))
from release_folder import PAYLOAD_TYPE, pae  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]
TOOL = SOURCE / "tools/update-repository.py"
UPDATER = "Quillmesh Update.exe"
POLICY_KEY = r"SOFTWARE\Policies\Quillmesh\Connector"
MSI_KEY = r"HKLM\Software\Quillmesh\Quillmesh Connector"
# The updater's record of how the install stands, under HKCU or HKLM.
STATUS_KEY = r"Software\Quillmesh\Quillmesh Connector\UpdateStatus"
STEM = "Quillmesh-Connector-{}-win64-demo"
OLD, NEW = builds.SIGNED / "release", builds.NEXT / "release"
# The statuses, as the deploying guide gives them.
UP_TO_DATE, UPDATED, AVAILABLE, WAITING, OFF, UNREACHABLE, UNVERIFIED = 0, 2, 3, 4, 5, 6, 7


def setup_of(release):
    return next(release.glob("*-setup.exe"))


def set_policy(hive, name, value):
    kind = "REG_DWORD" if isinstance(value, int) else "REG_SZ"
    reg("add", f"{hive}\\{POLICY_KEY}", "/v", name, "/t", kind, "/d", str(value), "/f")


def data_folder():
    return (
        wine_run.wine.user_folder(wine_run.PREFIX) / "AppData/Local/Quillmesh/Quillmesh Connector"
    )


def clean_prefix():
    """No install, no policy and nothing the updater kept."""
    installers.clean_slate()
    for key in (f"HKLM\\{POLICY_KEY}", f"HKCU\\{POLICY_KEY}", MSI_KEY, f"HKCU\\{STATUS_KEY}"):
        wine_run.run("reg", ("delete", key, "/f"))
    shutil.rmtree(data_folder(), ignore_errors=True)


def run_updater(folder, env=None):
    """The job of the updater in the install `folder`."""
    return client.run(env=env, timeout=300, updater=folder / UPDATER)


def display_version():
    (entry,) = entries().values()
    return entry["DisplayVersion"]


def update_tasks():
    """The updater's scheduled tasks, as Wine's Task Scheduler keeps them."""
    tasks = wine_run.PREFIX / "drive_c/windows/system32/tasks"
    return sorted(tasks.glob("Quillmesh Connector update S-1-*"))


def target_requests(server):
    return [r for r in server.requests if r.startswith("/targets/")]


def register_as_msi_install(folder):
    """`folder` registered as the MSI registers its install for all users
    (and no longer as the setup program's)."""
    wine_run.run("reg", ("delete", installers.ENTRY_KEY, "/f"))
    reg("add", MSI_KEY, "/v", "InstallDir", "/t", "REG_SZ", "/d", windows_path(folder), "/f")


class SetupProgramInstall(unittest.TestCase):
    """The whole channel: publish 1.0.0 and 1.1.0 with the token (the targets
    key rotated onto it from the file key that the builds' repository began
    with), install 1.0.0 with its setup program, and let its updater work."""

    @classmethod
    def setUpClass(cls):
        import test_token_signing as token

        cls.work = wine_run.fresh_folder("update-job", "publisher")
        repository, keys = cls.work / "repository", cls.work / "update keys"
        shutil.copytree(builds.UPDATE_REPOSITORY, repository)
        shutil.copytree(builds.BUILDS / "update keys", keys)
        shutil.copytree(builds.BUILDS / "root keys", cls.work / "root keys")
        _, chain = token.make_token_and_chain(cls.work)
        token_env = signing_env(cls.work / "token.env", chain, token.URI, module=token.MODULE)
        environment = dict(os.environ, QUILLMESH_SIGN_PIN=token.PIN)
        for args in (
            ["rotate", "targets", "--keys", keys, "--root-keys", cls.work / "root keys"]
            + ["--cert", builds.CERT],
            [
                "add-release",
                OLD,
                "--keys",
                keys,
                "--cert",
                builds.CERT,
                "--tsa-ca",
                builds.TSA_CERT,
            ],
            ["add-release", NEW, "--keys", keys, "--cert", builds.CERT],
        ):
            done = subprocess.run(
                [sys.executable, str(TOOL), str(repository), *map(str, args)]
                + ["--signing-env", str(token_env)],
                capture_output=True,
                text=True,
                env=environment,
                timeout=600,
            )
            assert done.returncode == 0, done.stdout + done.stderr
        cls.server = Server(repository)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        clean_prefix()
        self.addCleanup(clean_prefix)

    def test_an_install_updates_itself_then_is_up_to_date(self):
        installed = installers.install(setup_of(OLD))
        self.assertEqual(installed.status, 0, installed.stdout + installed.stderr)
        folder = installers.DEFAULT_FOLDER()
        shortcut = installers.SHORTCUT().with_name("Quillmesh Connector - Check for updates.lnk")
        on_c = "C:\\" + str(folder.relative_to(wine_run.PREFIX / "drive_c")).replace("/", "\\")
        self.assertEqual(shortcut_target_folder_and_icon(shortcut)[0], f"{on_c}\\{UPDATER}")
        self.assertIn("--wait".encode("utf-16-le"), shortcut.read_bytes())
        # The user's task, by name (Wine keeps no trigger or command of it).
        (task,) = update_tasks()
        self.assertIn("<ExecutionTimeLimit>PT1H</ExecutionTimeLimit>", task.read_text("utf-8-sig"))
        self.assertIsNone(installers.setup_says())
        # The repository by policy: the install trusts its first root, and
        # follows the rotation of the targets key onto the token.
        set_policy("HKCU", "UpdateURL", f"{self.server.url}/metadata")

        result = run_updater(folder)
        self.assertEqual(result.status, UPDATED, result.stdout + result.stderr)
        self.assertIn("Updated from 1.0.0 to 1.1.0", result.stdout)
        self.assertEqual(display_version(), builds.NEXT_VERSION)
        launched = wine_run.run(folder / LAUNCHER_NAME, cwd=wine_run.fresh_folder("elsewhere"))
        self.assertEqual(launched.status, 0, launched.stderr)
        self.assertIn(b"1.1.0", (folder / UPDATER).read_bytes().replace(b"\0", b""))
        log = (data_folder() / "update.log").read_text()
        for step in ("Found version 1.1.0", "Authenticode:", "Provenance:", "Updated from"):
            self.assertIn(step, log)

        # Again: up to date, and nothing downloaded.
        self.server.requests.clear()
        again = run_updater(folder)
        self.assertEqual(again.status, UP_TO_DATE, again.stdout + again.stderr)
        self.assertIn("Up to date: 1.1.0 is the newest version", again.stdout)
        self.assertEqual(target_requests(self.server), [])
        # The update succeeded: the previous updater, which the setup
        # program kept aside while it ran, is gone; the record says so.
        self.assertFalse((folder / "~setup-kept").exists())
        self.assertEqual(update_status()["Status"], UP_TO_DATE)
        self.assertEqual(update_status()["InstalledVersion"], "1.1.0")

        # The uninstall takes the shortcut and what the updater kept.
        self.assertEqual(installers.uninstall(folder).status, 0)
        self.assertFalse(shortcut.exists())
        self.assertEqual(update_tasks(), [])
        self.assertFalse((data_folder() / "update").exists())


class OneZeroInstall(unittest.TestCase):
    """A 1.0.0 install of the setup program's kind, and a repository of its
    own for each test (no tests of its own)."""

    @classmethod
    def setUpClass(cls):
        cls.work = wine_run.fresh_folder("update-job", cls.__name__.lower())
        cls.envelope = (NEW / "provenance.intoto.jsonl").read_bytes()

    def setUp(self):
        clean_prefix()
        self.addCleanup(clean_prefix)
        self.folder = wine_run.fresh_folder("update-job", "install", self._testMethodName)
        with zipfile.ZipFile(next(builds.SIGNED.glob("*.zip"))) as archive:
            archive.extractall(self.folder)
        self.folder = self.folder / "Quillmesh Connector"
        # As the setup program registers an install.
        for name, value in (
            ("DisplayName", "Quillmesh Connector"),
            ("InstallLocation", windows_path(self.folder)),
            ("DisplayVersion", "1.0.0"),
        ):
            reg("add", installers.ENTRY_KEY, "/v", name, "/t", "REG_SZ", "/d", value, "/f")
        self.repo = Repository(self.work / "repositories" / self._testMethodName)
        shutil.copyfile(self.repo.folder / "metadata/1.root.json", self.folder / "update-root.json")
        self.server = Server(self.repo.folder)
        self.addCleanup(self.server.close)
        set_policy("HKCU", "UpdateURL", f"{self.server.url}/metadata")

    def offer(self, version="1.1.0", setup=None, provenance=None, kind="setup", released=0):
        """A release in the repository: the 1.1.0 setup program and its
        provenance unless others are given, as the publishing tool lists
        them, published `released` days from now."""
        stem = STEM.format(version)
        setup = setup if setup is not None else setup_of(NEW).read_bytes()
        ending = ".msi" if kind == "msi" else "-setup.exe"
        files = {
            f"{stem}{ending}": (setup, kind),
            "provenance.intoto.jsonl": (provenance or self.envelope, "provenance"),
        }
        for name, (data, what) in files.items():
            target = self.repo.add_target(f"{stem}/{name}", data)
            target.unrecognized_fields["custom"] = {
                "version": version,
                "kind": what,
                "released": in_days(released).strftime("%Y-%m-%dT%H:%M:%SZ"),
            }
        self.repo.publish()

    def assert_nothing_ran(self, result, status, *said):
        self.assertEqual(result.status, status, result.stdout + result.stderr)
        for words in said:
            self.assertIn(words, result.stdout + result.stderr)
        self.assertEqual(display_version(), "1.0.0")
        self.assertFalse((self.folder / installers.UNINSTALLER).exists())


class Refusals(OneZeroInstall):
    """A 1.0.0 install that its updater must keep at 1.0.0 whatever a
    repository offers it, unless everything holds."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other_cert, cls.other_key = certificate(
            cls.work, "Other", "extendedKeyUsage=codeSigning"
        )
        cls.other_env = signing_env(cls.work / "other.env", cls.other_cert, cls.other_key)

    # -- the admin's policy ----------------------------------------------

    def test_the_policy_decides_whether_and_what(self):
        self.offer()
        for case, policy, status, said in (
            ("off for the computer", [("HKLM", "UpdateMode", 0)], OFF, "off by policy (HKLM"),
            (
                "on for the user, off for the computer",
                [("HKCU", "UpdateMode", 2), ("HKLM", "UpdateMode", 0)],
                OFF,
                "off by policy (HKLM",
            ),
            ("notify only", [("HKCU", "UpdateMode", 1)], AVAILABLE, "available: 1.0.0 to 1.1.0"),
            ("a pin to 1.0.", [("HKLM", "TargetVersionPrefix", "1.0.")], UP_TO_DATE, "pin 1.0."),
            ("deferred by days", [("HKLM", "UpdateDeferDays", 3)], WAITING, "waits until"),
        ):
            with self.subTest(case):
                for key in (f"HKLM\\{POLICY_KEY}", f"HKCU\\{POLICY_KEY}"):
                    wine_run.run("reg", ("delete", key, "/f"))
                set_policy("HKCU", "UpdateURL", f"{self.server.url}/metadata")
                for hive, name, value in policy:
                    set_policy(hive, name, value)
                self.server.requests.clear()
                result = run_updater(self.folder)
                self.assert_nothing_ran(result, status, said)
                self.assertEqual(target_requests(self.server), [])
                if status == OFF:
                    self.assertEqual(self.server.requests, [])

    def test_an_msi_install_is_off_unless_a_policy_turns_it_on(self):
        self.offer()
        register_as_msi_install(self.folder)
        result = run_updater(self.folder)
        self.assertEqual(result.status, OFF, result.stdout + result.stderr)
        self.assertIn("installed by the MSI", result.stdout)
        self.assertEqual(self.server.requests, [])

    def test_while_the_connector_runs_the_update_waits_for_the_next_check(self):
        self.offer()
        with wine_run.RunningConnector(self.folder):
            result = run_updater(self.folder)
            self.assert_nothing_ran(result, WAITING, "waits for the next check")
        # The next check installs it, from the download it kept.
        self.server.requests.clear()
        result = run_updater(self.folder)
        self.assertEqual(result.status, UPDATED, result.stdout + result.stderr)
        self.assertEqual(display_version(), builds.NEXT_VERSION)
        self.assertEqual(target_requests(self.server), [])

    def test_the_log_stays_bounded(self):
        data_folder().mkdir(parents=True, exist_ok=True)
        log = data_folder() / "update.log"
        log.write_bytes(b"an old line\r\n" * 90_000)  # past 1 MiB
        set_policy("HKLM", "UpdateMode", 0)
        for _ in range(2):
            self.assertEqual(run_updater(self.folder).status, OFF)
        self.assertEqual(log.with_name("update.log.1").read_bytes()[:11], b"an old line")
        lines = log.read_text().splitlines()
        self.assertEqual(len(lines), 8, lines)  # a run: its start, two policy values, its end
        self.assertRegex(
            lines[-1],
            r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[\d+\] Updates are off by policy .* \(status 5\)$",
        )

    # -- what TUF refuses or finds nothing in ------------------------------

    def test_no_newer_release_is_up_to_date_and_downloads_nothing(self):
        # The installed version again, an older one, and the newer one as
        # another kind of package.
        self.offer("1.0.0", setup_of(OLD).read_bytes())
        self.offer("0.9.0", setup_of(OLD).read_bytes())
        self.offer("1.1.0", kind="msi")
        # Versions that are not digits and dots, or a part too long to be a
        # number, are no version at all: never taken for a newer one.
        for version in ("1.1.0rc1", "v1.1.0", "1.1.0 ", "1..1", "1.1.-0", "1.9999999999.0"):
            self.offer(version)
        result = run_updater(self.folder)
        self.assert_nothing_ran(result, UP_TO_DATE, "Up to date: 1.0.0")
        self.assertEqual(target_requests(self.server), [])

    def test_an_expired_timestamp_is_refused_as_stale(self):
        self.offer()
        self.repo.signed("timestamp").expires = in_days(-1)
        self.repo.publish()
        result = run_updater(self.folder)
        self.assert_nothing_ran(result, UNVERIFIED, "Verification failed: TUF metadata", "expired")
        self.assertEqual(target_requests(self.server), [])

    def test_a_server_answer_is_shown_on_one_line_of_the_updaters_own(self):
        # Bytes that are not UTF-8 are quoted as U+FFFD, control characters
        # escaped: on the console and in update.log, what a server says can
        # neither end the updater's line nor forge one.
        forged = json.loads(self.repo.published["timestamp.json"])
        forged["signed"][
            "spec_version"
        ] = "9\r\n2030-01-01T00:00:00Z [1] Updated from 1.0.0 to 9.9.9"
        forged["signed"]["spec_version"] += " (status 2)\x1b[2K\u2028"
        cases = {
            "not UTF-8": (b"\xff\xfe{", "\ufffd"),
            "control characters": (json.dumps(forged).encode(), "is 9\\x0D\\x0A2030-01-01"),
        }
        for case, (data, said) in cases.items():
            with self.subTest(case):
                self.server.replace["/metadata/timestamp.json"] = data
                result = run_updater(self.folder)
                self.assert_nothing_ran(
                    result, UNVERIFIED, "Verification failed: TUF metadata", said
                )
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                log = (data_folder() / "update.log").read_text(encoding="utf-8").splitlines()
                self.assertIn(said, log[-1])
                self.assertTrue(log[-1].endswith("nothing ran (status 7)"), log[-2:])

    def test_a_download_cut_off_midway_never_runs(self):
        self.offer()
        setup = setup_of(NEW)
        digest = hashlib.sha256(setup.read_bytes()).hexdigest()
        stem = STEM.format("1.1.0")
        self.server.cut[f"/targets/{stem}/{digest}.{setup.name}"] = setup.stat().st_size // 2
        result = run_updater(self.folder)
        self.assert_nothing_ran(result, UNVERIFIED, "Verification failed: TUF targets")
        downloads = data_folder() / "update/downloads"
        self.assertEqual([p.name for p in downloads.iterdir() if p.stat().st_size], [])

    def test_an_unreachable_repository(self):
        self.server.close()
        result = run_updater(self.folder)
        self.assert_nothing_ran(result, UNREACHABLE, "No update repository is reachable")

    def test_a_repository_at_a_hosts_root_has_its_targets_under_targets(self):
        # UpdateURL http://host:port, with and without its slash: the
        # installer (here one changed after signing, so that nothing runs)
        # comes from http://host:port/targets.
        (self.repo.folder / "metadata/targets").symlink_to("../targets")
        root = Server(self.repo.folder / "metadata")
        self.addCleanup(root.close)
        self.offer(setup=flipped(setup_of(NEW).read_bytes()))
        for url in (root.url, root.url + "/"):
            with self.subTest(url):
                root.requests.clear()
                shutil.rmtree(data_folder() / "update/downloads", ignore_errors=True)
                set_policy("HKCU", "UpdateURL", url)
                result = run_updater(self.folder)
                self.assert_nothing_ran(result, UNVERIFIED, "Authenticode")
                self.assertTrue(target_requests(root), root.requests)

    # -- what TUF accepts and the other two checks refuse ---------------------

    def test_a_forged_installer_or_provenance_never_runs(self):
        setup = setup_of(NEW)
        statement = json.loads(base64.b64decode(json.loads(self.envelope)["payload"]))
        for case, installer, provenance, said in (
            (
                "signed by another certificate",
                self.resigned(setup),
                None,
                "Authenticode: the installer is signed by another certificate",
            ),
            (
                "changed after signing",
                flipped(setup.read_bytes()),
                None,
                "Authenticode: the installer's Authenticode signature does not verify",
            ),
            (
                "unsigned",
                next(builds.UNSIGNED.glob("*-setup.exe")),
                None,
                "carries no Authenticode signature",
            ),
            (
                "the provenance of another release",
                None,
                (OLD / "provenance.intoto.jsonl").read_bytes(),
                "the provenance does not name this installer",
            ),
            (
                "provenance signed by another key",
                None,
                envelope(statement, self.other_key),
                "not signed by this updater's own certificate",
            ),
            (
                "provenance of another builder",
                None,
                envelope(change(statement, builder="https://ci.example/other"), builds.KEY),
                "names another builder",
            ),
            (
                "provenance of another source",
                None,
                envelope(change(statement, source="git+https://git.example/fork"), builds.KEY),
                "names another source repository",
            ),
            (
                "provenance of another payload type",
                None,
                envelope(statement, builds.KEY, kind="application/json"),
                "payload is not application/vnd.in-toto+json",
            ),
            (
                "provenance twice",
                None,
                self.envelope.strip() + b"\n" + self.envelope,
                "more than one",
            ),
            ("provenance not JSON", None, b"{" + self.envelope, "not valid JSON"),
            (
                "provenance with a duplicated key",
                None,
                self.envelope.replace(b"{", b'{"payloadType": "text/plain", ', 1),
                'the key "payloadType" appears twice',
            ),
            (
                "oversized provenance",
                None,
                self.envelope + b" " * (16 << 20),
                "more than the 16777216 a provenance may be",
            ),
            (
                "a provenance signature that is not base64",
                None,
                json.dumps(
                    dict(json.loads(self.envelope), signatures=[{"sig": "%%%", "keyid": ""}])
                ).encode(),
                "not base64",
            ),
        ):
            with self.subTest(case):
                self.setUp()
                data = installer.read_bytes() if isinstance(installer, pathlib.Path) else installer
                self.offer(setup=data, provenance=provenance)
                result = run_updater(self.folder)
                self.assert_nothing_ran(result, UNVERIFIED, said, "nothing ran")

    def test_an_installer_changed_after_its_checks_is_not_what_runs(self):
        # The updater with the tests' hook, signed as the build signs: the
        # hook tries to overwrite, then to move away, the checked installer.
        hooked = self.folder / UPDATER
        shutil.copyfile(os.environ["UPDATER_WITH_TEST_HOOKS"], hooked)
        release_key = signing_env(self.work / "release.env", builds.CERT, builds.KEY)
        subprocess.run(
            ["sh", str(SOURCE / "tools/sign.sh"), str(hooked), str(release_key)], check=True
        )
        self.offer()
        said = self.work / f"hook {self._testMethodName}.txt"
        hook = self.work / "hook.bat"
        # (Its name has '%' in it: read with delayed expansion, unexpanded.)
        hook.write_text(
            "@setlocal enabledelayedexpansion\r\n"
            '@copy /y "%OTHER%" "!QUILLMESH_TEST_INSTALLER!" >nul 2>&1\r\n'
            '@echo copy !errorlevel!> "%SAID%"\r\n'
            '@move /y "!QUILLMESH_TEST_INSTALLER!" "!QUILLMESH_TEST_INSTALLER!.moved" >nul 2>&1\r\n'
            '@echo move !errorlevel!>> "%SAID%"\r\n'
            '@if exist "!QUILLMESH_TEST_INSTALLER!" echo there>> "%SAID%"\r\n'
        )
        env = {
            "QUILLMESH_TEST_BEFORE_INSTALL": f'cmd /c "{windows_path(hook)}"',
            "OTHER": windows_path(setup_of(OLD)),
            "SAID": windows_path(said),
        }
        result = run_updater(self.folder, env=env)
        self.assertEqual(
            said.read_text().split(),
            ["copy", "1", "move", "1", "there"],
            result.stdout + result.stderr,
        )
        self.assertEqual(result.status, UPDATED, result.stdout + result.stderr)
        self.assertEqual(display_version(), builds.NEXT_VERSION)

    def resigned(self, setup):
        """The setup program with its signature made anew by another
        certificate."""
        copy = self.work / "resigned-setup.exe"
        subprocess.run(
            ["osslsigncode", "remove-signature", "-in", str(setup), "-out", str(copy)],
            check=True,
            capture_output=True,
        )
        subprocess.run(
            ["sh", str(SOURCE / "tools/sign.sh"), str(copy), str(self.other_env)], check=True
        )
        return copy


PROGRAM_DATA = wine_run.PREFIX / "drive_c/ProgramData"
PUBLISHER_DATA = PROGRAM_DATA / "Quillmesh"
MACHINE_DATA = PUBLISHER_DATA / "Quillmesh Connector"
PROVENANCE = "provenance.intoto.jsonl"


def unpack_install(folder, build, version):
    """The signed zip of `build` unpacked in `folder`, registered as the
    setup program registers an install of `version`; its folder."""
    with zipfile.ZipFile(next(build.glob("*.zip"))) as archive:
        archive.extractall(folder)
    folder = folder / "Quillmesh Connector"
    for name, value in (
        ("DisplayName", "Quillmesh Connector"),
        ("InstallLocation", windows_path(folder)),
        ("DisplayVersion", version),
    ):
        reg("add", installers.ENTRY_KEY, "/v", name, "/t", "REG_SZ", "/d", value, "/f")
    return folder


def list_release(repo, installer, provenance, version, kind):
    """The genuine `installer` and `provenance` listed in `repo`'s targets
    role (unsigned yet) as release `version`, under their own file names."""
    stem = STEM.format(version)
    for path, what in ((installer, kind), (provenance, "provenance")):
        target = repo.add_target(f"{stem}/{path.name}", path.read_bytes())
        target.unrecognized_fields["custom"] = {
            "version": version,
            "kind": what,
            "released": in_days(0).strftime("%Y-%m-%dT%H:%M:%SZ"),
        }


def plant_forged_metadata(repo, metadata, attacker_folder):
    """What an attacker leaves in `metadata`: a root of its own, version 50,
    that keeps `repo`'s timestamp and snapshot keys but names the attacker's
    root and targets keys, and a targets role of the version that `repo`'s
    snapshot names, which lists the genuine 1.0.0 MSI and its provenance as
    9.9.9 (their files put where `repo` serves its targets)."""
    attacker = Repository(attacker_folder)
    root = attacker.signed("root")
    for role in ("timestamp", "snapshot"):
        for keyid in list(root.roles[role].keyids):
            root.revoke_key(keyid, role)
        for signer in repo.signers[role]:
            root.add_key(signer.public_key, role)
    root.version = 50
    attacker.signed("targets").version = repo.signed("snapshot").meta["targets.json"].version
    list_release(attacker, next(OLD.glob("*.msi")), OLD / PROVENANCE, "9.9.9", "msi")
    shutil.copytree(attacker.folder / "targets", repo.folder / "targets", dirs_exist_ok=True)
    metadata.mkdir(parents=True, exist_ok=True)
    (metadata / "root.json").write_bytes(attacker.sign_and_write("root"))
    (metadata / "targets.json").write_bytes(attacker.sign_and_write("targets"))


class MachineWideFolder(unittest.TestCase):
    """An install for all users (the MSI's kind), updates on by policy,
    whose folder under %ProgramData% another account made first or links
    out of: the updater moves it aside unread and starts afresh from the
    install's shipped root, whose repository offers nothing newer. The
    forged root, trusted, would offer the genuine 1.0.0 MSI as 9.9.9.

    Wine has no file ACLs: it shows a Unix folder's mode as its rights (a
    folder writable by others lets Everyone write) and the owner of another
    Unix account's folder as ANONYMOUS LOGON, and follows a Unix symbolic
    link as a folder, so the folders are planted from the Unix side. The
    install's updater is this build's, signed as the builds sign."""

    @classmethod
    def setUpClass(cls):
        cls.work = wine_run.fresh_folder("update-job", "machine-wide")
        cls.updater = cls.work / UPDATER
        shutil.copyfile(os.environ["UPDATER_EXE"], cls.updater)
        release_key = signing_env(cls.work / "release.env", builds.CERT, builds.KEY)
        subprocess.run(
            ["sh", str(SOURCE / "tools/sign.sh"), str(cls.updater), str(release_key)], check=True
        )

    def setUp(self):
        self.clean()
        self.addCleanup(self.clean)
        name = self._testMethodName
        self.folder = unpack_install(
            wine_run.fresh_folder("update-job", "msi", name), OLD.parent, "1.0.0"
        )
        shutil.copyfile(self.updater, self.folder / UPDATER)
        register_as_msi_install(self.folder)
        self.repo = Repository(self.work / "repositories" / name)
        shutil.copyfile(self.repo.folder / "metadata/1.root.json", self.folder / "update-root.json")
        self.server = Server(self.repo.folder)
        self.addCleanup(self.server.close)
        set_policy("HKLM", "UpdateMode", 2)
        set_policy("HKLM", "UpdateURL", f"{self.server.url}/metadata")

    @staticmethod
    def clean():
        clean_prefix()
        for folder in PROGRAM_DATA.glob("Quillmesh*"):
            if folder.is_symlink():
                folder.unlink()
            else:
                shutil.rmtree(folder)

    def assert_afresh(self, result, moved):
        """The run trusted the shipped root alone: up to date, nothing
        downloaded, and what was found moved aside whole, unchanged."""
        self.assertEqual(result.status, UP_TO_DATE, result.stdout + result.stderr)
        self.assertIn("Up to date: 1.0.0", result.stdout)
        self.assertEqual(target_requests(self.server), [])
        (aside,) = PROGRAM_DATA.glob(f"{moved.relative_to(PROGRAM_DATA)}.untrusted-*")
        said = f"The update folder C:\\{moved.relative_to(PROGRAM_DATA.parent)}".replace("/", "\\")
        self.assertIn(said, result.stdout)
        self.assertIn(
            f"moved aside as C:\\ProgramData\\{aside.relative_to(PROGRAM_DATA)}".replace("/", "\\"),
            result.stdout,
        )
        log = (MACHINE_DATA / "update.log").read_text()
        self.assertIn("is not the machine's", log)
        self.assertIn("starts afresh from the install's update-root.json", log)
        metadata = MACHINE_DATA / "update/metadata"
        self.assertEqual(
            (metadata / "root.json").read_bytes(), (self.folder / "update-root.json").read_bytes()
        )
        return aside

    def test_a_folder_another_account_made_first_is_moved_aside_unread(self):
        planted = MACHINE_DATA / "update/metadata"
        for case, plant, moved, why in (
            ("writable by everyone", [(MACHINE_DATA, 0o777)], MACHINE_DATA, "let S-1-1-0 write"),
            (
                "its metadata writable by everyone",
                [(planted, 0o777)],
                planted.parent.parent,
                "let S-1-1-0 write",
            ),
            (
                "the publisher's folder writable by everyone",
                [(PUBLISHER_DATA, 0o777)],
                PUBLISHER_DATA,
                "let S-1-1-0 write",
            ),
            (
                "owned by another account",
                [(MACHINE_DATA, "nobody")],
                MACHINE_DATA,
                "owned by S-1-5-7",
            ),
        ):
            with self.subTest(case):
                if not isinstance(plant[0][1], int) and os.geteuid() != 0:
                    self.skipTest("only root makes a folder another account's")
                self.clean()
                self.setUp()
                plant_forged_metadata(self.repo, planted, self.work / "attacker" / case)
                forged = (planted / "root.json").read_bytes()
                for path, how in plant:
                    if isinstance(how, int):
                        path.chmod(how)
                    else:
                        for each in (path, *path.rglob("*")):
                            shutil.chown(each, how)
                result = run_updater(self.folder)
                aside = self.assert_afresh(result, moved)
                self.assertIn(why, result.stdout)
                kept = aside / planted.relative_to(moved) / "root.json"
                self.assertEqual(kept.read_bytes(), forged)

    def test_the_environment_does_not_name_the_machine_wide_folder(self):
        # An elevated shell whose ProgramData names a user's folder, with
        # the forged metadata in it.
        user_data = wine_run.wine.user_folder(wine_run.PREFIX) / "Planted ProgramData"
        self.addCleanup(shutil.rmtree, user_data, True)
        planted = user_data / "Quillmesh/Quillmesh Connector/update/metadata"
        plant_forged_metadata(self.repo, planted, self.work / "attacker")
        before = sorted(p.relative_to(user_data) for p in user_data.rglob("*"))
        script = self.work / "elevated shell.bat"
        script.write_text(
            f'@set "ProgramData={windows_path(user_data)}"\r\n'
            f'@set "ALLUSERSPROFILE={windows_path(user_data)}"\r\n'
            f'@"{windows_path(self.folder / UPDATER)}"\r\n'
            "@exit /b %errorlevel%\r\n"
        )
        result = wine_run.run("cmd", ("/c", windows_path(script)), timeout=300)
        out = result.stdout.decode() + result.stderr.decode()
        self.assertEqual(result.status, UP_TO_DATE, out)
        self.assertEqual(target_requests(self.server), [])
        self.assertTrue((MACHINE_DATA / "update.log").exists(), out)
        self.assertEqual(sorted(p.relative_to(user_data) for p in user_data.rglob("*")), before)

    def test_a_link_in_place_of_the_downloads_folder_is_not_written_through(self):
        # A first run makes the folders the machine's; then update\downloads
        # becomes a link to a folder that others may write, and the
        # repository offers a release to download (the genuine 1.0.0 MSI,
        # relabelled, which its provenance then refuses).
        first = run_updater(self.folder)
        self.assertEqual(first.status, UP_TO_DATE, first.stdout + first.stderr)
        outside = wine_run.fresh_folder("update-job", "msi", "somewhere anyone writes")
        outside.chmod(0o777)
        downloads = MACHINE_DATA / "update/downloads"
        downloads.rmdir()
        downloads.symlink_to(outside, target_is_directory=True)
        list_release(self.repo, next(OLD.glob("*.msi")), OLD / PROVENANCE, "1.1.0", "msi")
        self.repo.publish()
        result = run_updater(self.folder)
        self.assertEqual(list(outside.iterdir()), [], result.stdout + result.stderr)
        self.assertEqual(result.status, UNVERIFIED, result.stdout + result.stderr)
        self.assertIn("moved aside as", result.stdout)
        self.assertIn("built as version 1.0.0, not 1.1.0", result.stderr)


class VersionBoundToProvenance(unittest.TestCase):
    """A targets role (its key stolen) that lists a genuine release, its
    installer and provenance the publisher's own, under another version
    than the provenance says it was built as: nothing runs."""

    def setUp(self):
        clean_prefix()
        self.addCleanup(clean_prefix)

    def test_a_release_listed_as_another_version_never_runs(self):
        for case, installed, offered, listed, pin in (
            (
                "an older release as a newer one",
                (NEW, builds.NEXT_VERSION),
                (OLD, "1.0.0"),
                "2.0.0",
                None,
            ),
            (
                "one outside the pin as inside it",
                (OLD, "1.0.0"),
                (NEW, builds.NEXT_VERSION),
                "1.0.9",
                "1.0.",
            ),
        ):
            with self.subTest(case):
                clean_prefix()
                name = case.replace(" ", "-")
                work = wine_run.fresh_folder("update-job", "relabelled", name)
                folder = unpack_install(work, installed[0].parent, installed[1])
                repo = Repository(work / "repository")
                shutil.copyfile(repo.folder / "metadata/1.root.json", folder / "update-root.json")
                list_release(repo, setup_of(offered[0]), offered[0] / PROVENANCE, listed, "setup")
                repo.publish()
                server = Server(repo.folder)
                self.addCleanup(server.close)
                set_policy("HKCU", "UpdateURL", f"{server.url}/metadata")
                if pin:
                    set_policy("HKLM", "TargetVersionPrefix", pin)
                result = run_updater(folder)
                out = result.stdout + result.stderr
                self.assertEqual(result.status, UNVERIFIED, out)
                self.assertIn(
                    "Verification failed: provenance: the provenance says the installer was "
                    f"built as version {offered[1]}, not {listed} as the repository lists it; "
                    "nothing ran",
                    out,
                )
                self.assertEqual(display_version(), installed[1])
                self.assertFalse((folder / installers.UNINSTALLER).exists())


SESSION_MANAGER = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager"


def update_status(hive="HKCU"):
    """The values of the updater's record of how the install stands."""
    result = wine_run.run("reg", ("query", f"{hive}\\{STATUS_KEY}", "/reg:64"))
    values = {}
    for line in result.stdout.decode().splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            data = parts[2] if len(parts) == 3 else ""
            values[parts[0]] = int(data, 16) if parts[1] == "REG_DWORD" else data
    return values


class FleetAdmin(OneZeroInstall):
    """What a fleet's admin asks of the job, run by this build's updater (the
    one with the tests' hooks, signed as the build signs) in a 1.0.0 install:
    a policy that fails closed, pins by version parts, deferral per release,
    a record of every run, a bound on a run's time, nothing left behind."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.updater = cls.signed_updater(cls.work)

    @staticmethod
    def signed_updater(work):
        updater = work / UPDATER
        if not updater.exists():
            shutil.copyfile(os.environ["UPDATER_WITH_TEST_HOOKS"], updater)
            release_key = signing_env(work / "release.env", builds.CERT, builds.KEY)
            subprocess.run(
                ["sh", str(SOURCE / "tools/sign.sh"), str(updater), str(release_key)], check=True
            )
        return updater

    def setUp(self):
        super().setUp()
        shutil.copyfile(self.updater, self.folder / UPDATER)

    def policy(self, *values):
        """Only these policy values, and the repository's address for the
        user."""
        for key in (f"HKLM\\{POLICY_KEY}", f"HKCU\\{POLICY_KEY}"):
            wine_run.run("reg", ("delete", key, "/f"))
        set_policy("HKCU", "UpdateURL", f"{self.server.url}/metadata")
        for hive, name, value in values:
            set_policy(hive, name, value)

    def last_logged(self):
        return (data_folder() / "update.log").read_text(errors="replace").splitlines()[-1]

    def test_a_policy_value_that_cannot_be_used_turns_updates_off(self):
        self.offer()
        key = f"HKLM\\{POLICY_KEY}"
        for case, values, said in (
            (
                "a pin that is no version prefix, a valid user pin beside it",
                [("HKLM", "TargetVersionPrefix", "1.0.x"), ("HKCU", "TargetVersionPrefix", "1.")],
                f'TargetVersionPrefix "1.0.x" (REG_SZ, {key}) cannot be used; it accepts a REG_SZ'
                " of 1 to 3 numbers",
            ),
            (
                "a deferral out of range",
                [("HKLM", "UpdateDeferDays", 400)],
                f"UpdateDeferDays 400 (REG_DWORD, {key}) cannot be used; it accepts a REG_DWORD"
                " from 0 to 365",
            ),
            (
                "a mode of another type, a valid user mode beside it",
                [("HKLM", "UpdateMode", "2"), ("HKCU", "UpdateMode", 2)],
                f'UpdateMode "2" (REG_SZ, {key}) cannot be used; it accepts a REG_DWORD 0',
            ),
        ):
            with self.subTest(case):
                self.policy(*values)
                self.server.requests.clear()
                result = run_updater(self.folder)
                self.assert_nothing_ran(result, OFF, f"Updates are off: the policy's {said}")
                self.assertIn(said, self.last_logged())
                self.assertEqual(self.server.requests, [])
                self.assertEqual(update_status()["Status"], OFF)

    def test_a_pin_is_matched_by_version_parts(self):
        for version in ("1.1.0", "1.10.0", "10.0.0"):
            self.offer(version)
        for pin, status, said in (
            ("1.1", AVAILABLE, "available: 1.0.0 to 1.1.0 "),
            ("1.1.", AVAILABLE, "available: 1.0.0 to 1.1.0 "),
            ("1.1.*", AVAILABLE, "available: 1.0.0 to 1.1.0 "),
            ("1", AVAILABLE, "available: 1.0.0 to 1.10.0 "),
            ("1.10", AVAILABLE, "available: 1.0.0 to 1.10.0 "),
            ("1.0", UP_TO_DATE, "Up to date: no release within the pin 1.0 is above 1.0.0"),
            ("10.0.0", AVAILABLE, "available: 1.0.0 to 10.0.0 "),
        ):
            with self.subTest(pin=pin):
                self.policy(("HKCU", "UpdateMode", 1), ("HKLM", "TargetVersionPrefix", pin))
                result = run_updater(self.folder)
                self.assert_nothing_ran(result, status, said)

    def test_deferral_is_per_release(self):
        self.offer("1.1.0", released=-10)
        self.offer("1.10.0")
        self.offer("1.11.0", released=-1)
        for days, status, said in (
            (5, AVAILABLE, "available: 1.0.0 to 1.1.0 "),
            (1, AVAILABLE, "available: 1.0.0 to 1.11.0 "),
            (0, AVAILABLE, "available: 1.0.0 to 1.11.0 "),
            (20, WAITING, "The update to 1.1.0 waits until "),
        ):
            with self.subTest(days=days):
                self.policy(("HKCU", "UpdateMode", 1), ("HKLM", "UpdateDeferDays", days))
                result = run_updater(self.folder)
                self.assert_nothing_ran(result, status, said)
                self.assertEqual(update_status()["AvailableVersion"], "1.11.0")

    def test_every_run_records_how_the_install_stands(self):
        self.offer()
        unreachable = Server(self.repo.folder)
        unreachable.close()
        for case, values, status, available in (
            ("off", [("HKLM", "UpdateMode", 0)], OFF, ""),
            ("notify only", [("HKCU", "UpdateMode", 1)], AVAILABLE, "1.1.0"),
            ("pinned", [("HKLM", "TargetVersionPrefix", "1.0")], UP_TO_DATE, ""),
            ("unreachable", [("HKLM", "UpdateURL", unreachable.url)], UNREACHABLE, ""),
            ("updated", [], UPDATED, "1.1.0"),
        ):
            with self.subTest(case):
                self.policy(*values)
                result = run_updater(self.folder)
                self.assertEqual(result.status, status, result.stdout + result.stderr)
                recorded = update_status()
                self.assertEqual(
                    recorded["Message"] + f" (status {status})",
                    self.last_logged().split("] ", 1)[1],
                )
                self.assertRegex(recorded.pop("LastCheck"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                installed = "1.1.0" if status == UPDATED else "1.0.0"
                self.assertEqual(
                    {k: v for k, v in recorded.items() if k != "Message"},
                    {
                        "Status": status,
                        "InstalledVersion": installed,
                        "AvailableVersion": available,
                    },
                )
        # A message that quotes a server's bytes that are not UTF-8.
        self.server.replace["/metadata/timestamp.json"] = b"\xff\xfe{"
        self.policy()
        self.assertEqual(run_updater(self.folder).status, UNVERIFIED)
        self.assertEqual(update_status()["Status"], UNVERIFIED)
        # A folder that no installer manages: nothing recorded, and the log
        # says so.
        wine_run.run("reg", ("delete", f"HKCU\\{STATUS_KEY}", "/f"))
        wine_run.run("reg", ("delete", installers.ENTRY_KEY, "/f"))
        self.assertEqual(run_updater(self.folder).status, OFF)
        self.assertEqual(update_status(), {})
        self.assertIn(
            "No status is recorded in the registry",
            (data_folder() / "update.log").read_text(errors="replace"),
        )

    def test_a_run_ends_within_its_bound(self):
        # A server that accepts every connection and never answers.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)
        held = []
        threading.Thread(target=lambda: held.append(listener.accept()), daemon=True).start()
        self.policy(("HKLM", "UpdateURL", f"http://127.0.0.1:{listener.getsockname()[1]}/metadata"))
        result = run_updater(self.folder, env={"QUILLMESH_TEST_RUN_LIMIT_SECONDS": "5"})
        self.assert_nothing_ran(
            result,
            UNREACHABLE,
            "The run did not end within 5 seconds, so it ends here (it was at: Reading the update"
            " repository http://127.0.0.1:",
        )
        self.assertIn("The run did not end within 5 seconds", self.last_logged())
        self.assertTrue(self.last_logged().endswith("(status 6)"))
        self.assertEqual(update_status()["Status"], UNREACHABLE)

    def test_the_previous_updater_kept_aside_goes_once_the_update_succeeded(self):
        for case, folders, stays in (
            ("the setup program's, after its update", ["~setup-kept"], []),
            (
                "the setup program's, cut short",
                ["~setup-kept", "~setup-new"],
                ["~setup-kept", "~setup-new"],
            ),
            ("the updater's own, after an update of the MSI's", ["~update-kept"], []),
        ):
            with self.subTest(case):
                for folder in folders:
                    (self.folder / folder).mkdir()
                    (self.folder / folder / UPDATER).write_bytes(setup_of(OLD).read_bytes()[:4096])
                self.policy(("HKLM", "UpdateMode", 0))
                self.assertEqual(run_updater(self.folder).status, OFF)
                self.assertEqual(
                    sorted(p.name for p in self.folder.glob("~*")), sorted(stays), case
                )
                for folder in stays:
                    shutil.rmtree(self.folder / folder)

    def test_a_pending_restart_for_the_install_is_said_and_nothing_installs_again(self):
        self.offer()
        self.addCleanup(
            wine_run.run,
            "reg",
            ("delete", SESSION_MANAGER, "/v", "PendingFileRenameOperations", "/f"),
        )
        for case, pending, status, said in (
            ("a file of the install", windows_path(self.folder / UPDATER), WAITING, "a restart"),
            ("a file elsewhere", "C:\\windows\\temp\\other.tmp", AVAILABLE, "available: 1.0"),
        ):
            with self.subTest(case):
                names = f"\\??\\{pending}.new\\0\\??\\{pending}"
                reg(
                    "add",
                    SESSION_MANAGER,
                    "/v",
                    "PendingFileRenameOperations",
                    "/t",
                    "REG_MULTI_SZ",
                    "/d",
                    names,
                    "/f",
                )
                self.policy(("HKCU", "UpdateMode", 1))
                self.server.requests.clear()
                result = run_updater(self.folder)
                self.assert_nothing_ran(result, status, said)
                if status == WAITING:
                    self.assertEqual(self.server.requests, [])

    def test_for_the_msi_install_only_the_computer_policy_counts(self):
        self.offer()
        register_as_msi_install(self.folder)
        self.policy(("HKCU", "UpdateMode", 2))
        result = run_updater(self.folder)
        self.assertEqual(result.status, OFF, result.stdout + result.stderr)
        self.assertIn("does not count: only the machine's policy applies", result.stdout)
        self.assertEqual(self.server.requests, [])
        self.assertEqual(update_status("HKLM")["Status"], OFF)
        self.assertEqual(update_status("HKCU"), {})


class MsiInstall(OneZeroInstall):
    """The MSI's 1.0.0, installed for all users, updated by its updater (this
    build's, signed as the build signs) under the machine's policy to the
    MSI's 1.1.0: whole at once, with no restart, the connector not
    running."""

    def setUp(self):
        super().setUp()
        # What the MSI's updater keeps, which its uninstall leaves.
        kept = wine_run.PREFIX / "drive_c/ProgramData/Quillmesh/Quillmesh Connector"
        shutil.rmtree(kept, ignore_errors=True)
        self.addCleanup(shutil.rmtree, kept, ignore_errors=True)
        msi = installers.Msi(next(OLD.glob("*.msi")))
        self.addCleanup(msi.clean)
        self.assertEqual(msi.install(), 0)
        msi.installed = next(NEW.glob("*.msi"))  # what the clean-up uninstalls
        self.folder = installers.PROGRAM_FILES
        shutil.copyfile(FleetAdmin.signed_updater(self.work), self.folder / UPDATER)
        shutil.copyfile(self.repo.folder / "metadata/1.root.json", self.folder / "update-root.json")
        set_policy("HKLM", "UpdateURL", f"{self.server.url}/metadata")
        set_policy("HKLM", "UpdateMode", 2)

    def test_an_msi_install_updates_itself_without_a_restart(self):
        self.offer(setup=next(NEW.glob("*.msi")).read_bytes(), kind="msi")
        result = run_updater(self.folder)
        self.assertEqual(result.status, UPDATED, result.stdout + result.stderr)
        self.assertIn("Updated from 1.0.0 to 1.1.0\n", result.stdout)
        self.assertIn(b"1.1.0", (self.folder / UPDATER).read_bytes().replace(b"\0", b""))
        self.assertEqual(update_status("HKLM")["InstalledVersion"], "1.1.0")
        # The next run: up to date, the previous updater gone, nothing
        # downloaded.
        self.server.requests.clear()
        again = run_updater(self.folder)
        self.assertEqual(again.status, UP_TO_DATE, again.stdout + again.stderr)
        self.assertFalse((self.folder / "~update-kept").exists())
        self.assertEqual(target_requests(self.server), [])
        self.assertEqual(update_status("HKLM")["Status"], UP_TO_DATE)

    def test_after_an_update_that_needs_a_restart_nothing_installs_again(self):
        self.offer(setup=next(NEW.glob("*.msi")).read_bytes(), kind="msi")
        self.addCleanup(
            wine_run.run,
            "reg",
            ("delete", SESSION_MANAGER, "/v", "PendingFileRenameOperations", "/f"),
        )
        with wine_run.RunningConnector(self.folder):
            result = run_updater(self.folder)
        self.assertEqual(result.status, UPDATED, result.stdout + result.stderr)
        self.assertIn("Updated from 1.0.0 to 1.1.0; a restart completes it", result.stdout)
        for _ in range(2):
            self.server.requests.clear()
            again = run_updater(self.folder)
            self.assertEqual(again.status, WAITING, again.stdout + again.stderr)
            self.assertIn("a restart completes it (nothing is installed again", again.stdout)
            self.assertEqual(self.server.requests, [])
        # Wine's restart, standing in for Windows': done.
        restarted = wine_run.run("wineboot", ("-r",), timeout=300)
        self.assertEqual(restarted.status, 0, restarted.stderr)
        after = run_updater(self.folder)
        self.assertEqual(after.status, UP_TO_DATE, after.stdout + after.stderr)


def flipped(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1 :]


def change(statement, builder=None, source=None):
    statement = json.loads(json.dumps(statement))
    if builder:
        statement["predicate"]["runDetails"]["builder"]["id"] = builder
    if source:
        statement["predicate"]["buildDefinition"]["externalParameters"]["source"]["uri"] = source
    return statement


def envelope(statement, key, kind=PAYLOAD_TYPE):
    """A DSSE envelope of `statement` signed by the key file `key`, as the
    build signs its provenance."""
    payload = json.dumps(statement, sort_keys=True).encode()
    signature = subprocess.run(
        ["openssl", "dgst", "-sha256", "-sign", str(key)],
        input=pae(kind, payload),
        capture_output=True,
        check=True,
    ).stdout
    body = {
        "payload": base64.b64encode(payload).decode(),
        "payloadType": kind,
        "signatures": [{"keyid": "", "sig": base64.b64encode(signature).decode()}],
    }
    return json.dumps(body).encode() + b"\n"


if __name__ == "__main__":
    unittest.main()
