#!/usr/bin/env python3
"""A scripted TLS server for the Windows relay's TLS tests, run on the host.

Makes the test certificates (tests/support/make-test-certs.sh), listens on
one loopback port per script, runs the given command (the Windows test
program under wine) with TARVOLIN_TLS_PEER="name=port,..." and
TARVOLIN_TLS_CA (the test authority's PEM, as a Windows path), and exits
with its status.

Every TLS byte goes through memory buffers, so the script decides how the
records are cut and how the TCP writes split them.
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

MESSAGE = 1 << 20
# TCP write sizes, in turn: single bytes, pieces of a record header, odd
# sizes across record boundaries.
SLICES = [1, 2, 3, 5, 1, 700, 16, 4096, 1, 9000, 33]


class Session:
    def __init__(self, conn, cert, key, **options):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = options.get("minimum", ssl.TLSVersion.TLSv1_2)
        if "maximum" in options:
            ctx.maximum_version = options["maximum"]
        ctx.load_cert_chain(cert, key)
        self.conn = conn
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.slice = 0

    def send_pending(self, sliced=True):
        data = self.outgoing.read()
        while data:
            n = SLICES[self.slice % len(SLICES)] if sliced else len(data)
            self.slice += 1
            self.conn.sendall(data[:n])
            data = data[n:]
            if sliced and n < 8:
                time.sleep(0.002)  # lets the client see the piece on its own

    def receive(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.incoming.write(data)

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self.send_pending()
                return
            except ssl.SSLWantReadError:
                self.send_pending()
                self.receive()

    def read_exact(self, n):
        out = bytearray()
        while len(out) < n:
            try:
                out += self.tls.read(n - len(out))
            except ssl.SSLWantReadError:
                self.receive()
        return bytes(out)

    def write(self, data, record):
        for at in range(0, len(data), record):
            self.tls.write(data[at:at + record])
        self.send_pending()

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self.send_pending(sliced=False)


def echo(conn, certs):
    """Reads one 1 MiB message and sends it back: its first bytes in
    one-byte records, the rest in full ones, all cut across TCP writes;
    then close_notify."""
    s = Session(conn, certs + "/server.pem", certs + "/server.key")
    s.handshake()
    data = s.read_exact(MESSAGE)
    s.write(data[:200], 1)
    s.write(data[200:], 16384)
    s.close_notify()
    # Until the client goes.
    while conn.recv(65536):
        pass


def refuse_with(cert):
    def run(conn, certs):
        s = Session(conn, certs + "/" + cert, certs + "/server.key")
        s.handshake()
        # A refusing client never completes the handshake; a TLS 1.3
        # server may think it did, so wait for the client to go.
        while conn.recv(65536):
            pass
    return run


def plain_rtmp(conn, certs):
    """S0 and S1 as an RTMP server sends them."""
    conn.sendall(bytes([3]) + bytes(1536))
    time.sleep(1)


def close_in_handshake(conn, certs):
    """Reads the whole ClientHello record, then ends the connection."""
    header = conn.recv(5, socket.MSG_WAITALL)
    length = header[3] << 8 | header[4]
    conn.recv(length, socket.MSG_WAITALL)
    conn.shutdown(socket.SHUT_WR)
    time.sleep(0.5)


SCRIPTS = {
    "echo": echo,
    "self-signed": refuse_with("self-signed.pem"),
    "other-host": refuse_with("other-host.pem"),
    "expired": refuse_with("expired.pem"),
    "plain-rtmp": plain_rtmp,
    "close-in-handshake": close_in_handshake,
}


def serve(listener, script, certs):
    while True:
        conn, _ = listener.accept()

        def run(conn=conn):
            try:
                script(conn, certs)
            except (OSError, EOFError, ssl.SSLError):
                pass  # the client went or refused: what the test is about
            finally:
                conn.close()
        threading.Thread(target=run, daemon=True).start()


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: tls_peer.py COMMAND...")
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory(prefix="tarvolin-tls-peer-") as certs:
        subprocess.run(["bash", os.path.join(here, "..", "support", "make-test-certs.sh"), certs], check=True)
        ports = []
        for name, script in SCRIPTS.items():
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            ports.append("%s=%d" % (name, listener.getsockname()[1]))
            threading.Thread(target=serve, args=(listener, script, certs), daemon=True).start()
        env = dict(os.environ, TARVOLIN_TLS_PEER=",".join(ports), TARVOLIN_TLS_CA=windows_path(certs + "/ca.pem"))
        sys.exit(subprocess.run(sys.argv[1:], env=env).returncode)


if __name__ == "__main__":
    main()
