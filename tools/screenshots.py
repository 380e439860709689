"""Renders what a user sees after a double-click on the launcher: the console
window of a normal start, of a start failure and of a connector that ends
with an error; and the setup program's folder page, its finish page and its
message while the connector runs; as PNG files. Run through
tools/screenshots.sh, which builds and lays out the install folder and makes
the setup program first.

usage: screenshots.py INSTALL_FOLDER SETUP OUTPUT_FOLDER WORK_FOLDER PRODUCT LAUNCHER
"""

import pathlib
import shutil
import subprocess
import sys
import time

import wine

TITLE = "Quillmesh Connector"


def picture_window(display, prefix, launcher, picture, env, settle, key):
    """Double-clicks the launcher, pictures its window once it has settled,
    then lets it end (pressing `key` in it, if given)."""
    # Its own streams go to the work folder, beside the prefix.
    start = display.double_click(prefix, launcher, prefix.parent / f"{picture.stem}.out", env)
    window = display.window_of(start, TITLE, 60)
    if window is None:
        raise SystemExit(f"no window titled {TITLE} appeared for {launcher}")
    time.sleep(settle)
    display.picture(picture)
    if key:
        display.press(window, key)
    start.wait(timeout=60)
    print(f"{picture}: exit status {start.returncode}")


def picture_setup(display, prefix, setup, picture, keys, settle):
    """Starts the setup program as a user does, presses `keys` in its window
    (each followed by `settle` seconds), then pictures the screen."""
    title = f"{TITLE} Setup ?"  # NSIS ends its window's title with a space
    started = display.double_click(prefix, setup, prefix.parent / f"{picture.stem}.out")
    try:
        window = display.window_of(started, title, 60)
        if window is None:
            raise SystemExit(f"no window titled {title} appeared for {setup}")
        time.sleep(settle)
        for key in keys:
            display.press(window, key)
            time.sleep(settle)
        display.picture(picture)
        print(f"{picture}: pictured")
    finally:
        started.kill()


def main(install_folder, setup, output, work, product, launcher):
    output, work, setup = pathlib.Path(output), pathlib.Path(work), pathlib.Path(setup)
    output.mkdir(parents=True, exist_ok=True)
    pictures = [
        # picture, install folder without py, stand-in's settings, key
        # The stand-in stays a moment, as the connector would, so the window
        # can be pictured while it runs.
        ("normal-start.png", False, {"STANDIN_SLEEP_MS": "6000"}, None),
        ("start-failure.png", True, {}, "x"),
        ("connector-failure.png", False, {"STANDIN_EXIT": "1"}, "x"),
    ]
    # One display and prefix for each picture: under twm, the third window
    # on one display was never shown.
    for picture, without_py, env, key in pictures:
        display = wine.VirtualDisplay(window_manager=True)
        prefix = work / "wine-prefix"
        try:
            wine.start(prefix, display)
            # Where the setup program puts it, so the paths on screen are a user's.
            install = wine.user_folder(prefix) / "AppData/Local/Programs" / product
            shutil.copytree(install_folder, install)
            if without_py:
                shutil.rmtree(install / "py")
            picture_window(
                display, prefix, install / launcher, output / picture, env, settle=2, key=key
            )
        finally:
            wine.stop(prefix)
            display.close()

    # The setup program: its first page, its last, and its message while the
    # connector runs from the install it would replace.
    for picture, keys, running in (
        ("setup-folder-page.png", [], False),
        ("setup-finish-page.png", ["Return"], False),
        ("setup-in-use.png", ["Return"], True),
    ):
        display = wine.VirtualDisplay(window_manager=True)
        prefix = work / "wine-prefix"
        try:
            wine.start(prefix, display)
            if running:
                subprocess.run(
                    [wine.LOADER, str(setup), "/S"],
                    env=wine.environment(prefix),
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    check=True,
                    timeout=120,
                )
                install = wine.user_folder(prefix) / "AppData/Local/Programs" / product
                connector = display.double_click(
                    prefix,
                    install / launcher,
                    work / "connector.out",
                    {"STANDIN_SLEEP_MS": "120000"},
                )
                display.window_of(connector, TITLE, 60)
            picture_setup(display, prefix, setup, output / picture, keys, settle=4)
        finally:
            wine.stop(prefix)
            display.close()


if __name__ == "__main__":
    if len(sys.argv) != 7:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
