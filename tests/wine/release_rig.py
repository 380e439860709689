"""What the release tests share: builds of the sources as a builder makes
them, throwaway certificates, a throwaway RFC 3161 timestamp server on
127.0.0.1, and signature checks."""

import http.server
import os
import pathlib
import subprocess
import tempfile
import threading
import time

SOURCE = pathlib.Path(os.environ["PROJECT_SOURCE_DIR"])
PACKAGE = f"Quillmesh-Connector-{os.environ['PROJECT_VERSION']}-win64-demo"
# What only the tests need: out of reach for the build without them.
TEST_RIG = {"tmux", "Xvfb", "xdotool", "black", "clang-format", "gcc", "g++", "cc", "c++"}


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


def build(folder, *options, path=None, env=None, cwd=None):
    """Configures, builds and packages the sources with BUILD_TESTING off;
    returns the package folder. `env` adds to the environment; `cwd` is
    where cmake is run; the output of every step is kept in `folder`.log."""
    env = dict(os.environ, PATH=path or os.environ["PATH"], **(env or {}))
    log = pathlib.Path(f"{folder}.log")
    log.write_text("")
    for command in (
        ["cmake", "-S", str(SOURCE), "-B", str(folder), "-DBUILD_TESTING=OFF"]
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


class TimestampServer:
    """An RFC 3161 timestamp server on 127.0.0.1: each POSTed query is
    answered by `openssl ts -reply` with a throwaway TSA certificate, after
    `delay` seconds; once `answers` queries are answered, it fails the rest."""

    def __init__(self, folder, delay=0, answers=None):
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
        self.cert, key = certificate(folder, "TSA", None, config)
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
