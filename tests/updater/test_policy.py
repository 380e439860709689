"""The admin's update policy: the values that the shipped ADMX template
makes Group Policy write are the ones the updater reads, a computer policy
wins over a user policy, and a malformed value is named, not used."""

import os
import pathlib
import re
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
        lines = result.stdout.decode().splitlines()[1:]
        return dict(line.strip().split(": ", 1) for line in lines)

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
        self.assertEqual(read["UpdateURL"], "not set")

    def test_a_malformed_value_is_named_and_not_used(self):
        cases = [
            ("UpdateMode", "REG_DWORD", "3", "ignored, not 0, 1 or 2"),
            ("UpdateMode", "REG_SZ", "2", "ignored, not a DWORD"),
            ("UpdateURL", "REG_SZ", "file:///C:/repo", "ignored, not an http or https address"),
            ("TargetVersionPrefix", "REG_SZ", "1.4*", "ignored, not a version prefix"),
            ("UpdateDeferDays", "REG_DWORD", "366", "ignored, more than 365 days"),
            ("UpdateURL", "REG_SZ", "https://x/" + "a" * 3000, "ignored, longer than 2048"),
        ]
        for name, kind, data, message in cases:
            with self.subTest(name=name, data=data):
                reg("add", f"HKLM\\{self.key}", "/v", name, "/t", kind, "/d", data, "/f")
                # A user policy beside it does not stand in for it.
                reg("add", f"HKCU\\{self.key}", "/v", name, "/t", "REG_DWORD", "/d", "1", "/f")
                self.assertTrue(self.read()[name].startswith(message), self.read()[name])
                self.clean()


if __name__ == "__main__":
    unittest.main()
