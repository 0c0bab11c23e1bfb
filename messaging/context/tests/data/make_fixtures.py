#!/usr/bin/env python3
"""Writes packets.txt: binary messaging packets encoded with struct from the
wire layout of every packet type, written apart from the C++ record so the
two can be checked against each other.

Each line: name|type|expected parse result|packet in hex|field=value;...
Field values are decimal integers, floats, comma lists (route, entries) or hex
(payload). Coordinates, altitude and the scaled values of type 28 are given as
the sender means them; the bytes hold them truncated toward zero.

Run: python3 make_fixtures.py [output file]  (default: packets.txt beside it)
"""

import os
import struct
import sys

MEDIA = [("u32", "device"), ("u32", "channel"), ("u32", "sequence"), ("u32", "flags"),
         ("plen32",), ("u64", "time")]
LOCATION = [("u32", "flags"), ("u32", "device"), ("lat", "lat"), ("lon", "lon"), ("alt", "alt")]

LAYOUTS = {}
for t in (1, 2, 21, 39, 42, 50, 52, 63, 64, 68):
    LAYOUTS[t] = MEDIA
for t in (4, 5):
    LAYOUTS[t] = [("u32", "value")]
for t in (6, 7, 38):
    LAYOUTS[t] = [("route",), ("u32", "pword0"), ("u32", "pword1"), ("u32", "pword2"), ("u32", "pword3")] + MEDIA
LAYOUTS[8] = [("u32", "flags"), ("u32", "word0"), ("u32", "word1"), ("u32", "word2"),
              ("u64", "long0"), ("u64", "long1"), ("u64", "long2")]
for t in (9, 11, 16, 17):
    LAYOUTS[t] = []
LAYOUTS[10] = [("u32", "conntoken")]
LAYOUTS[13] = [("plen16",)]
LAYOUTS[14] = [("u32", "token"), ("u64", "offset"), ("u32", "crc"), ("plen32",)]
LAYOUTS[15] = [("route",), ("u64", "filesize"), ("u32", "device")] + LAYOUTS[14]
LAYOUTS[18] = [("u32", "flags"), ("u32", "sequence"), ("u32", "ack"), ("plen16",)]
LAYOUTS[19] = LOCATION
LAYOUTS[20] = [("u32", "device"), ("u8", "bytevalue")]
for t in (22, 23):
    LAYOUTS[t] = [("route",), ("u32", "token"), ("u32", "device")]
LAYOUTS[24] = [("u32", "token")]
for t in (25, 26):
    LAYOUTS[t] = [("u32", "token"), ("plen32",)]
for t in (27, 31):
    LAYOUTS[t] = [("u32", "device"), ("u32", "value")]
LAYOUTS[28] = [("u32", "device"), ("u32", "flags"), ("x100", "value1"), ("x10000", "value2"), ("u32", "value")]
LAYOUTS[29] = [("u64", "time"), ("u32", "value")] + LOCATION
LAYOUTS[32] = [("route",), ("u64", "time"), ("u32", "flags"), ("u32", "device"), ("lat", "lat"), ("lon", "lon"),
               ("alt", "alt"), ("u32", "word0"), ("u32", "channel"), ("s8", "source")]
LAYOUTS[33] = [("route",), ("u32", "device"), ("u32", "token"), ("u64", "long0"), ("u64", "long1")]
LAYOUTS[34] = [("u32", "device"), ("u32", "channel"), ("u32", "stream"), ("u32", "bitrate"), ("u32", "framerate"),
               ("u32", "flags")]
LAYOUTS[35] = [("u32", "firstvalue"), ("u64", "time"), ("u32", "value")] + LOCATION
LAYOUTS[36] = [("u32", "device"), ("u32", "flags"), ("u32", "word0"), ("u8", "b0"), ("u8", "b1"), ("u8", "b2"),
               ("u8", "b3"), ("plen8",)]
