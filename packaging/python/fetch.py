"""The pinned inputs, fetched and checked: the embeddable zip against its
SHA-256, and one wheel of each pinned requirement for the target, from an
index or a folder, against the lock's hashes.

pip only downloads here. It runs isolated and with no configuration file at
all (PIP_CONFIG_FILE is the null device), so nothing of the build machine's
pip settings can add, remove or change a source. An index's user and token
come from QUILLMESH_PYTHON_INDEX_USER and QUILLMESH_PYTHON_INDEX_TOKEN, or
from ~/.netrc, and are written to no file of the build."""

import base64
import contextlib
import hashlib
import netrc
import os
import pathlib
import re
import shutil
import ssl
import subprocess
import tempfile
import urllib.error
import urllib.parse
import urllib.request

from packaging.utils import InvalidWheelFilename, canonicalize_name, parse_wheel_filename
from packaging.version import Version

from failure import Failure, hide_credentials

# Debian's own interpreter and pip: not whichever python3 is first on PATH.
PIP = ["/usr/bin/python3", "-m", "pip"]
PUBLIC_INDEX = "https://pypi.org/simple"
PUBLIC_HOST = "pypi.org"
# The index's user, token and host, taken out of this process's environment
# before any program is started (take_credentials): only pip, through its
# netrc file, ever has them.
CREDENTIALS = {"user": "", "token": "", "host": ""}
CREDENTIAL_SETTINGS = {
    "user": "QUILLMESH_PYTHON_INDEX_USER",
    "token": "QUILLMESH_PYTHON_INDEX_TOKEN",
    "host": "QUILLMESH_PYTHON_INDEX_HOST",
}


def take_credentials():
    """Moves the index's credentials from the environment into CREDENTIALS,
    so that no program this assembly starts inherits them; refuses a value
    that no netrc file can carry."""
    for key, name in CREDENTIAL_SETTINGS.items():
        CREDENTIALS[key] = os.environ.pop(name, "")
        if re.search(r"[\x00-\x08\x0a-\x1f\x7f]", CREDENTIALS[key]):
            raise Failure(
                f"{name} holds a line break or another control character, which no netrc "
                "file can carry: give it without"
            )


def netrc_word(text):
    """A netrc token that Python's netrc reader (and so pip's) reads back as
    `text`, whatever it holds: quoted, with a backslash before \\ and "."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def record_hash(data):
    """A RECORD row's hash of `data`, as wheels and installers write it."""
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode()


def is_url(source):
    return re.match(r"(https?|file)://", source) is not None


def embeddable_zip(source, pinned, downloads):
    """The zip, copied or downloaded once into a folder named by its pinned
    SHA-256: a new zip behind the same address, with its new pin, is
    fetched anew, and a copy that does not match is never kept."""
    pinned = pinned.lower()
    name = urllib.parse.unquote(pathlib.PurePosixPath(urllib.parse.urlsplit(source).path).name)
    target = downloads / pinned / name
    if not (target.is_file() and sha256(target) == pinned):
        target.parent.mkdir(parents=True, exist_ok=True)
        partial = target.with_name(name + ".part")
        if is_url(source):
            try:
                with urllib.request.urlopen(source, timeout=120) as answer:
                    partial.write_bytes(answer.read())
            except OSError as error:
                raise Failure(f"Could not download {hide_credentials(source)}: {error}")
        elif pathlib.Path(source).is_file():
            shutil.copyfile(source, partial)
        else:
            raise Failure(f"QUILLMESH_PYTHON_EMBED: no such file: {source}")
        partial.replace(target)
    actual = sha256(target)
    if actual != pinned:
        target.unlink()
        raise Failure(
            f"{name} is not the pinned Python: its SHA-256 is {actual}, "
            f"QUILLMESH_PYTHON_EMBED_SHA256 is {pinned}. Nothing was read from it."
        )
    return target


def token_host(indexes):
    """The one host that the index token is for: QUILLMESH_PYTHON_INDEX_HOST,
    else the main index's, unless that is the public one: then the host must
    be named. A token sent to every index would reach the public one."""
    hosts = [urllib.parse.urlsplit(i).hostname for i in indexes]
    named = CREDENTIALS["host"]
    if named:
        if named not in hosts:
            raise Failure(
                f"QUILLMESH_PYTHON_INDEX_HOST is {named}, the host of no index of this build "
                f"({', '.join(hosts)}): the token would go nowhere"
            )
        return named
    if hosts[0] == PUBLIC_HOST:
        raise Failure(
            "QUILLMESH_PYTHON_INDEX_TOKEN is set, and the main index is the public one: name "
            f"the host the token is for in QUILLMESH_PYTHON_INDEX_HOST ({', '.join(hosts)})"
        )
    return hosts[0]


