#!/usr/bin/env python3
"""Drives quarvel-setup's questions through a pseudo-terminal.

    pty_driver.py PATH_TO_QUARVEL_SETUP

Each case gets a scratch directory for every path the tool touches, the
current user as the service user and the host steps skipped.
"""

import fcntl
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

BIN = sys.argv[1]
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def environment(root):
    user = pwd.getpwuid(os.getuid()).pw_name
    return {
        "PATH": "/usr/bin:/bin",
        "MIRELO_CONFIG_DIR": root + "/etc",
        "MIRELO_DATA_DIR": root + "/data",
        "QUARVEL_SHARE_DIR": root + "/share",
        "QUARVEL_LIB_DIR": root + "/lib",
        "QUARVEL_APACHE_TEMPLATES": root + "/share/apache",
        "MIRELO_USER": user,
        "MIRELO_GROUP": user,
        "QUARVEL_SETUP_SKIP_ROOT_CHECK": "1",
        "QUARVEL_SETUP_SKIP_START": "1",
        "QUARVEL_SETUP_SKIP_APACHE": "1",
        "QUARVEL_SETUP_SKIP_DOCKER": "1",
        # The engine question's default would otherwise follow this host.
        "QUARVEL_SETUP_GDAL_ENGINE": "docker",
    }


class Terminal:
    """The program on the slave side of a new pty, as its controlling terminal."""

    def __init__(self, root):
        self.master, self.slave = os.openpty()
        slave = self.slave

        def controlling():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            [BIN], stdin=slave, stdout=slave, stderr=slave, env=environment(root),
            preexec_fn=controlling, close_fds=True)
        self.seen = ""

    def expect(self, text, timeout=10):
        """Reads until text appears after what was already matched."""
        deadline = time.time() + timeout
        while text not in self.seen:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("timed out waiting for %r; got %r" % (text, self.seen))
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError("output ended before %r; got %r" % (text, self.seen))
                self.seen += chunk.decode("utf-8", "replace")
        at = self.seen.index(text) + len(text)
        before, self.seen = self.seen[:at], self.seen[at:]
        return before

    def send(self, line):
        os.write(self.master, line.encode() + b"\r")

    def echoing(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def finish(self, timeout=20):
        rest = ""
        deadline = time.time() + timeout
        while self.proc.poll() is None or select.select([self.master], [], [], 0.1)[0]:
            if time.time() > deadline:
                self.proc.kill()
                break
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                rest += chunk.decode("utf-8", "replace")
        self.proc.wait()
        return self.seen + rest

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def read_env(root):
    with open(root + "/etc/mirelo.env") as f:
        return f.read()


def case_questions_in_order(root):
    t = Terminal(root)
    t.expect("Quarvel hostname: ")
    t.send("Geo.Example.com")
    t.expect("MIRELO_PUBLIC_URL=https://geo.example.com\r\n")
    t.expect("Administrator username: ")
    t.send("ada")
    t.expect("Administrator password: ")
    check(not t.echoing(), "the password prompt turns echo off")
    t.send("secret pass 1")
    t.expect("Confirm password: ")
    t.send("secret pass 1")
    t.expect("GDAL engine (1=Docker, 2=Sandbox without Docker): [")
    t.send("1")
    t.expect("Enable Raster Preview? [Y/n] ")
    check(t.echoing(), "echo is back after the secrets")
    t.send("n")
    t.expect("TLS certificate source (1=Let's Encrypt / Certbot, 2=Existing certificate): [1]: ")
    t.send("")
    t.expect("Let's Encrypt contact email (optional): ")
    t.send("ops@example.com")
    t.expect("Configure SMTP now? [y/N] ")
    t.send("")
    t.expect("Configure Google Drive OAuth now? [y/N] ")
    t.send("")
    out = t.finish()
    check(t.proc.returncode == 0, "interactive run succeeds: %r" % out)
    check("Quarvel Dedicated setup complete." in out, "summary printed")
    check("secret pass 1" not in out, "secrets are not echoed")
    env = read_env(root)
    check('MIRELO_BOOTSTRAP_ADMIN_PASSWORD="secret pass 1"\n' in env, "password written")
    check("MIRELO_RASTER_PROCESSING_ENABLED=false\n" in env, "raster answer written")
    t.close()

    # The re-run offers the stored host name and the stored administrator.
    t = Terminal(root)
    t.expect("Quarvel hostname: [geo.example.com]: ")
    t.send("")
    t.expect("Administrator ada was already collected; it will be created when Quarvel starts.")
    t.expect("GDAL engine (1=Docker, 2=Sandbox without Docker): [")
    t.send("1")
    t.expect("Enable Raster Preview? [y/N] ")
    t.send("")
    t.expect("TLS certificate source")
    t.send("")
    t.expect("Let's Encrypt contact email (optional): ")
    t.send("")
    t.expect("Configure SMTP now? [y/N] ")
    t.send("")
    t.expect("Configure Google Drive OAuth now? [y/N] ")
    t.send("")
    out = t.finish()
    check(t.proc.returncode == 0, "re-run succeeds: %r" % out)
    t.close()


def case_passwords_differ(root):
    t = Terminal(root)
    t.expect("Quarvel hostname: ")
    t.send("geo.example.com")
    t.expect("Administrator username: ")
    t.send("ada")
    t.expect("Administrator password: ")
    t.send("first password")
    t.expect("Confirm password: ")
    t.send("other password")
    out = t.finish()
    check(t.proc.returncode == 1, "differing passwords end the run with 1")
    check("Administrator fields invalid: passwords do not match" in out, "mismatch message: %r" % out)
    check("Administrator password:" not in out, "no second try")
    check(not os.path.exists(root + "/etc/mirelo.env"), "nothing written")
    t.close()


def case_interrupt_restores_echo(root):
    t = Terminal(root)
    t.expect("Quarvel hostname: ")
    t.send("geo.example.com")
    t.expect("Administrator username: ")
    t.send("ada")
    t.expect("Administrator password: ")
    check(not t.echoing(), "echo off at the password prompt")
    os.write(t.master, b"\x03")
    t.finish()
    check(t.proc.returncode == -signal.SIGINT, "Ctrl-C ends the run by SIGINT (%r)" % t.proc.returncode)
    check(t.echoing(), "the terminal echoes again after Ctrl-C")
    t.close()


def case_piped_replies(root):
    replies = "geo.example.com\nada\n  spaced pass  \n  spaced pass  \n\n\n\n\n\n\n"
    r = subprocess.run([BIN], input=replies.encode(), capture_output=True, env=environment(root),
                       timeout=30)
    check(r.returncode == 0, "piped run succeeds: %r" % r.stderr)
    env = read_env(root)
    check('MIRELO_BOOTSTRAP_ADMIN_PASSWORD="  spaced pass  "\n' in env, "spaces kept: %r" % env)
    check("MIRELO_RASTER_PROCESSING_ENABLED=true\n" in env, "raster default is on")


def main():
    for case in (case_questions_in_order, case_passwords_differ, case_interrupt_restores_echo,
                 case_piped_replies):
        root = tempfile.mkdtemp(prefix="quarvel-setup-pty-")
        try:
            print("case", case.__name__, flush=True)
            case(root)
        except AssertionError as e:
            check(False, "%s: %s" % (case.__name__, e))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("all cases passed")


if __name__ == "__main__":
    main()