LAYOUTS[37] = [("route",), ("u32", "device"), ("u32", "token"), ("u64", "long0")]
LAYOUTS[40] = [("u32", "device"), ("s8", "channel"), ("s8", "channeltype"), ("u32", "sequence"), ("u64", "time")]
LAYOUTS[41] = [("u32", "device"), ("s8", "channel"), ("s8", "channeltype"), ("u32", "sequence"), ("u32", "count")]
LAYOUTS[43] = [("u32", "device")]
LAYOUTS[44] = [("u8", "session"), ("u32", "sequence"), ("plen16",)]
LAYOUTS[45] = [("u8", "session"), ("u32", "sequence")]
for t in (46, 49, 62):
    LAYOUTS[t] = [("u8", "session")]
for t in (47, 48):
    LAYOUTS[t] = [("u8", "session"), ("u16", "frames"), ("u16", "framesize")]
LAYOUTS[51] = [("u32", "device"), ("u16", "channel"), ("u16", "pairvalue")]
LAYOUTS[53] = [("u8", "session"), ("counted32",)]
LAYOUTS[54] = [("u8", "session"), ("u32", "features")]
LAYOUTS[55] = [("route",), ("u32", "device"), ("u32", "token"), ("counted64",)]
for t in (65, 66):
    LAYOUTS[t] = [("route",), ("u32", "device"), ("u16", "channel"), ("u32", "token"), ("plen32",)]

SCALE = 2147483647.0


def trunc_i32(value):
    return int(value)  # int() truncates toward zero


def encode(ptype, fields, payload=b"", declared=None, version=2, magic=b"KZT"):
    """The packet for the fields; declared overrides the payload length field."""
    out = bytearray(magic + bytes([ptype, version]))
    plen = len(payload) if declared is None else declared
    for item in LAYOUTS.get(ptype, []):
        kind = item[0]
        name = item[1] if len(item) > 1 else None
        if kind == "u32":
            out += struct.pack("<I", fields.get(name, 0) & 0xFFFFFFFF)
        elif kind == "u64":
            out += struct.pack("<Q", fields.get(name, 0))
        elif kind == "u16":
            out += struct.pack("<H", fields.get(name, 0))
        elif kind == "u8":
            out += struct.pack("<B", fields.get(name, 0))
        elif kind == "s8":
            out += struct.pack("<b", fields.get(name, 0))
        elif kind == "lat":
            out += struct.pack("<i", trunc_i32(fields.get(name, 0.0) / 90.0 * SCALE))
        elif kind == "lon":
            out += struct.pack("<i", trunc_i32(fields.get(name, 0.0) / 180.0 * SCALE))
        elif kind == "alt":
            out += struct.pack("<i", trunc_i32(fields.get(name, 0.0) * 10))
        elif kind == "x100":
            out += struct.pack("<I", int(fields.get(name, 0.0) * 100.0))
        elif kind == "x10000":
            out += struct.pack("<I", int(fields.get(name, 0.0) * 10000.0))
        elif kind == "route":
            route = fields.get("route", [])
            out += struct.pack("<I", len(route)) + b"".join(struct.pack("<I", v) for v in route)
        elif kind == "counted32":
            entries = fields.get("entries", [])
            out += struct.pack("<H", len(entries)) + b"".join(struct.pack("<I", v) for v in entries)
        elif kind == "counted64":
            entries = fields.get("entries", [])
            out += struct.pack("<H", len(entries)) + b"".join(struct.pack("<Q", v) for v in entries)
        elif kind == "plen32":
            out += struct.pack("<I", plen)
        elif kind == "plen16":
            out += struct.pack("<H", plen)
        elif kind == "plen8":
            out += struct.pack("<B", plen)
    return bytes(out) + payload


def text(value):
    if isinstance(value, list):
        return ",".join(str(v) for v in value)
    if isinstance(value, bytes):
        return value.hex()
    return repr(value) if isinstance(value, float) else str(value)


def line(name, ptype, expect, packet, fields):
    pairs = ";".join("%s=%s" % (k, text(v)) for k, v in sorted(fields.items()))
    return "%s|%d|%d|%s|%s" % (name, ptype, expect, packet.hex(), pairs)


def payload_of(size, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(size))