@contextlib.contextmanager
def credentials(indexes):
    """The environment for pip: no configuration file, a private temporary
    folder for all that pip writes, gone when pip is (also when a signal
    ends the assembly), and in it the index's user and token, when given,
    in a netrc file for the one host they are for."""
    # Nor does the machine's choice of CA for requests: it would override
    # the CA named for the index (QUILLMESH_PYTHON_INDEX_CA).
    unset = ("PYTHON", "PIP_", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")
    env = {k: v for k, v in os.environ.items() if not k.startswith(unset)}
    env["PIP_CONFIG_FILE"] = os.devnull
    token = CREDENTIALS["token"] if indexes else ""
    host = token_host(indexes) if token else None
    with tempfile.TemporaryDirectory(prefix="quillmesh-pip-") as private:
        env["TMPDIR"] = private
        if not token:
            yield env, []
            return
        netrc = pathlib.Path(private) / "netrc"
        netrc.touch(mode=0o600)
        user = CREDENTIALS["user"] or "__token__"
        netrc.write_text(f"machine {host} login {netrc_word(user)} password {netrc_word(token)}\n")
        yield dict(env, NETRC=str(netrc)), [token]


def certificate_failure(output, index_ca):
    """pip could not trust an index's TLS certificate: say so, and how."""
    if "CERTIFICATE_VERIFY_FAILED" in output or "certificate verify failed" in output:
        trusted = f"the CA bundle {index_ca}" if index_ca else "this machine's CA certificates"
        raise Failure(
            f"An index's TLS certificate is not trusted by {trusted}: where a network inspects "
            "TLS, or the index has a CA of its own, name its CA bundle (PEM) in "
            "QUILLMESH_PYTHON_INDEX_CA"
        )


def refusal(index, name, env, index_ca=""):
    """pip takes an index that refuses it for one that has no such package:
    asks the index once more, with the same credentials, to tell the two
    apart."""
    request = urllib.request.Request(f"{index.rstrip('/')}/{canonicalize_name(name)}/")
    host = urllib.parse.urlsplit(index).hostname
    netrc_file = env.get("NETRC") or os.path.expanduser("~/.netrc")
    try:
        login = netrc.netrc(netrc_file).authenticators(host) if os.path.isfile(netrc_file) else None
    except (netrc.NetrcParseError, OSError):
        login = None
    if login:
        secret = base64.b64encode(f"{login[0]}:{login[2]}".encode()).decode()
        request.add_header("Authorization", f"Basic {secret}")
    context = ssl.create_default_context(cafile=index_ca) if index_ca else None
    try:
        urllib.request.urlopen(request, timeout=30, context=context).close()
    except urllib.error.HTTPError as error:
        if error.code in (401, 403):
            given = "the user and token given" if login else "no credentials"
            raise Failure(
                f"{hide_credentials(index)} refused access (HTTP {error.code}) with {given}. "
                "Give its user and token in QUILLMESH_PYTHON_INDEX_USER and "
                "QUILLMESH_PYTHON_INDEX_TOKEN (read from the environment at build time), or "
                "in ~/.netrc"
            )
    except OSError:
        pass


def pip(arguments, env, secrets, log):
    done = subprocess.run(
        [
            *PIP,
            "--isolated",
            "--no-cache-dir",
            "--disable-pip-version-check",
            "--no-input",
            *arguments,
        ],
        capture_output=True,
        text=True,
        env=env,
    )
    output = hide_credentials(done.stdout + done.stderr)
    for secret in secrets:
        output = output.replace(secret, "****")
    with open(log, "a", encoding="utf-8") as out:
        out.write(f"$ pip {hide_credentials(' '.join(arguments))}\n{output}\n")
    return done.returncode, output


def cached(cache, pin, major_minor):
    """The folder of `cache` for what pip chooses for `pin` on the target:
    its choice follows from the pin, its hashes and the target alone."""
    said = f"{canonicalize_name(pin.requirement.name)}=={pin.version} cp{major_minor} win_amd64 "
    said += " ".join(sorted(pin.hashes))
    return pathlib.Path(cache) / hashlib.sha256(said.encode()).hexdigest()


def wheels(pins, sources, version, into, log, cache=""):
    """One wheel for the target of each pin, downloaded by pip with the
    lock's hashes and checked once more here: {name: wheel}. With `cache`
    (a folder), the wheel that pip chose for the same pin and target before
    is taken from there, and each one downloaded is kept there. Requires-
    Python is left to the caller, who judges it for the target's exact
    version."""
    major_minor = "".join(version.split(".")[:2])
    wanted = {}
    for name, p in pins.items():
        kept = list(cached(cache, p, major_minor).glob("*.whl")) if cache else []
        if len(kept) == 1:
            shutil.copy(kept[0], into)
        else:
            wanted[name] = p
    if wanted:
        download(wanted, sources, version, into, log)
    found = checked(pins, version, into)
    for name in wanted if cache else ():
        folder = cached(cache, pins[name], major_minor)
        shutil.rmtree(folder, ignore_errors=True)
        incoming = folder.with_name(folder.name + ".new")
        shutil.rmtree(incoming, ignore_errors=True)
        incoming.mkdir(parents=True)
        shutil.copy(found[name], incoming)
        incoming.rename(folder)
    return found


def download(pins, sources, version, into, log):
    """pip's download of the pins' wheels for the target into `into`."""
    locked = into / "locked-requirements.txt"
    locked.write_text(
        "".join(
            f"{p.requirement.name}=={p.version}"
            + "".join(f" --hash=sha256:{h}" for h in p.hashes)
            + "\n"
            for p in pins.values()
        )
    )
    if sources.get("find_links"):
        indexes, where = [], ["--no-index", "--find-links", sources["find_links"]]
    else:
        indexes = [sources.get("index_url") or PUBLIC_INDEX, *sources.get("extra_index_urls", [])]
        where = ["--index-url", indexes[0]]
        for extra in indexes[1:]:
            where += ["--extra-index-url", extra]
        # pip runs isolated: the CA it trusts is named here, or is certifi's.
        if sources.get("index_ca"):
            where += ["--cert", sources["index_ca"]]
    major_minor = "".join(version.split(".")[:2])
    target = f"CPython {version} on 64-bit Windows (win_amd64)"
    with credentials(indexes) as (env, secrets):
        status, output = pip(
            [
                "download",
                *["--no-deps", "--require-hashes", "--ignore-requires-python"],
                *[
                    "--platform",
                    "win_amd64",
                    "--python-version",
                    major_minor,
                    "--implementation",
                    "cp",
                ],
                *["--abi", f"cp{major_minor}", "--abi", "abi3", "--abi", "none"],
                "--only-binary=:all:",
                *where,
                *["--dest", str(into), "-r", str(locked)],
            ],
            env,
            secrets,
            log,
        )
        if status != 0:
            certificate_failure(output, sources.get("index_ca"))
        missing = re.search(r"No matching distribution found for (\S+)", output)
        if status != 0 and missing:
            # Asked while the credentials are there, as pip had them.
            for index in indexes:
                refusal(index, missing.group(1).split("=")[0], env, sources.get("index_ca"))
            searched = " nor ".join(map(hide_credentials, indexes)) or hide_credentials(
                sources["find_links"]
            )
            raise Failure(f"No wheel of {missing.group(1)} for {target}: {searched} has none")
    if status != 0:
        if "DO NOT MATCH THE HASHES" in output:
            raise Failure(
                "A wheel does not match the hashes of QUILLMESH_PYTHON_REQUIREMENTS:\n"
                + output[output.index("THESE PACKAGES") :].strip()
            )
        raise Failure(f"pip could not download the wheels for {target}:\n{output.strip()}")


def checked(pins, version, into):
    """The wheel of each pin in `into`, each checked against the pin's
    version and hashes: {name: wheel}."""
    target = f"CPython {version} on 64-bit Windows (win_amd64)"
    found = {}
    for wheel in into.glob("*.whl"):
        try:
            name, wheel_version, _, _ = parse_wheel_filename(wheel.name)
        except InvalidWheelFilename as error:
            raise Failure(f"{wheel.name}: {error}")
        found[canonicalize_name(name)] = (wheel, wheel_version)
    for name, p in pins.items():
        if name not in found or found[name][1] != Version(p.version):
            raise Failure(f"No wheel of {p.requirement.name}=={p.version} for {target}")
        actual = sha256(found[name][0])
        if actual not in p.hashes:
            raise Failure(
                f"{found[name][0].name}: SHA-256 {actual} is not among "
                f"those of {p.requirement.name}=={p.version}: {', '.join(p.hashes)}"
            )
    return {name: wheel for name, (wheel, _) in found.items()}
