"""What the signing tests share: throwaway certificates, a throwaway RFC
3161 timestamp server on 127.0.0.1, and signature checks."""

import contextlib
import http.server
import re
import subprocess
import tempfile
import threading
import time

from installers import UNINSTALLER, install, uninstall
from packages import zipped_launcher
from product import LAUNCHER_NAME
from wine_run import fresh_folder


def signing_env(path, cert, key, module="", timestamp="", name=""):
    """A signing.env at `path`, as the build writes it from
    cmake/signing.env.in, for tools/sign.sh and sign-data.sh."""

    def quoted(value):  # in single quotes, as the shell reads them
        return "'" + str(value).replace("'", "'\\''") + "'"

    values = dict(cert=cert, key=key, module=module, timestamp=timestamp, name=name)
    path.write_text("".join(f"{k}={quoted(v)}\n" for k, v in values.items()))
    return path


def certificate(folder, name, usage, config=None):
    """A throwaway certificate and key (PEM)."""
    cert, key = folder / f"{name}.pem", folder / f"{name}-key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30"]
        + ["-subj", f"/CN=Quillmesh Test {name}", "-keyout", str(key), "-out", str(cert)]
        + (
            ["-config", str(config), "-extensions", "tsa_certificate"]
            if config
            else ["-addext", usage]
        ),
        check=True,
        capture_output=True,
    )
    return cert, key


def issued_certificate(folder, name, extensions, issuer=None, valid=None):
    """A throwaway certificate and key (PEM) with the given extensions
    (config lines), issued by `issuer` (a certificate and its key) or by
    itself, and valid between the two times of `valid` (YYYYMMDDHHMMSSZ),
    which may both lie in the past."""
    cert, key, request = (folder / f"{name}{e}" for e in (".pem", "-key.pem", ".csr"))
    config = folder / f"{name}-ca.cnf"
    (folder / f"{name}-index.txt").write_text("")
    config.write_text(
        f"[ca]\ndefault_ca = issuer\n[issuer]\ndatabase = {folder / f'{name}-index.txt'}\n"
        f"new_certs_dir = {folder}\nserial = {folder / f'{name}-serial'}\ndefault_md = sha256\n"
        "policy = any\nunique_subject = no\ndefault_days = 30\n[any]\ncommonName = supplied\n"
        "[extensions]\n" + "\n".join(extensions) + "\n"
    )
    (folder / f"{name}-serial").write_text("1000\n")
    subprocess.run(
        ["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj"]
        + [f"/CN=Quillmesh Test {name}", "-keyout", str(key), "-out", str(request)],
        check=True,
        capture_output=True,
    )
    command = ["openssl", "ca", "-batch", "-notext", "-config", str(config), "-in", str(request)]
    command += ["-out", str(cert), "-extensions", "extensions"]
    command += ["-cert", str(issuer[0]), "-keyfile", str(issuer[1])] if issuer else []
    command += [] if issuer else ["-selfsign", "-keyfile", str(key)]
    command += ["-startdate", valid[0], "-enddate", valid[1]] if valid else []
    subprocess.run(command, check=True, capture_output=True)
    return cert, key


