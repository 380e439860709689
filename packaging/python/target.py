"""The target that py\\ is built for: the zip's CPython on 64-bit Windows,
never the build machine's Python. Markers, Requires-Python and the
dependencies of each wheel are judged for it here, and only here."""

from packaging.markers import UndefinedComparison, UndefinedEnvironmentName
from packaging.requirements import InvalidRequirement, Requirement
from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

from failure import Failure

# What platform.release() and platform.version() give on Windows 10 22H2,
# the oldest Windows the connector supports: markers on them are judged so.
WINDOWS_RELEASE = "10"
WINDOWS_VERSION = "10.0.19045"


def environment(version):
    """The marker environment of CPython `version` (X.Y.Z, or a pre-release
    such as 3.13.0rc2) on 64-bit Windows."""
    return {
        "implementation_name": "cpython",
        "implementation_version": version,
        "os_name": "nt",
        "platform_machine": "AMD64",
        "platform_python_implementation": "CPython",
        "platform_release": WINDOWS_RELEASE,
        "platform_system": "Windows",
        "platform_version": WINDOWS_VERSION,
        "python_full_version": version,
        "python_version": ".".join(version.split(".")[:2]),
        "sys_platform": "win32",
    }


def holds(marker, environment, where, extras=("",)):
    """Whether `marker` holds on the target with any of `extras`."""
    try:
        return any(marker.evaluate({**environment, "extra": extra}) for extra in extras)
    except (InvalidVersion, InvalidSpecifier, UndefinedComparison, UndefinedEnvironmentName) as e:
        raise Failure(f"{where}: the marker {marker} cannot be judged for the target ({e})")


def check_python(who, requires_python, version):
    try:
        specifier = SpecifierSet(requires_python)
    except InvalidSpecifier:
        raise Failure(f"{who} has an invalid Requires-Python: {requires_python}")
    # As pip and the interpreter judge it: by the release (3.13.0 for
    # 3.13.0rc2), so that a pre-release takes the packages of its release.
    if not specifier.contains(Version(version).base_version, prereleases=True):
        raise Failure(f"{who} requires Python {requires_python}, not the target's {version}")


def dependencies(pins, metadata, environment, version):
    """Checks that every wheel takes the target's Python and that every
    Requires-Dist that holds on the target (with the extras asked for) is
    satisfied by a pin; returns {name: [names it depends on]}."""
    extras = {name: set(p.requirement.extras) for name, p in pins.items()}
    depends = {name: set() for name in pins}
    for name, meta in metadata.items():
        if meta.get("Requires-Python"):
            check_python(f"{meta['Name']} {meta['Version']}", meta["Requires-Python"], version)
    changed = True
    while changed:
        changed = False
        for name, meta in metadata.items():
            who = f"{meta['Name']} {meta['Version']}"
            for line in meta.get_all("Requires-Dist") or []:
                try:
                    dependency = Requirement(line)
                except (InvalidRequirement, InvalidSpecifier) as error:
                    raise Failure(f"{who} has an invalid Requires-Dist: {line} ({error})")
                if dependency.marker and not holds(
                    dependency.marker, environment, who, sorted(extras[name]) or [""]
                ):
                    continue
                wanted = canonicalize_name(dependency.name)
                if wanted not in pins or not dependency.specifier.contains(
                    pins[wanted].version, prereleases=True
                ):
                    have = f" (pinned: {pins[wanted].version})" if wanted in pins else ""
                    raise Failure(
                        f"{who} requires {dependency} on the target, which "
                        f"QUILLMESH_PYTHON_REQUIREMENTS does not satisfy{have}"
                    )
                depends[name].add(wanted)
                if not dependency.extras <= extras[wanted]:
                    extras[wanted] |= dependency.extras
                    changed = True
    return {name: sorted(d) for name, d in depends.items()}
