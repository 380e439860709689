"""The tests' packages and install folders: install folders laid out with
the stand-in, this build's packages (made once per test run, then only
read), made again by cpack (as the next version, or with many modules),
and whole builds of the sources as a builder makes them.

`python3 packages.py` makes this build's packages; CTest runs it as the
wine-packages fixture, before the modules that read them."""

import os
import pathlib
import shutil
import subprocess
import zipfile

from product import LAUNCHER_NAME, PACKAGE, SCRIPT_NAME
from wine_run import LAUNCHER_EXE, STANDIN_EXE, WORK, fresh_folder, windows_path


SOURCE = pathlib.Path(os.environ["PROJECT_SOURCE_DIR"])
# cpack options that make this build's packages once more as the next version.
NEWER_VERSION = [
    *["-D", "CPACK_PACKAGE_VERSION=9.8.7", "-D", "CPACK_PACKAGE_VERSION_MAJOR=9"],
    *["-D", "CPACK_PACKAGE_VERSION_MINOR=8", "-D", "CPACK_PACKAGE_VERSION_PATCH=7"],
]
# This build's packages as CPack makes them (the zip, the setup program, the
# MSI); and as the next version, the setup program newer-setup.exe and the
# MSI newer.msi, with the files that MSI installs staged by cpack under
# _CPack_Packages. The tests only read them.
PACKAGES = pathlib.Path(os.environ.get("TEST_PACKAGES_DIR", WORK / "packages"))
THIS_VERSION, NEXT_VERSION = PACKAGES / "this version", PACKAGES / "next version"
THIS_ZIP, THIS_SETUP, THIS_MSI = (
    THIS_VERSION / f"{PACKAGE}{kind}" for kind in (".zip", "-setup.exe", ".msi")
)
NEXT_NAME = "newer"  # the next version's packages' file name, and its staging folder's
NEXT_SETUP, NEXT_MSI = NEXT_VERSION / f"{NEXT_NAME}-setup.exe", NEXT_VERSION / f"{NEXT_NAME}.msi"
# What only the tests need: out of reach for the build without them.
TEST_RIG = {"tmux", "Xvfb", "xdotool", "black", "clang-format", "gcc", "g++", "cc", "c++"}


def cpack(into, *options, config=None):
    """Makes the packages into `into`: this build's, or those of the build
    whose CPack configuration is `config`."""
    config = config or os.environ["CPACK_CONFIG"]
    done = subprocess.run(
        [os.environ["CPACK_COMMAND"], "--config", str(config), "-B", str(into), *options],
        capture_output=True,
        text=True,
        timeout=300,
    )
    if done.returncode != 0:
        raise AssertionError(f"cpack failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")


def make_packages():
    """Makes this build's packages afresh: as this version, and as the next."""
    next_version = [
        "-G",
        "NSIS;External",
        "-D",
        f"CPACK_PACKAGE_FILE_NAME={NEXT_NAME}",
        *NEWER_VERSION,
    ]
    for folder, options in ((THIS_VERSION, []), (NEXT_VERSION, next_version)):
        shutil.rmtree(folder, ignore_errors=True)
        cpack(folder, *options)


def packages_with_modules(generator):
    """This build's package (cpack `generator`) made with a py\\ of modules
    beside the demo one, and once more as the next version, which no longer
    has package9: their folders, holding modules.* and newer.*. The py\\ has
    python312.dll, and in Lib\\site-packages package0 to package9 of 30
    modules each, __init__ included."""
    made = []
    for name, packages, options in (("modules", 10, []), ("newer", 9, NEWER_VERSION)):
        folder = fresh_folder(f"{generator.replace(';', ' and ')} {name}")
        python = folder / "py"
        python.mkdir()
        (python / "python312.dll").write_bytes(b"MZ stands in for the interpreter's DLL")
        for package in (python / f"Lib/site-packages/package{n}" for n in range(packages)):
            package.mkdir(parents=True)
            for module in ["__init__", *(f"module{n}" for n in range(29))]:
                (package / f"{module}.py").write_text(f"# {package.name}.{module}\n")
        cpack(
            folder,
            *["-G", generator, "-D", f"CPACK_PACKAGE_FILE_NAME={name}", *options],
            *["-D", f"CPACK_INSTALLED_DIRECTORIES={python};py"],
        )
        made.append(folder)
    return made


