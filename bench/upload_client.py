#!/usr/bin/env python3
"""Posts a file as multipart/form-data over a plain socket, the file sent with
sendfile(2); prints the seconds the body took to send and the seconds until
the whole answer was read, and writes the raw answer to OUT.

    upload_client.py HOST PORT FILE TARGET COOKIE_JAR OUT [NAME=VALUE ...]

NAME=VALUE pairs are sent as form fields before the file."""
import os, socket, sys, time
host, port, path, target, cookie_file, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
cookies = []
for line in open(cookie_file):
    f = line.rstrip("\n").split("\t")
    if len(f) == 7:
        cookies.append(f[5] + "=" + f[6])
boundary = "quarvelbench7d1f"
fields = "".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
                 for k, v in (a.split("=", 1) for a in sys.argv[7:]))
head = (fields + f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{os.path.basename(path)}"\r\n'
        'Content-Type: application/octet-stream\r\n\r\n').encode()
tail = f'\r\n--{boundary}--\r\n'.encode()
size = os.path.getsize(path)
req = (f'POST {target} HTTP/1.1\r\nHost: {host}:{port}\r\nOrigin: http://{host}:{port}\r\n'
       f'Cookie: {"; ".join(cookies)}\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n'
       f'Content-Length: {len(head) + size + len(tail)}\r\nConnection: close\r\n\r\n').encode()
s = socket.create_connection((host, port))
t0 = time.monotonic()
s.sendall(req + head)
with open(path, "rb") as f:
    off = 0
    while off < size:
        off += os.sendfile(s.fileno(), f.fileno(), off, size - off)
s.sendall(tail)
t1 = time.monotonic()
chunks = []
while True:
    b = s.recv(1 << 20)
    if not b:
        break
    chunks.append(b)
t2 = time.monotonic()
with open(out, "wb") as o:
    o.write(b"".join(chunks))
print(f"{t1 - t0:.4f} {t2 - t0:.4f}")
