"""What the product is called and says, as the tests expect it byte for byte:
its version and packages' names, the launcher's names and texts, and the
installers' exit statuses. CTest passes PROJECT_VERSION."""

import os

VERSION = os.environ["PROJECT_VERSION"]
# The packages of this build (a demo: it ships the stand-in), and of a
# release build of the same version.
PACKAGE = f"Quillmesh-Connector-{VERSION}-win64-demo"
RELEASE = f"Quillmesh-Connector-{VERSION}-win64"
# The demo's winget identifier.
IDENTIFIER = "Quillmesh.QuillmeshConnector-demo"


LAUNCHER_NAME = "Quillmesh Connector.exe"
UPDATER_NAME = "Quillmesh Update.exe"
SCRIPT_NAME = "quillmesh-connector.py"
# The texts users see, as they reach a file or pipe (text mode: CRLF).
BANNER = b"Quillmesh Connector starting...\r\n\r\n"
FOLDER_FAILURE = b"Could not locate this program's folder.\r\n"
PATH_FAILURE = b"Unexpected install path.\r\n"
TITLE = "Quillmesh Connector"


def start_failure(error):
    return (
        b"Could not start the bundled Python (error %d).\r\n"
        b"Try double-clicking 'Run Connector.bat' in the same folder.\r\n" % error
    )


# What the launcher adds in a console of its own: after its own failure, or
# the connector's (its exit code in decimal and hex), before it waits.
PROMPT = "Press any key to close this window."
CONNECTOR_FAILED_3 = [
    "The Quillmesh Connector ended with an error (exit code 3, 0x00000003).",
    "See the messages above.",
]
CONNECTOR_CRASHED = [
    "The Quillmesh Connector ended with an error (exit code 3221225477, 0xC0000005).",
    "See the messages above.",
]


def screen_lines(text):
    """A text as its lines on a console's screen."""
    return [line for line in text.decode("utf-8").splitlines() if line]


# The setup program's and its uninstaller's exit statuses, by outcome: those
# of Windows Installer with the same meaning (0 is success).
CANCELLED, FAILED, RETRY_LATER, NEWER_INSTALLED = 1602, 1603, 1618, 1638
