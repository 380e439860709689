"""The admin's update policy: the values that the shipped ADMX template
makes Group Policy write are the ones the updater reads, a computer policy
wins over a user policy (and alone counts for the MSI's install), every
setting shows the value in force, and a value that cannot be used turns
updates off, named with its hive and what it would accept."""

import os
import pathlib
import re
import shutil
import sys
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "wine"))
import wine_run  # noqa: E402

from client import reg  # noqa: E402

UPDATER = pathlib.Path(os.environ["UPDATER_EXE"])
ADMX = pathlib.Path(os.environ["UPDATER_ADMX"])
ADML = pathlib.Path(__file__).resolve().parents[2] / "updater/policies/en-US/quillmesh.adml"
NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
HIVES = {"Machine": ["HKLM"], "User": ["HKCU"], "Both": ["HKLM", "HKCU"]}
MSI_KEY = r"HKLM\Software\Quillmesh\Quillmesh Connector"


def policies():
    """Each policy of the template: its key, hives, value name and a value
    of each kind it can write ({value: (reg type, data, as printed)})."""
    found = []
    for policy in ElementTree.parse(ADMX).getroot().iterfind(".//p:policy", NS):
        (element,) = list(policy.find("p:elements", NS))
        kind = element.tag.split("}")[1]
        if kind == "enum":
            values = [int(d.get("value")) for d in element.iterfind(".//p:decimal", NS)]
            writes = [("REG_DWORD", str(v), str(v)) for v in values]
        elif kind == "decimal":
            writes = [
                ("REG_DWORD", element.get(end), element.get(end))
                for end in ("minValue", "maxValue")
            ]
        else:
            sample = {
                "UpdateURL": "https://updates.example.com/metadata",
                "TargetVersionPrefix": "1.4.",
            }
            value = sample[element.get("valueName")]
            writes = [("REG_SZ", value, value)]
            if element.get("valueName") == "UpdateURL":  # as long as the template lets it be
                longest = value + "/" + "a" * (int(element.get("maxLength")) - len(value) - 1)
                writes.append(("REG_SZ", longest, longest))
        found.append(
            (policy.get("key"), HIVES[policy.get("class")], element.get("valueName"), writes)
        )
    return found


def disabled_writes(policy):
    """What Group Policy writes for a policy set to Disabled, as the template
    defines it: the policy's own value and its disabled list
    ({value name: (reg type, data)}); it removes the values of its elements."""
    kinds = {"decimal": "REG_DWORD", "string": "REG_SZ"}
    writes = {}
    own = policy.find("p:disabledValue", NS)
    items = [(policy.get("valueName"), own)] if own is not None else []
    items += [
        (item.get("valueName"), item.find("p:value", NS))
        for item in policy.iterfind("p:disabledList/p:item", NS)
    ]
    for name, value in items:
        (data,) = list(value)
        kind = data.tag.split("}")[1]
        writes[name] = (kinds[kind], data.get("value") if kind == "decimal" else data.text)
    return writes