class TimestampServer:
    """An RFC 3161 timestamp server on 127.0.0.1: each POSTed query is
    answered by `openssl ts -reply` with a throwaway TSA certificate, after
    `delay` seconds; once `answers` queries are answered, it fails the rest.
    With `issued` (a certificate and its key), it answers as that TSA once
    more, so that earlier timestamps and new ones verify alike. `change`,
    given a reply's bytes, returns what is sent instead."""

    def __init__(self, folder, delay=0, answers=None, issued=None, change=None):
        config = folder / "tsa.cnf"
        config.write_text(
            "[req]\ndistinguished_name = dn\n[dn]\n"
            "[tsa_certificate]\nextendedKeyUsage = critical,timeStamping\n"
            "basicConstraints = CA:FALSE\n"
            "[tsa]\ndefault_tsa = server\n"
            f"[server]\nserial = {folder / 'serial'}\nsigner_digest = sha256\n"
            "default_policy = 1.2.3.4.1\ndigests = sha256\naccuracy = secs:1\n"
            "ess_cert_id_alg = sha256\n"
        )
        (folder / "serial").write_text("01\n")
        self.cert, key = issued or certificate(folder, "TSA", None, config)
        command = ["openssl", "ts", "-reply", "-config", str(config)]
        command += ["-signer", str(self.cert), "-inkey", str(key)]

        server = self
        self.answers = answers

        class Reply(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                time.sleep(delay)
                if server.answers is not None:
                    if server.answers == 0:
                        self.send_error(503)
                        return
                    server.answers -= 1
                with tempfile.NamedTemporaryFile(dir=folder) as query:
                    query.write(self.rfile.read(int(self.headers["Content-Length"])))
                    query.flush()
                    reply = subprocess.run(
                        [*command, "-queryfile", query.name], capture_output=True
                    ).stdout
                reply = change(reply) if change and reply else reply
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Reply)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def verify(path, cert, tsa_cert=None):
    """osslsigncode's verdict on the signature of `path`; `cert` is the
    certificate or root to trust."""
    command = ["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(path)]
    command += ["-TSA-CAfile", str(tsa_cert)] if tsa_cert else []
    return subprocess.run(command, capture_output=True, text=True)


def signature_problem(path, cert, tsa_cert=None):
    """What is wrong with the signature of `path` against `cert` (and its
    timestamp against `tsa_cert`), or "": it verifies, by SHA-256."""
    verdict = verify(path, cert, tsa_cert)
    if verdict.returncode != 0:
        return f"does not verify: {verdict.stdout}{verdict.stderr}"
    if not re.search(r"digest algorithm\s*:\s*SHA256", verdict.stdout, re.IGNORECASE):
        return "not signed with SHA-256"
    if tsa_cert and "Timestamp Server Signature verification: ok" not in verdict.stdout:
        return "no valid timestamp"
    return ""


def signature_problems(files, cert, tsa_cert=None):
    """{what: what is wrong} for each of `files` ({what: path}) whose
    signature does not verify; empty when all do."""
    problems = {what: signature_problem(path, cert, tsa_cert) for what, path in files.items()}
    return {what: problem for what, problem in problems.items() if problem}


def unpacked_plugins(program, into):
    """The programs among the plug-ins that the NSIS program `program`
    unpacks into $PLUGINSDIR when it runs, as 7z unpacks them: {name: path}."""
    subprocess.run(
        ["7z", "x", "-y", f"-o{into}", str(program), "$PLUGINSDIR"],
        check=True,
        capture_output=True,
    )
    return {
        f"$PLUGINSDIR/{p.name}": p
        for p in sorted((into / "$PLUGINSDIR").iterdir())
        if p.read_bytes()[:2] == b"MZ"
    }


@contextlib.contextmanager
def signed_files(packages, stem):
    """Every signed file of a build's packages, as it ships: the setup
    program, the MSI, the launcher in the zip, and the launcher and the
    uninstaller as the setup program installs them (for the block; then
    uninstalled), and the plug-ins that the setup program and the uninstaller
    unpack and load. Yields {what: path}."""
    work = fresh_folder("signed files")
    folder = work / "installed" / "Quillmesh Connector"
    installed = install(packages / f"{stem}-setup.exe", folder)
    assert installed.status == 0, f"the setup program failed: {installed.status}"
    try:
        files = {
            "setup program": packages / f"{stem}-setup.exe",
            "MSI": packages / f"{stem}.msi",
            "launcher in the zip": zipped_launcher(packages / f"{stem}.zip", work),
            "installed launcher": folder / LAUNCHER_NAME,
            "installed uninstaller": folder / UNINSTALLER,
        }
        for program in ("setup program", "installed uninstaller"):
            plugins = unpacked_plugins(files[program], work / program)
            files.update({f"{name} of the {program}": p for name, p in plugins.items()})
        yield files
    finally:
        uninstall(folder)