def write_bytecode(folder):
    """Writes what Python 3.12 writes on import beside each module under
    `folder`: __pycache__\\<module>.cpython-312.pyc, and its optimised form."""
    for module in list(folder.rglob("*.py")):
        cache = module.parent / "__pycache__"
        cache.mkdir(exist_ok=True)
        for tag in ("cpython-312", "cpython-312.opt-1"):
            (cache / f"{module.stem}.{tag}.pyc").write_bytes(b"\xcb\r\r\n bytecode")


def add_users_files(folder):
    """Files of the user's among the installed modules: a note, and a module
    of the user's own with its bytecode. Returns a check that a path (relative
    to `folder`) is one of the user's."""
    package = folder / "py/Lib/site-packages/package1"
    (package / "notes.txt").write_text("the user's own\n")
    (package / "own_module.py").write_text("# the user's own\n")
    (package / "__pycache__").mkdir(exist_ok=True)
    (package / "__pycache__/own_module.cpython-312.pyc").write_bytes(b"the user's own bytecode")
    return lambda path: pathlib.Path(path).name.startswith(("notes.txt", "own_module."))


def install_folder(folder, python=True, script=True):
    """Lays out an install folder; returns the launcher's path in it."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    launcher = folder / LAUNCHER_NAME
    shutil.copyfile(LAUNCHER_EXE, launcher)
    if python:
        (folder / "py").mkdir(exist_ok=True)
        shutil.copyfile(STANDIN_EXE, folder / "py" / "python.exe")
    if script:
        (folder / SCRIPT_NAME).write_text("# test connector script\n")
    return launcher


def deep_install_folder(name, module_path_length):
    """An install folder whose launcher's module path has exactly that length."""
    base = fresh_folder(name)
    # Z: plus the Unix path of the launcher, split into components Linux accepts.
    remaining = module_path_length - len(windows_path(base)) - len("\\" + LAUNCHER_NAME)
    folder = base
    while remaining > 0:
        part = min(remaining - 1, 200)
        folder = folder / ("d" * part)
        remaining -= part + 1
    assert remaining == 0, "no such length from this base"
    launcher = install_folder(folder)
    assert len(windows_path(launcher)) == module_path_length
    return launcher


def without_test_rig(folder):
    """A PATH of every program on this one but the test rig's (and the host
    compilers), as links in `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    for directory in os.environ["PATH"].split(os.pathsep):
        for program in pathlib.Path(directory).glob("*") if os.path.isdir(directory) else []:
            name = program.name
            hidden = name in TEST_RIG or name.startswith(("clang", "x86_64-linux-gnu-g"))
            if not hidden and os.access(program, os.X_OK) and not (folder / name).exists():
                (folder / name).symlink_to(program)
    return str(folder)


def build(folder, *options, path=None, env=None, cwd=None, source=SOURCE):
    """Configures, builds and packages the sources with BUILD_TESTING off;
    returns the package folder. `env` adds to the environment; `cwd` is
    where cmake is run; `source` is another copy of the sources; the output
    of every step is kept in `folder`.log."""
    env = dict(os.environ, PATH=path or os.environ["PATH"], **(env or {}))
    log = pathlib.Path(f"{folder}.log")
    log.write_text("")
    for command in (
        ["cmake", "-S", str(source), "-B", str(folder), "-DBUILD_TESTING=OFF"]
        + ["-DCMAKE_TOOLCHAIN_FILE=" + os.environ["TOOLCHAIN_FILE"], *options],
        ["cmake", "--build", str(folder), "--parallel", "2"],
        ["cpack", "--config", str(folder / "CPackConfig.cmake"), "-B", str(folder / "package")],
    ):
        done = subprocess.run(
            command, env=env, cwd=cwd, capture_output=True, text=True, timeout=600
        )
        with log.open("a") as output:
            output.write(done.stdout + done.stderr)
        if done.returncode != 0:
            raise AssertionError(
                f"{command[:2]} failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}"
            )
    return folder / "package"


def replace_in_zip(package, name, change):
    """The zip `package` rewritten with the bytes of its entry `name` passed
    through `change`."""
    with zipfile.ZipFile(package) as source:
        entries = [(info, source.read(info)) for info in source.infolist()]
    with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as target:
        for info, data in entries:
            target.writestr(info, change(data) if info.filename == name else data)


def zipped_launcher(package, into):
    """The launcher as the zip `package` holds it, written into `into`."""
    with zipfile.ZipFile(package) as archive:
        launcher = archive.read(f"Quillmesh Connector/{LAUNCHER_NAME}")
    (into / LAUNCHER_NAME).write_bytes(launcher)
    return into / LAUNCHER_NAME


if __name__ == "__main__":
    make_packages()
