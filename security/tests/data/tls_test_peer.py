#!/usr/bin/env python3
"""A small SSL 3.0 / TLS 1.0 peer for the secure session tests, written from
the protocol definitions (RSA key exchange, CBC suites 0x002F, 0x0035 and
0x000A, null compression). It runs one connection on loopback, in the client
or the server role, and can be told to misbehave in a few defined ways.

Exit code 0 when the exchange went as the arguments expect; otherwise 1 with
the reason on stderr. The server role prints its port on stdout first.
"""

import argparse
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    TripleDES = algorithms.TripleDES

SUITES = {0x0035: ("aes", 32, 16), 0x002F: ("aes", 16, 16), 0x000A: ("3des", 24, 8)}


def fail(reason):
    sys.stderr.write("tls_test_peer: %s\n" % reason)
    sys.exit(1)


def p_hash(digest, secret, seed, n):
    out = b""
    a = hmac.new(secret, seed, digest).digest()
    while len(out) < n:
        out += hmac.new(secret, a + seed, digest).digest()
        a = hmac.new(secret, a, digest).digest()
    return out[:n]


def prf(secret, label, seed, n):
    half = (len(secret) + 1) // 2
    md5 = p_hash(hashlib.md5, secret[:half], label + seed, n)
    sha = p_hash(hashlib.sha1, secret[len(secret) - half:], label + seed, n)
    return bytes(x ^ y for x, y in zip(md5, sha))


def ssl3_material(secret, r1, r2, n):
    out = b""
    i = 1
    while len(out) < n:
        letters = bytes([ord("A") + i - 1]) * i
        inner = hashlib.sha1(letters + secret + r1 + r2).digest()
        out += hashlib.md5(secret + inner).digest()
        i += 1
    return out[:n]


class Peer:
    def __init__(self, sock, version, role):
        self.sock = sock
        self.minor = 0 if version == "ssl3" else 1
        self.role = role
        self.messages = b""
        self.write_seq = 0
        self.read_seq = 0
        self.encrypt = None
        self.decrypt = None
        self.buffer = b""

    # ---- records ----
    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                fail("connection closed while reading")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_record(self):
        header = self.read_exact(5)
        ctype, _major, _minor, length = struct.unpack(">BBBH", header)
        body = self.read_exact(length)
        if self.decrypt:
            plain = self.decrypt.update(body)
            pad = plain[-1]
            data = plain[: len(plain) - pad - 21]
            mac = plain[len(data): len(data) + 20]
            if mac != self.mac(self.peer_mac_secret, self.read_seq, ctype, data):
                fail("bad record MAC from the peer")
            self.read_seq += 1
            body = data
        if ctype == 21:
            fail("alert from the peer: %d %d" % (body[0], body[1]))
        return ctype, body

    def mac(self, secret, seq, ctype, data):
        if self.minor == 0:
            inner = hashlib.sha1(secret + b"\x36" * 40 + struct.pack(">QBH", seq, ctype, len(data)) + data).digest()
            return hashlib.sha1(secret + b"\x5c" * 40 + inner).digest()
        header = struct.pack(">QBBBH", seq, ctype, 3, self.minor, len(data))
        return hmac.new(secret, header + data, hashlib.sha1).digest()

    def send_record(self, ctype, data):
        if self.encrypt:
            mac = self.mac(self.own_mac_secret, self.write_seq, ctype, data)
            self.write_seq += 1
            n = len(data) + 21
            pad = (self.block - n % self.block) % self.block
            if self.minor == 0:
                # SSL 3.0 leaves the padding bytes free: send noise.
                padding_bytes = os.urandom(pad) + bytes([pad])
            else:
                padding_bytes = bytes([pad]) * (pad + 1)
            data = self.encrypt.update(data + mac + padding_bytes)
        self.sock.sendall(struct.pack(">BBBH", ctype, 3, self.minor, len(data)) + data)

    def send_handshake(self, htype, body, add=True):
        message = struct.pack(">B", htype) + struct.pack(">I", len(body))[1:] + body
        if add:
            self.messages += message
        self.send_record(22, message)
        return message

    def read_handshake(self):
        """Yields handshake messages; every record's content enters the hash."""
        while True:
            ctype, body = self.read_record()
            if ctype == 20:
                yield ("ccs", None)
                continue
            if ctype != 22:
                fail("unexpected content type %d" % ctype)
            position = 0
            while position + 4 <= len(body):
                htype = body[position]
                length = int.from_bytes(body[position + 1: position + 4], "big")
                message = body[position: position + 4 + length]
                yield (htype, message)
                position += 4 + length

    # ---- keys ----
    def derive(self, premaster, client_random, server_random, suite):
        kind, key_size, iv_size = SUITES[suite]
        self.block = 16 if kind == "aes" else 8
        if self.minor == 0:
            self.master = ssl3_material(premaster, client_random, server_random, 48)
            block = ssl3_material(self.master, server_random, client_random, 2 * (20 + key_size + iv_size))
        else:
            self.master = prf(premaster, b"master secret", client_random + server_random, 48)
            block = prf(self.master, b"key expansion", server_random + client_random, 2 * (20 + key_size + iv_size))
        cmac, smac = block[:20], block[20:40]
        ckey, skey = block[40:40 + key_size], block[40 + key_size:40 + 2 * key_size]
        civ = block[40 + 2 * key_size:40 + 2 * key_size + iv_size]
        siv = block[40 + 2 * key_size + iv_size:40 + 2 * key_size + 2 * iv_size]

        def cipher(key, iv):
            algorithm = algorithms.AES(key) if kind == "aes" else TripleDES(key)
            return Cipher(algorithm, modes.CBC(iv))

        client = self.role == "client"
        self.own_mac_secret, self.peer_mac_secret = (cmac, smac) if client else (smac, cmac)
        self.pending_encrypt = (cipher(ckey, civ) if client else cipher(skey, siv)).encryptor()
        self.pending_decrypt = (cipher(skey, siv) if client else cipher(ckey, civ)).decryptor()

    def finished(self, sender_client, messages):
        if self.minor == 0:
            sender = b"CLNT" if sender_client else b"SRVR"
            md5 = hashlib.md5(messages + sender + self.master + b"\x36" * 48).digest()
            sha = hashlib.sha1(messages + sender + self.master + b"\x36" * 40).digest()
            return (hashlib.md5(self.master + b"\x5c" * 48 + md5).digest()
                    + hashlib.sha1(self.master + b"\x5c" * 40 + sha).digest())
        seed = hashlib.md5(messages).digest() + hashlib.sha1(messages).digest()
        label = b"client finished" if sender_client else b"server finished"
        return prf(self.master, label, seed, 12)


