#!/usr/bin/env python3
"""A small DNS / NetBIOS name server for tests: answers every query it gets
in the way its mode says, and writes each query it got (hex) to a log file."""
import argparse
import os
import socket
import struct
import sys
import time


def question_end(data):
    pos = 12
    while data[pos] != 0:
        pos += 1 + data[pos]
    return pos + 5


def dns_answer(query, mode, address):
    qid = struct.unpack('>H', query[:2])[0]
    if mode == 'wrongid':
        qid = (qid + 1) & 0xFFFF
    question = query[12:question_end(query)]
    records = b''
    count = 0
    ip = socket.inet_aton(address)
    if mode in ('a', 'wrongid', 'otherport'):
        records = b'\xc0\x0c' + struct.pack('>HHIH', 1, 1, 60, 4) + ip
        count = 1
    elif mode == 'cname':
        target = b'\x04real\x03lan\x00'
        records = b'\xc0\x0c' + struct.pack('>HHIH', 5, 1, 60, len(target)) + target
        records += b'\xc0\x0c' + struct.pack('>HHIH', 1, 1, 60, 4) + ip
        count = 2
    elif mode == 'empty':
        count = 0
    header = struct.pack('>HHHHHH', qid, 0x8180, 1, count, 0, 0)
    return header + question + records


def netbios_answer(query, address):
    qid = struct.unpack('>H', query[:2])[0]
    name = query[12:12 + 34]
    header = struct.pack('>HHHHHH', qid, 0x8500, 0, 1, 0, 0)
    record = name + struct.pack('>HHIH', 0x20, 1, 300, 6) + b'\x00\x00' + socket.inet_aton(address)
    return header + record


def netbios_form_answer(query, address):
    # A NetBIOS answer (any name) to whatever was asked, with its id.
    qid = struct.unpack('>H', query[:2])[0]
    name = b'\x20' + b'EB' + b'CA' * 15 + b'\x00'
    header = struct.pack('>HHHHHH', qid, 0x8500, 0, 1, 0, 0)
    record = name + struct.pack('>HHIH', 0x20, 1, 300, 6) + b'\x00\x00' + socket.inet_aton(address)
    return header + record


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--bind', default='127.0.0.1')
    parser.add_argument('--port', type=int, default=53)
    parser.add_argument('--mode', default='a')
    parser.add_argument('--address', default='127.0.0.20')
    parser.add_argument('--delay', type=float, default=0.0)
    parser.add_argument('--log', required=True)
    parser.add_argument('--ready', required=True)
    # Answers wait until this file exists (at most ten seconds), so that a
    # test can look at the state of a pending query before the answer comes.
    parser.add_argument('--hold', default='')
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.bind, args.port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # 'nbport' answers from the NetBIOS port of the same host.
    other.bind((args.bind, 137 if args.mode == 'nbport' else 0))
    open(args.ready, 'w').close()
    while True:
        query, sender = sock.recvfrom(4096)
        with open(args.log, 'a') as log:
            log.write('%s %d %s\n' % (sender[0], sender[1], query.hex()))
        if args.mode == 'silent':
            continue
        if args.delay:
            time.sleep(args.delay)
        if args.hold:
            deadline = time.monotonic() + 10
            while not os.path.exists(args.hold) and time.monotonic() < deadline:
                time.sleep(0.005)
        if args.mode == 'nb':
            answer = netbios_answer(query, args.address)
        elif args.mode == 'nbport':
            answer = netbios_form_answer(query, args.address)
        else:
            answer = dns_answer(query, args.mode, args.address)
        (other if args.mode in ('otherport', 'nbport') else sock).sendto(answer, sender)


if __name__ == '__main__':
    sys.exit(main())