def valid_cases():
    """Every type with a layout, with values that use the whole width of the fields."""
    cases = []
    media = dict(device=1234567, channel=2, sequence=0xFEDCBA98, flags=0x1B, time=0x0123456789ABCDEF)
    for t in (1, 2, 21, 39, 42, 50, 52, 63, 64, 68):
        cases.append(("media_%d" % t, t, dict(media, payload=payload_of(17 + t, t))))
    cases.append(("video_1033", 1, dict(media, payload=payload_of(1000, 3))))
    cases.append(("video_empty", 1, dict(media, payload=b"")))
    for t in (4, 5):
        cases.append(("value_%d" % t, t, dict(value=0xA1B2C3D4)))
    for t in (6, 7, 38):
        cases.append(("playback_%d" % t, t, dict(media, route=[7, 0xFFFFFFFF, 3], pword0=11, pword1=22,
                                                   pword2=33, pword3=0x80000000, payload=payload_of(40, t))))
    cases.append(("playback_empty_route", 6, dict(media, route=[], payload=b"")))
    cases.append(("flags_words_8", 8, dict(flags=0x80000001, word0=1, word1=2, word2=3, long0=1 << 63,
                                           long1=0x1122334455667788, long2=5)))
    for t in (9, 11, 16, 17):
        cases.append(("bare_%d" % t, t, {}))
    cases.append(("connection_token", 10, dict(conntoken=0xDEADBEEF)))
    cases.append(("message_packet", 13, dict(payload=b"<kzt:Message/>")))
    cases.append(("node_file_block", 14, dict(token=77, offset=1 << 40, crc=0xCBF43926, payload=payload_of(300, 1))))
    cases.append(("device_file_block", 15, dict(route=[1, 2], filesize=5 << 33, device=99, token=78, offset=4096,
                                                crc=0x12345678, payload=payload_of(64, 2))))
    cases.append(("datagram_message", 18, dict(flags=5, sequence=1001, ack=1000, payload=b"<kzt:Message>x")))
    cases.append(("location", 19, dict(flags=0x01, device=42, lat=45.0, lon=-122.5, alt=12.3)))
    cases.append(("device_byte_value", 20, dict(device=43, bytevalue=0xFE)))
    for t in (22, 23):
        cases.append(("download_agent_%d" % t, t, dict(route=[9], token=5, device=44)))
    cases.append(("download_agent_token", 24, dict(token=0x7FFFFFFF)))
    for t in (25, 26):
        cases.append(("ping_%d" % t, t, dict(token=3, payload=payload_of(8, t))))
    for t in (27, 31):
        cases.append(("device_value_%d" % t, t, dict(device=45, value=0xFFFFFFFF)))
    cases.append(("device_status_value", 28, dict(device=46, flags=0x1C, value1=37.5, value2=0.5, value=9)))
    cases.append(("timed_location", 29, dict(time=1 << 50, value=17, flags=0x02, device=47, lat=-33.75,
                                             lon=151.25, alt=-5.5)))
    cases.append(("playback_list", 32, dict(route=[4, 5, 6, 7, 8, 9], time=123456789, flags=3, device=48,
                                            lat=89.5, lon=179.5, alt=8848.0, word0=0xCAFE, channel=1, source=-2)))
    cases.append(("file_block_request", 33, dict(route=[], device=49, token=6, long0=100, long1=1 << 62)))
    cases.append(("device_channel_values", 34, dict(device=50, channel=1, stream=1, bitrate=256000, framerate=25,
                                                    flags=0)))
    cases.append(("timed_location_value", 35, dict(firstvalue=8, time=99, value=7, flags=0x10, device=51,
                                                   lat=0.0, lon=-180.0, alt=0.0)))
    cases.append(("device_record", 36, dict(device=52, flags=1, word0=2, b0=1, b1=2, b2=3, b3=4,
                                            payload=payload_of(255, 5))))
    cases.append(("file_block_ack", 37, dict(route=[10, 11], device=53, token=12, long0=1 << 33)))
    cases.append(("channel_sequence", 40, dict(device=54, channel=-56, channeltype=1, sequence=33, time=44)))
    cases.append(("resend_request", 41, dict(device=55, channel=3, channeltype=-1, sequence=1000, count=50)))
    cases.append(("device_notice", 43, dict(device=56)))
    cases.append(("stream_data", 44, dict(session=7, sequence=7, payload=b"\x01\x02\x03")))
    cases.append(("stream_ack", 45, dict(session=7, sequence=0xFFFFFFFE)))
    for t in (46, 49, 62):
        cases.append(("stream_session_%d" % t, t, dict(session=200)))
    for t in (47, 48):
        cases.append(("stream_start_%d" % t, t, dict(session=9, frames=0, framesize=1100)))
    cases.append(("device_channel_pair", 51, dict(device=57, channel=65535, pairvalue=2)))
    cases.append(("stream_multi_ack", 53, dict(session=3, entries=[1, 2, 0xFFFFFFFF])))
    cases.append(("stream_features", 54, dict(session=3, features=0xFFFF0003)))
    cases.append(("file_block_multi_ack", 55, dict(route=[1], device=58, token=13, entries=[1 << 40, 2, 3])))
    for t in (65, 66):
        cases.append(("data_%d" % t, t, dict(route=[21, 22, 23], device=59, channel=4, token=14,
                                             payload=payload_of(33, t))))
    cases.append(("max_route", 22, dict(route=list(range(1, 51)), token=1, device=2)))
    return cases