def hello_random():
    return struct.pack(">I", int(time.time())) + os.urandom(28)


def run_client(args, sock):
    peer = Peer(sock, args.version, "client")
    client_random = hello_random()
    body = bytes([3, peer.minor]) + client_random + b"\x00" + struct.pack(">H", 2) + struct.pack(">H", args.suite) + b"\x01\x00"
    peer.send_handshake(1, body)
    certificate = None
    server_random = None
    for htype, message in peer.read_handshake():
        peer.messages += message
        if htype == 2:
            if args.show_server_hello:
                # Our server sends its ServerHello in a record of its own.
                print("server hello record %d bytes" % (len(message) + 5), flush=True)
            if message[5] != peer.minor:
                fail("server chose version %d" % message[5])
            server_random = message[6:38]
            sid = message[38]
            suite = int.from_bytes(message[39 + sid: 41 + sid], "big")
            if suite != args.suite:
                fail("server chose suite %04x" % suite)
        elif htype == 11:
            length = int.from_bytes(message[7:10], "big")
            certificate = x509.load_der_x509_certificate(message[10:10 + length])
        elif htype == 14:
            break
    premaster = bytes([3, peer.minor if args.fault != "pms-version" else 2]) + os.urandom(46)
    public_key = certificate.public_key()
    k = (public_key.key_size + 7) // 8
    if args.fault == "pad7":
        # Only seven non-zero padding bytes before the separating zero.
        padding_bytes = bytes(b % 255 + 1 for b in os.urandom(7))
        block = b"\x00\x02" + padding_bytes + b"\x00" + b"\x00" * (k - 10 - 48) + premaster
        n = public_key.public_numbers()
        encrypted = pow(int.from_bytes(block, "big"), n.e, n.n).to_bytes(k, "big")
    else:
        encrypted = public_key.encrypt(premaster, padding.PKCS1v15())
    peer.send_handshake(16, (struct.pack(">H", k) if peer.minor else b"") + encrypted)
    peer.derive(premaster, client_random, server_random, args.suite)
    peer.send_record(20, b"\x01")
    peer.encrypt = peer.pending_encrypt
    verify = peer.finished(True, peer.messages)
    if args.fault == "finished12":
        verify = verify[:12]
    finished = bytes([20]) + struct.pack(">I", len(verify))[1:] + verify
    peer.messages += finished
    peer.send_record(22, finished)
    expected_server = None
    for htype, message in peer.read_handshake():
        if htype == "ccs":
            peer.decrypt = peer.pending_decrypt
            expected_server = peer.finished(False, peer.messages)
            continue
        if htype == 20:
            if message[4:] != expected_server:
                fail("server Finished does not verify")
            break
        fail("unexpected handshake message %s" % htype)
    peer.send_record(23, args.send.encode())
    received = b""
    while len(received) < len(args.expect):
        ctype, data = peer.read_record()
        if ctype == 23:
            received += data
    if received.decode() != args.expect:
        fail("received %r" % received)