class Policy(unittest.TestCase):
    def setUp(self):
        self.key = policies()[0][0]
        self.addCleanup(self.clean)
        self.clean()

    def clean(self):
        for hive in ("HKLM", "HKCU"):
            wine_run.run("reg", ("delete", f"{hive}\\{self.key}", "/f"))

    def read(self):
        result = wine_run.run(UPDATER, ("policy",))
        self.assertEqual(result.status, 0, result.stderr)
        header, *lines = result.stdout.decode().splitlines()
        self.assertTrue(header.startswith(f"Update policy ({self.key}) for "), header)
        said = dict(line.strip().split(": ", 1) for line in lines if line.startswith("  "))
        # A value that cannot be used: the last line, and updates are off.
        said |= {"off": line.split(": ", 1)[1] for line in lines if line.startswith("Updates")}
        return said

    def test_the_template_is_whole(self):
        admx = ADMX.read_text(encoding="utf-8")
        adml = ElementTree.parse(ADML).getroot()
        strings = {s.get("id") for s in adml.iterfind(".//p:string", NS)}
        presentations = {p.get("id") for p in adml.iterfind(".//p:presentation", NS)}
        self.assertLessEqual(set(re.findall(r"\$\(string\.(\w+)\)", admx)), strings)
        self.assertLessEqual(set(re.findall(r"\$\(presentation\.(\w+)\)", admx)), presentations)
        self.assertEqual(
            sorted(name for _, _, name, _ in policies()),
            ["TargetVersionPrefix", "UpdateDeferDays", "UpdateMode", "UpdateURL"],
        )

    def test_what_the_template_writes_the_updater_reads(self):
        for key, hives, name, writes in policies():
            for hive in hives:
                for kind, data, shown in writes:
                    with self.subTest(hive=hive, name=name, data=data):
                        reg("add", f"{hive}\\{key}", "/v", name, "/t", kind, "/d", data, "/f")
                        read = self.read()[name]
                        self.assertTrue(read.startswith(shown), read)
                        self.assertTrue(read.endswith(f"({hive}\\{key})"), read)
                        self.clean()

    def test_disabled_turns_updates_off_and_lifts_the_other_limits(self):
        # "Disabled" on the update mode is off, never the default (automatic
        # for the setup program's installs); on the other policies it is the
        # same as "Not configured": no value of its own.
        expected = {
            "UpdateMode": {"UpdateMode": ("REG_DWORD", "0")},
            "UpdateURL": {},
            "TargetVersionPrefix": {},
            "UpdateDeferDays": {},
        }
        found = {
            p.get("name"): disabled_writes(p)
            for p in ElementTree.parse(ADMX).getroot().iterfind(".//p:policy", NS)
        }
        self.assertEqual(found, expected)
        for hive in ("HKLM", "HKCU"):
            with self.subTest(hive=hive):
                for name, (kind, data) in found["UpdateMode"].items():
                    reg("add", f"{hive}\\{self.key}", "/v", name, "/t", kind, "/d", data, "/f")
                read = self.read()["UpdateMode"]
                self.assertTrue(read.startswith("0 (off)"), read)
                self.assertTrue(read.endswith(f"({hive}\\{self.key})"), read)
                self.clean()

    def test_the_help_says_what_each_state_does(self):
        adml = ElementTree.parse(ADML).getroot()
        texts = {s.get("id"): s.text for s in adml.iterfind(".//p:string", NS)}
        for _, _, name, _ in policies():
            with self.subTest(name=name):
                help = texts[f"{name}_Help"]
                for state in ("Enabled:", "Disabled", "Not configured"):
                    self.assertIn(state, help)
                self.assertIn("A computer policy wins over a user policy", help)
                self.assertIn("only the computer policy counts", help)
        self.assertIn("Disabled: off", texts["UpdateMode_Help"])
        pin = texts["TargetVersionPrefix_Help"]
        self.assertIn("1.4, 1.4. and 1.4.* all mean 1.4.x", pin)
        self.assertIn("turns updates off (status 5)", pin)

    def test_the_templates_follow_group_policys_schema(self):
        self.skipTest(
            "Microsoft's ADMX schema (PolicyDefinitions.xsd, PolicyDefinitionResources.xsd) "
            "is in none of the package registries the tests may fetch from (PyPI, npm, "
            "crates.io, Maven Central, the Go module proxy, Debian): check the templates "
            "with the Group Policy editor (docs/deploying.md, the real-Windows checklist)"
        )

    def test_the_computer_policy_wins_value_by_value(self):
        reg("add", f"HKCU\\{self.key}", "/v", "UpdateMode", "/t", "REG_DWORD", "/d", "2", "/f")
        reg(
            "add",
            f"HKCU\\{self.key}",
            "/v",
            "TargetVersionPrefix",
            "/t",
            "REG_SZ",
            "/d",
            "1.",
            "/f",
        )
        reg("add", f"HKLM\\{self.key}", "/v", "UpdateMode", "/t", "REG_DWORD", "/d", "0", "/f")
        read = self.read()
        self.assertEqual(read["UpdateMode"], f"0 (off) (HKLM\\{self.key})")
        self.assertEqual(read["TargetVersionPrefix"], f"1. (HKCU\\{self.key})")
        self.assertEqual(read["UpdateURL"], "none (default)")

    def test_a_value_that_cannot_be_used_turns_updates_off(self):
        accepts = {
            "UpdateMode": "it accepts a REG_DWORD 0 (off), 1 (notify only) or 2 (automatic)",
            "UpdateURL": "it accepts a REG_SZ http:// or https:// address",
            "TargetVersionPrefix": "it accepts a REG_SZ of 1 to 3 numbers separated by dots",
            "UpdateDeferDays": "it accepts a REG_DWORD from 0 to 365",
        }
        cases = [
            ("UpdateMode", "REG_DWORD", "3", "3 (REG_DWORD"),
            ("UpdateMode", "REG_SZ", "2", '"2" (REG_SZ'),
            ("UpdateMode", "REG_BINARY", "02", "(REG_BINARY"),
            ("UpdateURL", "REG_SZ", "file:///C:/repo", '"file:///C:/repo" (REG_SZ'),
            (
                "UpdateURL",
                "REG_SZ",
                "https://x/" + "a" * 3000,
                '"https://x/' + "a" * 54 + '..." longer than 2048 characters (REG_SZ',
            ),
            ("UpdateURL", "REG_DWORD", "1", "1 (REG_DWORD"),
            (
                "UpdateURL",
                "REG_SZ",
                "https://u.example/m\n  UpdateMode: 2",
                '"https://u.example/m\\x0a  UpdateMode: 2" (REG_SZ',
            ),
            ("UpdateURL", "REG_SZ", "https://u.example/a b", '"https://u.example/a b" (REG_SZ'),
            ("UpdateDeferDays", "REG_DWORD", "366", "366 (REG_DWORD"),
            ("UpdateDeferDays", "REG_SZ", "5", '"5" (REG_SZ'),
        ] + [
            ("TargetVersionPrefix", "REG_SZ", pin, f'"{pin}" (REG_SZ')
            for pin in ("1.0.x", "1.4*", "", ".", "1..4", "v1.4", "1.4.2.1", "1.4.**", "1.*.*")
            + ("1.4 ", "1.9999999999", "-1", "*")
        ]
        for name, kind, data, shown in cases:
            with self.subTest(name=name, data=data[:20], kind=kind):
                reg("add", f"HKLM\\{self.key}", "/v", name, "/t", kind, "/d", data, "/f")
                # A valid user value beside it does not stand in for it.
                valid = {"UpdateMode": 2, "UpdateURL": "https://u.example/m"}
                valid |= {"TargetVersionPrefix": "1.", "UpdateDeferDays": 0}
                user_kind = "REG_DWORD" if isinstance(valid[name], int) else "REG_SZ"
                reg(
                    "add",
                    f"HKCU\\{self.key}",
                    "/v",
                    name,
                    "/t",
                    user_kind,
                    "/d",
                    str(valid[name]),
                    "/f",
                )
                said = self.read()
                refused = f"refused, so updates are off: {name} {shown}"
                self.assertTrue(said[name].startswith(refused), said[name])
                self.assertIn(f"HKLM\\{self.key}) cannot be used; {accepts[name]}", said[name])
                self.assertTrue(said["off"].startswith(f"the policy's {name} "), said["off"])
                self.clean()

    def test_a_pin_is_version_parts(self):
        for pin in ("1", "1.4", "1.4.", "1.4.*", "1.4.2", "0.0.0.", "12.345.6789.*", "1.*"):
            with self.subTest(pin=pin):
                reg("add", f"HKLM\\{self.key}", "/v", "TargetVersionPrefix", "/d", pin, "/f")
                said = self.read()
                self.assertEqual(said["TargetVersionPrefix"], f"{pin} (HKLM\\{self.key})")
                self.assertNotIn("off", said)
                self.clean()

    def test_a_value_shown_is_on_its_own_line(self):
        # A line separator or a direction mark in an address is kept, and
        # shown escaped.
        url = "https://u.example/m\u2028UpdateMode:2\u061c\u202e"
        reg("add", f"HKLM\\{self.key}", "/v", "UpdateURL", "/d", url, "/f")
        said = self.read()
        self.assertEqual(
            said["UpdateURL"],
            f"https://u.example/m\\u2028UpdateMode:2\\u061C\\u202E (HKLM\\{self.key})",
        )
        self.assertEqual(said["UpdateMode"], "0 (off) (default)")

    def test_every_setting_shows_the_value_in_force(self):
        # Nothing set: the defaults of a folder that no installer manages.
        self.assertEqual(
            self.read(),
            {
                "UpdateMode": "0 (off) (default)",
                "UpdateURL": "none (default)",
                "TargetVersionPrefix": "none, no pin (default)",
                "UpdateDeferDays": "0 (default)",
            },
        )

    def test_for_the_msi_install_only_the_computer_policy_counts(self):
        folder = UPDATER.parent
        reg("add", MSI_KEY, "/v", "InstallDir", "/d", wine_run.windows_path(folder), "/f")
        self.addCleanup(wine_run.run, "reg", ("delete", MSI_KEY, "/f"))
        reg("add", f"HKCU\\{self.key}", "/v", "UpdateMode", "/t", "REG_DWORD", "/d", "2", "/f")
        reg(
            "add",
            f"HKCU\\{self.key}",
            "/v",
            "UpdateDeferDays",
            "/t",
            "REG_DWORD",
            "/d",
            "999",
            "/f",
        )
        reg("add", f"HKLM\\{self.key}", "/v", "UpdateDeferDays", "/t", "REG_DWORD", "/d", "3", "/f")
        data = wine_run.PREFIX / "drive_c/ProgramData/Quillmesh"
        shutil.rmtree(data, ignore_errors=True)
        said = self.read()
        # Shown, never written: the machine's update folder is not made.
        self.assertFalse(data.exists())
        only = "only the machine's policy applies to the MSI's install"
        self.assertEqual(
            said["UpdateMode"],
            f"0 (off) (default); the value under HKCU\\{self.key} does not count: {only}",
        )
        self.assertEqual(
            said["UpdateDeferDays"],
            f"3 (HKLM\\{self.key})",
        )
        self.assertNotIn("off", said)


if __name__ == "__main__":
    unittest.main()