def refused_cases():
    """Packets the parser refuses, each with its result."""
    out = []
    media = dict(device=1, channel=0, sequence=1, flags=3, time=5)
    out.append(("four_bytes", 1, 1, b"KZT\x01"))
    out.append(("bad_magic", 9, 2, encode(9, {}, magic=b"KZX")))
    out.append(("version_1", 9, 3, encode(9, {}, version=1)))
    out.append(("type_12", 12, 6, b"KZT\x0c\x02"))
    out.append(("type_0_long", 0, 6, b"KZT\x00\x02" + b"\x00" * 40))
    out.append(("type_69", 69, 6, b"KZT\x45\x02"))
    out.append(("location_extra_byte", 19, 7, encode(19, dict(device=1)) + b"\x00"))
    out.append(("route_51", 22, 5, encode(22, dict(route=list(range(51))))))
    route3 = encode(22, dict(route=[1, 2, 3]))
    out.append(("route_3_in_20", 22, 5, route3[:20]))
    out.append(("route_3_in_24", 22, 8, route3[:24]))
    out.append(("routed_8_bytes", 6, 1, encode(6, media)[:8]))
    out.append(("media_declares_100", 1, 7, encode(1, media, payload=payload_of(90, 1), declared=100)))
    out.append(("media_32_bytes", 1, 4, encode(1, media)[:32]))
    multi2 = encode(53, dict(session=1, entries=[5, 6]))
    out.append(("multi_ack_15", 53, 7, multi2[:15]))
    out.append(("multi_ack_17", 53, 7, multi2 + b"\x00"))
    out.append(("multi_ack_12_count_2", 53, 7, multi2[:12]))
    out.append(("multi_ack_count_0", 53, 1, encode(53, dict(session=1, entries=[]))))
    out.append(("ack_11", 45, 7, encode(45, dict(session=1, sequence=2)) + b"\x00"))
    out.append(("data_declares_3_has_4", 44, 7, encode(44, dict(session=1), payload=b"abcd", declared=3)))
    out.append(("data_11", 44, 4, encode(44, dict(session=1))[:11]))
    out.append(("file_multi_ack_26", 55, 1, encode(55, dict(route=[], entries=[1]))[:26]))
    past_end = bytearray(encode(55, dict(route=[], entries=[1])))
    past_end[17:19] = struct.pack("<H", 2)
    out.append(("file_multi_ack_count_past_end", 55, 7, bytes(past_end)))
    many = encode(55, dict(route=[1, 2], entries=[1]))
    out.append(("file_multi_ack_route_short", 55, 8, many[:30]))
    out.append(("device_record_declares_more", 36, 7, encode(36, dict(device=1), payload=b"ab", declared=3)))
    return out


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                  "packets.txt")
    lines = ["# Generated by make_fixtures.py; do not edit."]
    for name, ptype, fields in valid_cases():
        payload = fields.pop("payload", b"")
        packet = encode(ptype, fields, payload=payload)
        if payload or any(k[0].startswith("plen") for k in LAYOUTS[ptype]):
            fields["payload"] = payload
        lines.append(line(name, ptype, 0, packet, fields))
    for name, ptype, expect, packet in refused_cases():
        lines.append(line(name, ptype, expect, packet, {}))
    with open(target, "w", encoding="ascii", newline="\n") as handle:
        handle.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
