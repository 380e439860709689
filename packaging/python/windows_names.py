"""What Windows cannot hold, found in py\\ before anything ships: two paths
that differ only in case (on Windows one would silently replace the other),
names that Windows refuses or changes, and paths too long for a program
that does not opt into long paths."""

import re
import sys

from failure import Failure

# Device names, with or without an extension.
DEVICES = {"CON", "PRN", "AUX", "NUL"} | {f"{d}{n}" for d in ("COM", "LPT") for n in range(1, 10)}
NOT_IN_A_NAME = re.compile(r'[<>:"|?*\x00-\x1f]')
# MAX_PATH less the terminating null.
LONGEST_PATH = 259
# The longest account name Windows allows: the per-user install folder is
# longest for it.
LONGEST_USER = 20


def longest_install_folder(product):
    """The longest of the default install folders: the setup program's, for
    an account name of the longest length."""
    per_user = f"C:\\Users\\{'u' * LONGEST_USER}\\AppData\\Local\\Programs\\{product}"
    per_machine = f"C:\\Program Files\\{product}"
    return max(per_user, per_machine, key=len)


def problem(name):
    if NOT_IN_A_NAME.search(name):
        return 'holds a character that Windows allows in no name (<>:"|?* or a control character)'
    if name.endswith((".", " ")):
        return "ends with a dot or a space, which Windows takes away"
    if name.split(".")[0].rstrip(" ").upper() in DEVICES:
        return "is a device name on Windows, which no file can have"
    return None


def check(py, product):
    """Refuses the first name that Windows cannot hold, and the first two
    paths that differ only in case; warns of each file whose path passes
    MAX_PATH in the longest default install folder."""
    folder = longest_install_folder(product)
    seen = {}
    for path in sorted(py.rglob("*")):
        relative = "py\\" + path.relative_to(py).as_posix().replace("/", "\\")
        why = problem(path.name)
        if why:
            raise Failure(f"{relative} {why}")
        other = seen.setdefault(relative.lower(), relative)
        if other != relative:
            raise Failure(
                f"{other} and {relative} differ only in case: on Windows they are one file, "
                "and one would replace the other"
            )
        full = f"{folder}\\{relative}"
        if path.is_file() and len(full) > LONGEST_PATH:
            print(
                f"Warning: {relative} is {len(full)} characters long in {folder}, more than "
                f"Windows' {LONGEST_PATH}: programs that do not opt into long paths cannot open it",
                file=sys.stderr,
            )
