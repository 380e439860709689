"""The setup program's own windows, driven with keys on a virtual display as
a user would: its message while the connector runs, Cancel and Retry; its
pages and messages in the user's language; the message where the MSI is
installed for all users; the licence page; the question before Cancel; the
buttons that our messages name, by their real captions."""

import pathlib
import re
import subprocess
import time
import unittest

from file_formats import files_with_times
from builds import SIGNED
from packages import NEXT_SETUP, THIS_MSI, THIS_SETUP
from installers import ENTRY_KEY
from product import CANCELLED, FAILED, LAUNCHER_NAME, NEWER_INSTALLED, PACKAGE, RETRY_LATER
from wine_run import (
    TEST_TOOL,
    WINE_LOADER,
    WORK,
    OnDisplay,
    fresh_folder,
    start_reporting,
    windows_path,
    wine,
)

# NSIS ends its window's title with a space; its message box's, not. (The
# title is matched as a regular expression.)
SETUP_TITLE = "Quillmesh Connector Setup ?"
screen = OnDisplay()
setUpModule, tearDownModule = screen.start, screen.stop


def on_screen(env=None):
    """The environment of a program in this module's prefix, on its display."""
    return wine.environment(screen.prefix, {**screen.display.environment(), **(env or {})})


def start(*command, env=None, name="run"):
    """Starts a Windows program in this module's prefix, on its display."""
    with open(WORK / f"{name}-{time.monotonic_ns()}.out", "wb") as out:
        return subprocess.Popen(
            [WINE_LOADER, *command],
            env=on_screen(env),
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=out,
        )


def wine_command(*command):
    return start(*command, name="command").wait(timeout=120)


def has_entry():
    return wine_command("reg", "query", ENTRY_KEY) == 0


