"""The release metadata that cpack writes beside the packages when the
build has a release address: its agreement with the packages as built,
checked by installing them the way winget and Scoop would under Wine."""

import hashlib
import json
import re
import subprocess
import unittest
import zipfile

import yaml

from file_formats import entries, msi_table
from packages import SOURCE, THIS_VERSION, cpack
from product import IDENTIFIER, LAUNCHER_NAME, PACKAGE, VERSION
from standin_report import assert_started_in
from wine_run import fresh_folder, run, run_command_line, windows_path

SUPPORT_URL = "https://quillmesh.example/help/"
RELEASE_URL = "https://downloads.example.com/quillmesh/<version>/"
# A licence that string substitution would garble: quotes, a backslash,
# a list separator and text beyond ASCII.
LICENSE = 'Licence « Ü » "quoted" C:\\legal\\terms; see it'
# A demo build's identifiers say so.


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def load(path):
    """A manifest as winget reads it: every value a string."""
    return yaml.load(path.read_text(), Loader=yaml.BaseLoader)


KINDS = (".zip", "-setup.exe", ".msi")


class ReleaseMetadata(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.packages = fresh_folder("metadata packages")
        cpack(
            cls.packages,
            *["-D", f"CPACK_QUILLMESH_RELEASE_URL={RELEASE_URL}"],
            *["-D", f"CPACK_QUILLMESH_SUPPORT_URL={SUPPORT_URL}"],
            *["-D", f"CPACK_QUILLMESH_LICENSE={LICENSE}"],
        )
        manifests = cls.packages / "winget" / IDENTIFIER / VERSION
        cls.version = load(manifests / f"{IDENTIFIER}.yaml")
        cls.installer = load(manifests / f"{IDENTIFIER}.installer.yaml")
        cls.locale = load(manifests / f"{IDENTIFIER}.locale.en-US.yaml")
        cls.scoop = json.loads((cls.packages / "scoop/quillmesh-connector-demo.json").read_text())
        cls.by_type = {i["InstallerType"]: i for i in cls.installer["Installers"]}

    def test_every_hash_is_the_hash_of_the_package_as_built(self):
        check = subprocess.run(
            ["sha256sum", "-c", "SHA256SUMS"],
            cwd=self.packages / "release",
            capture_output=True,
            text=True,
        )
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        manifests = f"winget/{IDENTIFIER}/{VERSION}/{IDENTIFIER}"
        self.assertEqual(
            sorted(check.stdout.splitlines()),
            sorted(
                [
                    f"{PACKAGE}{suffix}{sbom}: OK"
                    for suffix in (".zip", "-setup.exe", ".msi")
                    for sbom in ("", ".cdx.json")
                ]
                + [f"{manifests}{kind}.yaml: OK" for kind in ("", ".installer", ".locale.en-US")]
                + ["scoop/quillmesh-connector-demo.json: OK"]
            ),
        )
        base = RELEASE_URL.replace("<version>", VERSION)
        for kind, name in (("nullsoft", f"{PACKAGE}-setup.exe"), ("wix", f"{PACKAGE}.msi")):
            installer = self.by_type[kind]
            self.assertEqual(installer["InstallerUrl"], base + name)
            self.assertEqual(installer["InstallerSha256"], sha256(self.packages / name).upper())
        bits = self.scoop["architecture"]["64bit"]
        self.assertEqual(bits["url"], base + f"{PACKAGE}.zip")
        self.assertEqual(bits["hash"], sha256(self.packages / f"{PACKAGE}.zip"))

    def test_manifests_agree_with_each_other_and_the_project(self):
        for manifest in (self.version, self.installer, self.locale):
            self.assertEqual(manifest["PackageIdentifier"], IDENTIFIER)
            self.assertEqual(manifest["PackageVersion"], VERSION)
            self.assertEqual(manifest["ManifestVersion"], "1.12.0")
        self.assertEqual(self.version["DefaultLocale"], self.locale["PackageLocale"])
        self.assertEqual(self.locale["Publisher"], "Quillmesh")
        self.assertEqual(self.locale["PackageName"], "Quillmesh Connector")
        # The value as given, through the settings file and both writers.
        self.assertEqual(self.locale["License"], LICENSE)
        self.assertEqual(self.scoop["license"], LICENSE)
        # The links that installed apps shows, in the package manager too.
        site = "https://downloads.example.com/"
        self.assertEqual((self.locale["PublisherUrl"], self.locale["PackageUrl"]), (site, site))
        self.assertEqual(self.locale["PublisherSupportUrl"], SUPPORT_URL)
        self.assertEqual(self.scoop["version"], VERSION)
        self.assertEqual(self.scoop["shortcuts"], [[LAUNCHER_NAME, "Quillmesh Connector"]])

    def test_winget_knows_every_status_of_the_setup_program_that_the_guide_lists(self):
        guide = (SOURCE / "docs/deploying.md").read_text(encoding="utf-8")
        rows = guide[guide.index("| setup program, install or upgrade |") :]
        rows = rows[: rows.index("| setup program, uninstall |")]
        documented = {int(code) for code in re.findall(r"(?m)^\|[^|]*\| (\d+) \|", rows)}
        self.assertEqual(documented - {0}, {1602, 1603, 1618, 1638})
        # As winget reads the manifest: each code an integer.
        manifests = self.packages / "winget" / IDENTIFIER / VERSION
        installer = yaml.safe_load((manifests / f"{IDENTIFIER}.installer.yaml").read_text())
        (setup,) = [i for i in installer["Installers"] if i["InstallerType"] == "nullsoft"]
        codes = {
            c["InstallerReturnCode"]: c["ReturnResponse"] for c in setup["ExpectedReturnCodes"]
        }
        self.assertEqual(
            codes,
            {
                1602: "cancelledByUser",
                1603: "contactSupport",
                1618: "packageInUse",
                1638: "downgrade",
            },
        )
        self.assertEqual(set(codes), documented - {0})

    def test_each_installer_registers_the_product_code_its_manifest_names(self):
        setup, msi = self.by_type["nullsoft"], self.by_type["wix"]
        user_folder = fresh_folder("metadata", "winget user") / "Quillmesh Connector"
        machine_folder = fresh_folder("metadata", "winget machine") / "Quillmesh Connector"
        # winget's own switches for a nullsoft installer: /S and /D=<INSTALLPATH>.
        command = f'"{windows_path(self.packages / f"{PACKAGE}-setup.exe")}" /S'
        command += f" /D={windows_path(user_folder)}"
        self.assertEqual(run_command_line(command).status, 0)
        # For the MSI: msiexec's quiet switches, then the manifest's own.
        location = msi["InstallerSwitches"]["InstallLocation"].replace(
            "<INSTALLPATH>", windows_path(machine_folder)
        )
        command = f'msiexec /i "{windows_path(self.packages / f"{PACKAGE}.msi")}" /qn {location}'
        self.assertEqual(run_command_line(command).status, 0)
        try:
            self.assertEqual(
                {k: v["DisplayVersion"] for k, v in entries("HKCU").items()},
                {setup["ProductCode"]: self.installer["PackageVersion"]},
            )
            self.assertEqual(
                {k: v["DisplayVersion"] for k, v in entries("HKLM").items()},
                {msi["ProductCode"]: self.installer["PackageVersion"]},
            )
            self.assertTrue((machine_folder / LAUNCHER_NAME).is_file())
            # The upgrade code is the package's own.
            properties = msi_table(self.packages / f"{PACKAGE}.msi", "Property")
            self.assertEqual(
                msi["AppsAndFeaturesEntries"][0]["UpgradeCode"], properties["UpgradeCode"][0]
            )
        finally:
            uninstaller = windows_path(user_folder / "Uninstall.exe")
            run_command_line(f'"{uninstaller}" /S _?={windows_path(user_folder)}')
            run_command_line(f"msiexec /x {msi['ProductCode']} /qn")

    def test_scoop_unpacks_to_its_extract_dir_and_the_shortcut_starts(self):
        bits = self.scoop["architecture"]["64bit"]
        unpacked = fresh_folder("metadata", "scoop")
        with zipfile.ZipFile(self.packages / f"{PACKAGE}.zip") as archive:
            archive.extractall(unpacked)
        app = unpacked / bits["extract_dir"]
        target = app / self.scoop["shortcuts"][0][0]
        self.assertTrue(target.is_file())
        launched = run(target, cwd=fresh_folder("metadata", "elsewhere"))
        self.assertEqual(launched.status, 0, launched.stderr)
        assert_started_in(self, launched.report(), app)
        # Its update rule names this very zip for this version.
        pattern = self.scoop["autoupdate"]["architecture"]["64bit"]["url"]
        self.assertEqual(pattern.replace("$version", VERSION), bits["url"])

    def test_nothing_is_written_without_a_release_address(self):
        # This build's packages, made with no release address.
        self.assertEqual(
            sorted(p.name for p in THIS_VERSION.iterdir() if p.name != "_CPack_Packages"),
            sorted(
                [f"{PACKAGE}{kind}{sbom}" for kind in KINDS for sbom in ("", ".cdx.json")]
                + [f"{PACKAGE}.json"]  # the External generator's description of the MSI step
            ),
        )


if __name__ == "__main__":
    unittest.main()
