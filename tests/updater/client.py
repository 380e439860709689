"""Runs Quillmesh Update.exe under Wine for the tests, its output as text."""

import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "wine"))
import wine_run  # noqa: E402
from wine_run import windows_path  # noqa: E402

UPDATER = pathlib.Path(os.environ["UPDATER_EXE"])


def run(*args, env=None, timeout=120, updater=UPDATER):
    result = wine_run.run(updater, args, env=env, timeout=timeout)
    result.stdout, result.stderr = result.stdout.decode("utf-8"), result.stderr.decode("utf-8")
    return result


def reg(*args):
    """Runs Windows' reg with these arguments; it must succeed."""
    result = wine_run.run("reg", args)
    assert result.status == 0, (args, result.stdout, result.stderr)


def init(metadata, root):
    return run("--metadata-dir", windows_path(metadata), "init", windows_path(root))


def download_arguments(metadata, server, targets, names):
    """The download command's arguments for `names` from `server`
    (metadata/ and targets/ under its address), in an order of their own."""
    options = [arg for name in names for arg in ("--target-name", name)]
    return [
        "--target-dir",
        windows_path(targets),
        *options,
        "--metadata-url",
        server.url + "/metadata",
        "--target-base-url",
        server.url + "/targets/",
        "--metadata-dir",
        windows_path(metadata),
        "download",
    ]


def download(metadata, server, targets, names, env=None, timeout=120):
    return run(*download_arguments(metadata, server, targets, names), env=env, timeout=timeout)