def run_server(args, sock):
    peer = Peer(sock, args.version, "server")
    certificate = open(args.cert, "rb").read()
    key = serialization.load_pem_private_key(open(args.key, "rb").read(), password=None)
    client_random = server_random = None
    for htype, message in peer.read_handshake():
        if htype == 1:
            peer.messages += message
            client_random = message[6:38]
            break
        fail("expected ClientHello, got %s" % htype)
    server_random = hello_random()
    body = bytes([3, peer.minor]) + server_random + b"\x04" + os.urandom(4) + struct.pack(">H", args.suite) + b"\x00"
    peer.send_handshake(2, body)
    if args.fault == "no-certificate":
        pass
    else:
        chain = struct.pack(">I", len(certificate))[1:] + certificate
        peer.send_handshake(11, struct.pack(">I", len(chain))[1:] + chain)
    peer.send_handshake(14, b"")
    premaster = None
    expected_client = None
    for htype, message in peer.read_handshake():
        if htype == 16:
            peer.messages += message
            encrypted = message[6:] if peer.minor else message[4:]
            premaster = key.decrypt(encrypted, padding.PKCS1v15())
            peer.derive(premaster, client_random, server_random, args.suite)
            continue
        if htype == "ccs":
            peer.decrypt = peer.pending_decrypt
            expected_client = peer.finished(True, peer.messages)
            continue
        if htype == 20:
            if message[4:] != expected_client:
                fail("client Finished does not verify")
            peer.messages += message
            break
        fail("unexpected handshake message %s" % htype)
    peer.send_record(20, b"\x01")
    peer.encrypt = peer.pending_encrypt
    verify = peer.finished(False, peer.messages)
    if args.fault == "finished12":
        verify = verify[:12]
    peer.send_record(22, bytes([20]) + struct.pack(">I", len(verify))[1:] + verify)
    if args.fault == "finished12":
        # The client must refuse it with alert 51.
        try:
            ctype, body = peer.read_record()
        except SystemExit:
            sys.exit(0)
        fail("client accepted a short Finished")
    received = b""
    while len(received) < len(args.expect):
        ctype, data = peer.read_record()
        if ctype == 23:
            received += data
    if received.decode() != args.expect:
        fail("received %r" % received)
    peer.send_record(23, args.send.encode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["client", "server"], required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--version", choices=["ssl3", "tls1"], default="ssl3")
    parser.add_argument("--suite", type=lambda text: int(text, 0), default=0x002F)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--fault", default="none")
    parser.add_argument("--send", default="ping")
    parser.add_argument("--expect", default="pong")
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--show-server-hello", action="store_true")
    args = parser.parse_args()
    if args.role == "server":
        listener = socket.socket()
        listener.bind(("127.0.0.1", args.port))
        listener.listen(1)
        listener.settimeout(args.timeout)
        print(listener.getsockname()[1], flush=True)
        sock, _ = listener.accept()
        sock.settimeout(args.timeout)
        run_server(args, sock)
    else:
        sock = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
        run_client(args, sock)
    sock.close()


if __name__ == "__main__":
    main()
