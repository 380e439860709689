"""The documentation holds: every relative link and picture in the README,
the guides and the benchmark's README leads to a file (and a heading) that
exists, every setting of the build is in the publishing guide's table, and
every setting the documentation names is one the project has."""

import pathlib
import re
import subprocess
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
DOCS = [SOURCE / "README.md", SOURCE / "bench/README.md", *sorted((SOURCE / "docs").glob("*.md"))]
SETTING = re.compile(r"\bQUILLMESH_[A-Z0-9_]*[A-Z0-9]\b")


def prose(path):
    """The text of a Markdown file without its code: fenced blocks and
    inline code spans can hold brackets that are no link."""
    text = re.sub(r"(?ms)^```.*?^```", "", path.read_text(encoding="utf-8"))
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(path):
    """The anchors of a Markdown file's headings, as GitHub makes them."""
    anchors = set()
    for heading in re.findall(r"(?m)^#+ (.*)$", path.read_text(encoding="utf-8")):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        anchors.add(slug)
    return anchors


def project_files():
    """The tracked and new files of the project, as git sees them."""
    listed = subprocess.run(
        ["git", "-C", str(SOURCE), "ls-files", "--cached", "--others", "--exclude-standard"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()
    return [SOURCE / name for name in listed if (SOURCE / name).is_file()]


def cmake_settings():
    """The build's settings: every QUILLMESH_ variable put in the cache."""
    settings = set()
    for path in project_files():
        if path.name == "CMakeLists.txt" or path.suffix == ".cmake":
            text = path.read_text(encoding="utf-8")
            settings |= set(re.findall(r"set\((QUILLMESH_\w+)\s[^)]*\bCACHE\b", text))
    return settings


class Documentation(unittest.TestCase):
    def test_every_relative_link_and_picture_resolves(self):
        for doc in DOCS:
            for target in re.findall(r"\]\(([^)\s]+)\)", prose(doc)):
                if re.match(r"[a-z]+:", target):
                    continue  # https:, mailto:
                with self.subTest(doc=doc.relative_to(SOURCE).as_posix(), link=target):
                    file, _, anchor = target.partition("#")
                    linked = (doc.parent / file).resolve() if file else doc
                    self.assertTrue(linked.exists(), f"no such file: {linked}")
                    if anchor:
                        self.assertIn(anchor, anchors(linked))

    def test_every_setting_is_in_the_publishing_guides_table(self):
        guide = (SOURCE / "docs/publishing.md").read_text(encoding="utf-8")
        table = guide[guide.index("## Settings") :]
        table = "\n".join(line for line in table.splitlines() if line.startswith("| `"))
        documented = {re.match(r"\| `(\w+)`", line)[1] for line in table.splitlines()}
        self.assertGreater(len(cmake_settings()), 10)
        self.assertEqual(cmake_settings() - documented, set())

    def test_every_setting_the_documentation_names_exists(self):
        code = "\n".join(
            p.read_text(encoding="utf-8", errors="replace")
            for p in project_files()
            if p.suffix != ".md" and p.stat().st_size < 1_000_000
        )
        known = set(SETTING.findall(code))
        for doc in DOCS:
            with self.subTest(doc.relative_to(SOURCE).as_posix()):
                named = set(SETTING.findall(doc.read_text(encoding="utf-8")))
                self.assertEqual(named - known, set())

    def test_the_publishing_guides_commands_use_only_variables_it_defines(self):
        # The worked release's code blocks, in order, and the update
        # repository's commands after them: every shell variable is set by
        # an earlier command, or comes from the environment as the guide says
        # (the shell's check of it, "${NAME:?...}", says so).
        guide = (SOURCE / "docs/publishing.md").read_text(encoding="utf-8")

        def section(title, indent):
            text = guide.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]
            return [line for line in text.splitlines() if line.startswith(" " * indent)]

        defined = {"HOME", "QUILLMESH_SIGN_PIN"}
        for where, lines in (
            ("Making a release", section("Making a release", 7)),
            ("The update repository", section("The update repository", 4)),
        ):
            for line in lines:
                code = re.sub(r"'[^']*'", "", line.split(" # ")[0])
                defined |= set(re.findall(r"\$\{([A-Za-z_]\w*):\?", code))
                for name in re.findall(r"\$\{?([A-Za-z_]\w*)", code):
                    with self.subTest(where, variable=name):
                        self.assertIn(name, defined, line.strip())
                defined |= set(re.findall(r"(?:^|[\s;(])(?:export )?([A-Za-z_]\w*)=", code))


if __name__ == "__main__":
    unittest.main()
