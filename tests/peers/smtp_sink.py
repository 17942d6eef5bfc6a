"""An SMTP sink for tests, on aiosmtpd (run with /usr/bin/python3).

    smtp_sink.py DIR PORT MODE USER PASSWORD

listens on 127.0.0.1:PORT (MODE "starttls": STARTTLS offered with
DIR/server.pem and DIR/server.key; "plain": never offered). AUTH is offered
when USER is not "-", also unencrypted, so a test sees whether a client
sends credentials where it must not. Each accepted message goes to
DIR/messages/<n>.eml and every event (auth, data, quit) to
DIR/events.jsonl. Recipients steer the answers: one starting with
"reject-data" gets 550 after the data, one starting with "fail-quit" gets
500 to QUIT.
"""
import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

DIR, PORT, MODE, USER, PASSWORD = sys.argv[1:6]
os.makedirs(os.path.join(DIR, "messages"), exist_ok=True)
lock = threading.Lock()
count = [0]


def event(**fields):
    with lock:
        with open(os.path.join(DIR, "events.jsonl"), "a") as f:
            f.write(json.dumps(fields) + "\n")


class Handler:
    async def handle_DATA(self, server, session, envelope):
        tls = session.ssl is not None
        if any(r.startswith("reject-data") for r in envelope.rcpt_tos):
            event(event="data", accepted=False, rcpt=envelope.rcpt_tos, tls=tls)
            return "550 5.7.1 refused for " + USER
        if any(r.startswith("fail-quit") for r in envelope.rcpt_tos):
            session.fail_quit = True
        with lock:
            count[0] += 1
            n = count[0]
        path = os.path.join(DIR, "messages", "%d.eml" % n)
        with open(path + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        event(event="data", accepted=True, rcpt=envelope.rcpt_tos,
              mail_from=envelope.mail_from, options=envelope.mail_options,
              tls=tls, file=path)
        return "250 OK queued"

    async def handle_QUIT(self, server, session, envelope):
        if getattr(session, "fail_quit", False):
            return "500 not now"
        return "221 Bye"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login.decode() == USER
          and auth_data.password.decode() == PASSWORD)
    event(event="auth", mechanism=mechanism, ok=ok,
          tls=session.ssl is not None)
    return AuthResult(success=ok)


kwargs = {"hostname": "127.0.0.1", "port": int(PORT)}
if MODE == "starttls":
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(os.path.join(DIR, "server.pem"),
                        os.path.join(DIR, "server.key"))
    kwargs["tls_context"] = tls
if USER != "-":
    kwargs["authenticator"] = authenticator
    kwargs["auth_require_tls"] = False
    kwargs["auth_exclude_mechanism"] = ["LOGIN"]
controller = Controller(Handler(), **kwargs)
controller.start()
done = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: done.set())
signal.signal(signal.SIGINT, lambda *a: done.set())
while not done.wait(0.2):
    pass
controller.stop()