def new_window(process, known, timeout=60, title=SETUP_TITLE):
    """The first window titled as the setup's that is not in `known`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        fresh = [w for w in screen.display.windows(title) if w not in known]
        if fresh:
            time.sleep(1)  # let it take its keys
            return fresh[0]
        time.sleep(0.2)
    raise AssertionError(f"no new window titled {title}")


def texts(title, env=None):
    """What the visible windows whose title starts with `title` say: their
    titles and the texts of their controls."""
    with open(WORK / f"texts-{time.monotonic_ns()}.out", "wb") as out:
        subprocess.run(
            [WINE_LOADER, str(TEST_TOOL), "texts", title],
            env=on_screen(env),
            stdin=subprocess.DEVNULL,
            stdout=out,
            check=True,
            timeout=60,
        )
    return pathlib.Path(out.name).read_text(encoding="utf-8")


def unix_status(status):
    """A Windows exit status as it reaches a Unix caller of Wine: cut to 8
    bits (the exact ones are tested in test_setup)."""
    return status & 0xFF


def in_language(locale):
    """A Windows in another language: Wine takes the user's language from
    the locale, made here for this module (the machine may have none but C)."""
    locales = WORK / "locales"
    if not (locales / f"{locale}.UTF-8").exists():
        locales.mkdir(exist_ok=True)
        subprocess.run(
            ["localedef", "-i", locale, "-f", "UTF-8", str(locales / f"{locale}.UTF-8")],
            check=True,
            capture_output=True,
        )
    return {"LOCPATH": str(locales), "LC_ALL": f"{locale}.UTF-8", "LANG": f"{locale}.UTF-8"}


class Interactive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setup, cls.msi, cls.newer = THIS_SETUP, THIS_MSI, NEXT_SETUP
        # The signed build's: it was given a licence.
        cls.licensed = SIGNED / f"{PACKAGE}-setup.exe"

    def running_connector(self, folder):
        launcher, report = start_reporting(
            folder / LAUNCHER_NAME,
            fresh_folder("interactive running") / "report.txt",
            environment=on_screen,
        )
        return launcher, report["process"]

    def test_message_while_the_connector_runs_then_cancel_or_retry(self):
        self.assertEqual(wine_command(str(self.setup), "/S"), 0)
        folder = wine.user_folder(screen.prefix) / "AppData/Local/Programs/Quillmesh Connector"
        log = wine.user_folder(screen.prefix) / "Temp/Quillmesh Connector setup.log"
        launcher, connector = self.running_connector(folder)
        try:
            for choice in ("Escape", "Return"):  # Cancel, then Retry
                with self.subTest(choice):
                    setup = start(str(self.setup), name="setup")
                    try:
                        page = new_window(setup, [])
                        screen.display.press(page, "Return")  # Install
                        message = new_window(setup, [page])
                        if choice == "Escape":
                            before = files_with_times(folder)
                            log.unlink(missing_ok=True)
                            screen.display.press(message, "Escape")
                            self.assertEqual(setup.wait(timeout=60), unix_status(CANCELLED))
                            self.assertEqual(files_with_times(folder), before)
                            self.assertTrue(has_entry())
                            # Said, for whoever looks for why nothing changed.
                            self.assertEqual(
                                log.read_text(encoding="utf-16").splitlines(),
                                [
                                    "Quillmesh Connector 1.0.0: Cancelled by the user. Nothing was changed."
                                ],
                            )
                            continue
                        wine_command("taskkill", "/F", "/PID", connector)
                        launcher.wait(timeout=60)
                        screen.display.press(message, "Return")
                        # Then Finish, once the files are in: until then the
                        # key finds no button to press. The last page says
                        # for whom it is installed.
                        deadline, finished = time.monotonic() + 60, ""
                        while setup.poll() is None and time.monotonic() < deadline:
                            time.sleep(2)
                            finished += texts("Quillmesh Connector Setup")
                            screen.display.press(page, "Return")
                        self.assertEqual(setup.wait(timeout=10), 0)
                        self.assertIn("installed for this Windows account", finished)
                        self.assertTrue(has_entry())
                    finally:
                        setup.kill()
        finally:
            wine_command("taskkill", "/F", "/PID", connector)
            launcher.kill()

    def test_a_file_that_cannot_be_written_offers_retry_and_cancel_fails(self):
        # A file held open where the setup program lays out the new version
        # (left there by a run cut short): NSIS's own box, with Retry and
        # Cancel (never Ignore, which would leave a half install reported as
        # done).
        target = fresh_folder("interactive-unwritable") / "QuillmeshConnector"
        log = wine.user_folder(screen.prefix) / "Temp/Quillmesh Connector setup.log"
        for choice in ("Escape", "Return"):  # Cancel, then Retry once it can be written
            with self.subTest(choice):
                blocker = target / "~setup-new" / "Run Connector.bat"
                blocker.parent.mkdir(parents=True, exist_ok=True)
                blocker.write_text("left by a run cut short")
                ready = fresh_folder("interactive-held") / "ready"
                holder = start(str(TEST_TOOL), "hold", windows_path(blocker), windows_path(ready))
                deadline = time.monotonic() + 60
                while not ready.exists() and time.monotonic() < deadline:
                    time.sleep(0.1)
                log.unlink(missing_ok=True)
                setup = start(str(self.setup), f"/D={windows_path(target)}", name="setup")
                try:
                    page = new_window(setup, [])
                    screen.display.press(page, "Return")  # Install
                    box = new_window(setup, [page])
                    said = texts("Quillmesh Connector Setup")
                    self.assertIn("Error opening file for writing", said)
                    self.assertNotIn("Ignore", said)
                    if choice == "Escape":
                        screen.display.press(box, "Escape")
                        # The page says the install was aborted; Cancel
                        # closes it.
                        deadline = time.monotonic() + 60
                        while setup.poll() is None and time.monotonic() < deadline:
                            time.sleep(2)
                            screen.display.press(page, "Escape")
                        self.assertEqual(setup.wait(timeout=10), unix_status(FAILED))
                        self.assertIn(
                            f"Could not write the files into {windows_path(target)}.",
                            log.read_text(encoding="utf-16"),
                        )
                        # Nothing installed: only the held file is left.
                        self.assertEqual(
                            [p.relative_to(target).as_posix() for p in target.rglob("*")],
                            ["~setup-new", "~setup-new/Run Connector.bat"],
                        )
                        self.assertFalse(has_entry())
                        continue
                    holder.kill()
                    holder.wait(timeout=60)
                    screen.display.press(box, "Return")  # Retry
                    deadline = time.monotonic() + 60
                    while setup.poll() is None and time.monotonic() < deadline:
                        time.sleep(2)
                        screen.display.press(page, "Return")  # Finish, once there
                    self.assertEqual(setup.wait(timeout=10), 0)
                    self.assertTrue((target / "Run Connector.bat").is_file())
                    self.assertFalse((target / "~setup-new").exists())
                    # The other tests expect the install in its default folder.
                    uninstall = [str(target / "Uninstall.exe"), "/S", f"_?={windows_path(target)}"]
                    self.assertEqual(wine_command(*uninstall), 0)
                finally:
                    setup.kill()
                    holder.kill()

    def test_pages_and_messages_follow_the_windows_language(self):
        # An install to upgrade, whose connector runs.
        self.assertEqual(wine_command(str(self.setup), "/S"), 0)
        folder = wine.user_folder(screen.prefix) / "AppData/Local/Programs/Quillmesh Connector"
        launcher, connector = self.running_connector(folder)
        try:
            for env, title, upgrade, in_use in (
                (
                    in_language("de_DE"),
                    "Installation von Quillmesh Connector",
                    "Klicken Sie auf „Weiter“, um fortzufahren.",
                    "Schließen Sie das Fenster des Programms",
                ),
                (
                    {},
                    "Quillmesh Connector Setup",
                    "Setup will replace it with version",
                    "is running from",
                ),
            ):
                with self.subTest(title):
                    setup = start(str(self.setup), env=env, name="setup")
                    try:
                        page = new_window(setup, [], title=title + " ?$")
                        self.assertIn(upgrade, texts(title, env))
                        screen.display.press(page, "Return")  # Next: no folder to choose
                        message = new_window(setup, [page], title=title + " ?$")
                        self.assertIn(in_use, texts(title, env))
                        screen.display.press(message, "Escape")
                        self.assertEqual(setup.wait(timeout=60), unix_status(CANCELLED))
                    finally:
                        setup.kill()
        finally:
            wine_command("taskkill", "/F", "/PID", connector)
            launcher.kill()

    def test_where_the_msi_is_installed_for_all_users_it_says_so_and_installs_nothing(self):
        self.assertEqual(wine_command("msiexec", "/i", windows_path(self.msi), "/qn"), 0)
        try:
            folder = wine.user_folder(screen.prefix) / "AppData/Local/Programs"
            before = files_with_times(folder), has_entry()
            setup = start(str(self.setup), name="setup")
            try:
                message = new_window(setup, [])
                self.assertIn(
                    "already installed for all users of this computer",
                    texts("Quillmesh Connector Setup"),
                )
                screen.display.press(message, "Return")
                self.assertEqual(setup.wait(timeout=60), unix_status(NEWER_INSTALLED))
            finally:
                setup.kill()
            self.assertEqual((files_with_times(folder), has_entry()), before)
        finally:
            wine_command("msiexec", "/x", windows_path(self.msi), "/qn")

    def test_the_licence_comes_first_and_cancel_asks_before_quitting(self):
        setup = start(str(self.licensed), name="setup")
        try:
            page = new_window(setup, [])
            shown = texts("Quillmesh Connector Setup")
            # (The licence's own text is in a rich edit control, whose text
            # Wine does not give out; test_setup reads the installed copy.)
            self.assertIn("License Agreement", shown)
            self.assertIn("Please review the license terms before installing", shown)
            screen.display.press(page, "Escape")
            question = new_window(setup, [page])
            self.assertIn("Are you sure you want to quit", texts("Quillmesh Connector Setup"))
            screen.display.press(question, "Return")  # Yes
            self.assertEqual(setup.wait(timeout=60), unix_status(CANCELLED))
        finally:
            setup.kill()

    def test_one_setup_at_a_time(self):
        first = start(str(self.setup), name="setup")
        try:
            page = new_window(first, [])
            # Silent, as a fleet tool runs it: retry later.
            self.assertEqual(wine_command(str(self.setup), "/S"), unix_status(RETRY_LATER))
            screen.display.press(page, "Escape")
            screen.display.press(new_window(first, [page]), "Return")  # Yes, quit
            self.assertEqual(first.wait(timeout=60), unix_status(CANCELLED))
        finally:
            first.kill()
        self.assertEqual(wine_command(str(self.setup), "/S"), 0)

    def test_over_a_newer_version_it_says_so_and_changes_nothing(self):
        folder = wine.user_folder(screen.prefix) / "AppData/Local/Programs/Quillmesh Connector"
        self.assertEqual(wine_command(str(self.newer), "/S"), 0)
        before = files_with_times(folder)
        env = in_language("de_DE")
        title = "Installation von Quillmesh Connector"
        setup = start(str(self.setup), env=env, name="setup")
        try:
            message = new_window(setup, [], title=title + " ?$")
            self.assertIn(
                "Quillmesh Connector 9.8.7, eine neuere Version, ist bereits in",
                " ".join(texts(title, env).split()),
            )
            screen.display.press(message, "Return")
            self.assertEqual(setup.wait(timeout=60), unix_status(NEWER_INSTALLED))
        finally:
            setup.kill()
        self.assertEqual(files_with_times(folder), before)
        # An admin who means it goes back, as the other tests expect.
        self.assertEqual(wine_command(str(self.setup), "/S", "/ALLOWDOWNGRADE"), 0)


NSIS_LANGUAGES = {
    "ENGLISH": ("English", "en_US"),
    "GERMAN": ("German", "de_DE"),
    "FRENCH": ("French", "fr_FR"),
    "SPANISH": ("Spanish", "es_ES"),
    "ITALIAN": ("Italian", "it_IT"),
    "JAPANESE": ("Japanese", "ja_JP"),
    "SIMPCHINESE": ("SimpChinese", "zh_CN"),
}
# Which of our messages names which button: message-box buttons by their
# control id, the wizard's by the NSIS string that labels them.
BUTTONS_NAMED = {
    "MSG_IN_USE": "Retry",
    "MSG_FINISHED": "MUI_BUTTONTEXT_FINISH",
    "MSG_UPGRADE": "^NextBtn",
}
# Where Wine's caption differs from the one Windows gives the same button.
WINE_NOT_WINDOWS = {("FRENCH", "Répéter"): "Réessayer"}
# Names in quotes that are not a button's: the Start menu's, in Chinese.
NOT_BUTTONS = {"开始"}


def caption(label):
    """A button's caption as a sentence names it: without its access key and
    the arrow of Next."""
    return re.sub(r"\(&.\)|&|\s*[<>]\s*", "", label).strip()


def nsis_labels(language):
    """The wizard's button labels in `language`, from the NSIS that builds
    the setup program: its language file and its Modern UI strings."""
    info = subprocess.run(["makensis", "-HDRINFO"], capture_output=True, text=True).stdout
    files = pathlib.Path(re.search(r"NSISDIR=([^,\s]+)", info)[1]) / "Contrib/Language files"
    nlf = (files / f"{language}.nlf").read_text(encoding="utf-8-sig").splitlines()
    labels = {name[2:]: nlf[i + 1] for i, name in enumerate(nlf) if name.startswith("# ^")}
    nsh = (files / f"{language}.nsh").read_text(encoding="utf-8-sig")
    labels.update(re.findall(r'LangFileString\}\s+(\w+)\s+"(.*)"', nsh))
    return {name: caption(label) for name, label in labels.items()}


def message_box_captions(locale):
    """Retry's and Cancel's captions in message boxes, as Windows (here Wine)
    labels them for a user of `locale`."""
    with open(WORK / f"captions-{time.monotonic_ns()}.out", "wb") as out:
        subprocess.run(
            [WINE_LOADER, str(TEST_TOOL), "captions"],
            env=on_screen(in_language(locale)),
            stdin=subprocess.DEVNULL,
            stdout=out,
            check=True,
            timeout=120,
        )
    retry, cancel = pathlib.Path(out.name).read_text(encoding="utf-8").splitlines()
    return {"Retry": caption(retry), "Cancel": caption(cancel)}


class ButtonNames(unittest.TestCase):
    """A message that tells the user to click a button names it as the
    button reads, in every language: the wizard's buttons as NSIS labels
    them, the message box's as Windows does."""

    MESSAGES = pathlib.Path(__file__).parents[2] / "packaging/nsis/messages.nsh"

    def test_every_button_a_message_names_is_there_by_that_name(self):
        messages = {}
        for name, language, text in re.findall(
            r'(?m)^LangString (\w+) \$\{LANG_(\w+)\} "(.*)"$',
            self.MESSAGES.read_text(encoding="utf-8"),
        ):
            messages.setdefault(language, {})[name] = text
        self.assertEqual(set(messages), set(NSIS_LANGUAGES))
        for language, (nsis_name, locale) in NSIS_LANGUAGES.items():
            captions = {**nsis_labels(nsis_name), **message_box_captions(locale)}
            for (where, wine_caption), windows_caption in WINE_NOT_WINDOWS.items():
                if where == language and captions["Retry"] == wine_caption:
                    captions["Retry"] = windows_caption
            for message, button in BUTTONS_NAMED.items():
                with self.subTest(language=language, message=message):
                    self.assertIn(captions[button], messages[language][message])
            # A name in quotes or brackets is always a button's.
            for message, text in messages[language].items():
                for quoted in re.findall(r"„(.+?)“|«\s?(.+?)\s?»|\[(.+?)\]|“(.+?)”", text):
                    name = "".join(quoted)
                    if name not in NOT_BUTTONS:
                        with self.subTest(language=language, message=message, quoted=name):
                            self.assertTrue(name in captions.values(), f"no button reads {name}")


if __name__ == "__main__":
    unittest.main()
