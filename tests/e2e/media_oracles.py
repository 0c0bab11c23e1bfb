"""Checks of recorded media files, written from the container layouts and
ffmpeg's own reading of them, apart from the server's code.

Players: ffprobe and ffmpeg must read and decode a file without a word
("-v error", "-xerror"), count as many frames as were fed, give the
duration within one frame and decode to the same pictures and samples as
the data that was fed (framemd5, or one md5 for raw sample formats).
Layouts: walkers of MP4 boxes, FLV tags, RIFF chunks (AVI and WAV) and of
the index file that goes with every recording.
"""

import json
import os
import struct
import subprocess
import wave
import xml.etree.ElementTree as ElementTree

INDEX_VERSION = 2
INDEX_RECORD = struct.Struct("<QQIIB")
KIND_VIDEO = 1
KIND_AUDIO = 2
KIND_END = 8


def _run(args):
    return subprocess.run(args, capture_output=True, text=True)


# ---- Players ----------------------------------------------------------------

def player_complaints(path, input_options=()):
    """What ffprobe and a full ffmpeg decode say about a file: "" when both
    are silent and succeed."""
    said = []
    probe = _run(["ffprobe", "-v", "error"] + list(input_options) + ["-i", path])
    if probe.stderr.strip() or probe.returncode != 0:
        said.append("ffprobe (exit %d): %s" % (probe.returncode, probe.stderr.strip()))
    decode = _run(["ffmpeg", "-nostdin", "-v", "error", "-xerror"] + list(input_options) +
                  ["-i", path, "-f", "null", "-"])
    if decode.stderr.strip() or decode.returncode != 0:
        said.append("ffmpeg (exit %d): %s" % (decode.returncode, decode.stderr.strip()))
    return "\n".join(said)


def _number(value, kind=int):
    try:
        return kind(value)
    except (TypeError, ValueError):
        return None


def streams(path, input_options=()):
    """ffprobe's view of each stream with its frames counted: dicts of
    codec_type, codec_name, nb_frames (None when the container does not
    say), nb_read_frames, nb_read_packets, duration (seconds or None),
    sample_rate, channels, width, height; and the format's duration."""
    result = _run(["ffprobe", "-v", "error", "-count_frames", "-count_packets", "-show_streams", "-show_format",
                   "-of", "json"] + list(input_options) + ["-i", path])
    info = json.loads(result.stdout or "{}")
    found = []
    for stream in info.get("streams", []):
        found.append({
            "codec_type": stream.get("codec_type"),
            "codec_name": stream.get("codec_name"),
            "nb_frames": _number(stream.get("nb_frames")),
            "nb_read_frames": _number(stream.get("nb_read_frames")),
            "nb_read_packets": _number(stream.get("nb_read_packets")),
            "duration": _number(stream.get("duration"), float),
            "sample_rate": _number(stream.get("sample_rate")),
            "channels": _number(stream.get("channels")),
            "width": _number(stream.get("width")),
            "height": _number(stream.get("height")),
        })
    duration = _number(info.get("format", {}).get("duration"), float)
    return found, duration


def stream_of(found, codec_type):
    matches = [stream for stream in found if stream["codec_type"] == codec_type]
    return matches[0] if matches else None


def frame_hashes(path, selector, input_options=()):
    """[(size, md5)] of the decoded frames of one stream ("v:0", "a:0"),
    in output order: the times are left out, since containers keep them
    in time bases of their own."""
    result = _run(["ffmpeg", "-nostdin", "-v", "error"] + list(input_options) +
                  ["-i", path, "-map", "0:" + selector, "-f", "framemd5", "-"])
    hashes = []
    for line in result.stdout.splitlines():
        if not line or line.startswith("#"):
            continue
        fields = [field.strip() for field in line.split(",")]
        if len(fields) >= 6:
            hashes.append((int(fields[4]), fields[5]))
    return hashes


def decoded_md5(path, selector, input_options=()):
    """One md5 of all decoded samples of a stream, as 16-bit signed
    samples: for sample formats whose packets the containers cut their
    own way."""
    result = _run(["ffmpeg", "-nostdin", "-v", "error"] + list(input_options) +
                  ["-i", path, "-map", "0:" + selector, "-c:a", "pcm_s16le", "-f", "md5", "-"])
    return result.stdout.strip()


# Input options that make ffmpeg read a fed elementary stream.
SOURCE_INPUTS = {
    "h264": ["-f", "h264", "-framerate", "25"],
    "hevc": ["-f", "hevc", "-framerate", "25"],
    "aac": ["-f", "aac"],
}


def raw_audio_inputs(codec, sample_rate):
    formats = {"PCM": "s16le", "PCMA": "alaw", "PCMU": "mulaw"}
    return ["-f", formats[codec], "-ar", str(sample_rate), "-ac", "1"]


# ---- Index files --------------------------------------------------------------

def read_index(path):
    """(version, [(kind, position, time, size, flags)]) of a ".mif" file;
    a cut record at the end is left out."""
    with open(path, "rb") as handle:
        data = handle.read()
    if len(data) < 4:
        return None, []
    (version,) = struct.unpack_from("<I", data)
    records = []
    offset = 4
    while offset + INDEX_RECORD.size <= len(data):
        time, position, size, flags, kind = INDEX_RECORD.unpack_from(data, offset)
        records.append((kind if kind < 128 else kind - 256, position, time, size, flags))
        offset += INDEX_RECORD.size
    return version, records


def index_problems(path, media_size, closed=True):
    """What is wrong with an index file beside a media file of the given
    size: a version other than 2, units outside the file or not in file
    order, times going back within a kind; when closed, a missing end
    record (kind 8, size 0) at the end of the data."""
    version, records = read_index(path)
    problems = []
    if version != INDEX_VERSION:
        problems.append("index version %r" % version)
    units = [record for record in records if record[0] != KIND_END]
    ends = [record for record in records if record[0] == KIND_END]
    if closed:
        if len(ends) != 1 or records[-1][0] != KIND_END:
            problems.append("%d end records, last kind %r" % (len(ends), records[-1][0] if records else None))
        elif ends[0][3] != 0:
            problems.append("end record size %d" % ends[0][3])
    last_end = 0
    last_time = {}
    for kind, position, time, size, flags in units:
        if position < last_end:
            problems.append("unit at %d overlaps the one before (ends %d)" % (position, last_end))
        if position + size > media_size:
            problems.append("unit at %d of %d bytes past the file's %d" % (position, size, media_size))
        if time < last_time.get(kind, 0):
            problems.append("kind %d time goes back to %d" % (kind, time))
        if flags & ~3:
            problems.append("flags %#x" % flags)
        last_end = position + size
        last_time[kind] = time
    return problems[:10]


def index_units(path, kind=None):
    """The unit records (not the end record) of an index, of one kind when
    given."""
    _, records = read_index(path)
    return [record for record in records if record[0] != KIND_END and (kind is None or record[0] == kind)]


# ---- Description files --------------------------------------------------------

def read_description(path):
    """{local name: text} of the children of a ".mfd" document, with the
    root's attributes under "@"; an element with children or attributes
    (a channel, the encryption mark) is a dict of its children's texts
    with its attributes under "@"."""
    root = ElementTree.parse(path).getroot()
    described = {"@": {name.split("}")[-1]: value for name, value in root.attrib.items()},
                 "root": root.tag.split("}")[-1]}
    for child in root:
        name = child.tag.split("}")[-1]
        if len(child) or child.attrib:
            described[name] = {grand.tag.split("}")[-1]: (grand.text or "") for grand in child}
            described[name]["@"] = {key.split("}")[-1]: value for key, value in child.attrib.items()}
        else:
            described[name] = child.text or ""
    return described


# ---- MP4 ----------------------------------------------------------------------

MP4_CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"dinf", b"edts", b"udta"}
# Sample entries: bytes of fixed fields before their child boxes.
MP4_SAMPLE_ENTRIES = {b"avc1": 78, b"hvc1": 78, b"hev1": 78, b"mp4v": 78, b"mp4a": 28}


class Box:
    def __init__(self, kind, offset, header, size, data):
        self.kind = kind
        self.offset = offset
        self.header = header
        self.size = size
        self.payload = data[offset + header:offset + size]
        self.children = []

    def find(self, path):
        """The first box down a path of types ("trak/mdia/mdhd")."""
        first, _, rest = path.partition("/")
        for child in self.children:
            if child.kind == first.encode():
                return child.find(rest) if rest else child
        return None

    def find_all(self, kind):
        return [child for child in self.children if child.kind == kind.encode()]

    def __repr__(self):
        return "<%s @%d size %d>" % (self.kind.decode("latin-1"), self.offset, self.size)


def mp4_boxes(data, start=0, end=None, problems=None):
    """The boxes between start and end, containers walked into; sizes that
    do not fit are reported in problems."""
    end = len(data) if end is None else end
    boxes = []
    offset = start
    while offset + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, offset)
        header = 8
        if size == 1:
            if offset + 16 > end:
                break
            (size,) = struct.unpack_from(">Q", data, offset + 8)
            header = 16
        elif size == 0:
            size = end - offset
        if size < header or offset + size > end:
            if problems is not None:
                problems.append("box %r at %d: size %d does not fit (end %d)" % (kind, offset, size, end))
            break
        box = Box(kind, offset, header, size, data)
        if kind in MP4_CONTAINERS:
            box.children = mp4_boxes(data, offset + header, offset + size, problems)
        elif kind == b"stsd":
            box.children = mp4_boxes(data, offset + header + 8, offset + size, problems)
            for entry in box.children:
                skip = MP4_SAMPLE_ENTRIES.get(entry.kind)
                if skip is not None:
                    entry.children = mp4_boxes(data, entry.offset + entry.header + skip, entry.offset + entry.size,
                                               problems)
        boxes.append(box)
        offset += size
    if offset != end and problems is not None:
        problems.append("%d bytes after the last box at %d" % (end - offset, offset))
    return boxes


def _table(payload, fmt, count_offset=4):
    """Entries of a full box's table: entry count after version and flags."""
    (count,) = struct.unpack_from(">I", payload, count_offset)
    size = struct.calcsize(fmt)
    return [struct.unpack_from(fmt, payload, count_offset + 4 + i * size) for i in range(count)]


def mp4_tracks(data):
    """(problems, top-level boxes, {handler: track summary}) of an MP4
    file. A summary has the sample entry type, sample count, sizes,
    chunk offsets, stts entries, sync samples, timescale and duration."""
    problems = []
    top = mp4_boxes(data, problems=problems)
    tracks = {}
    moov = [box for box in top if box.kind == b"moov"]
    if len(moov) != 1:
        problems.append("%d moov boxes" % len(moov))
        return problems, top, tracks
    for trak in moov[0].find_all("trak"):
        handler = trak.find("mdia/hdlr").payload[8:12].decode("latin-1")
        stbl = trak.find("mdia/minf/stbl")
        mdhd = trak.find("mdia/mdhd").payload
        if mdhd[0] == 1:
            timescale, duration = struct.unpack_from(">IQ", mdhd, 20)
        else:
            timescale, duration = struct.unpack_from(">II", mdhd, 12)
        stsz = stbl.find("stsz").payload
        uniform, count = struct.unpack_from(">II", stsz, 4)
        sizes = [uniform] * count if uniform else list(struct.unpack_from(">%dI" % count, stsz, 12))
        if stbl.find("co64") is not None:
            offsets = [entry[0] for entry in _table(stbl.find("co64").payload, ">Q")]
        else:
            offsets = [entry[0] for entry in _table(stbl.find("stco").payload, ">I")]
        stss = stbl.find("stss")
        entry = stbl.find("stsd").children[0]
        tracks[handler] = {
            "entry": entry.kind.decode("latin-1"),
            "config": [child.kind.decode("latin-1") for child in entry.children],
            "config_payload": entry.children[0].payload if entry.children else b"",
            "count": count,
            "sizes": sizes,
            "offsets": offsets,
            "stts": _table(stbl.find("stts").payload, ">II"),
            "stsc": _table(stbl.find("stsc").payload, ">III"),
            "sync": [item[0] for item in _table(stss.payload, ">I")] if stss is not None else None,
            "timescale": timescale,
            "duration": duration,
        }
    return problems, top, tracks


def mp4_problems(data):
    """Layout faults of an MP4 file as this server writes it: "ftyp",
    "free", "mdat", "moov" in that order, every sample inside "mdat", the
    "stts" counts adding up to the sample count and one chunk a sample."""
    problems, top, tracks = mp4_tracks(data)
    kinds = [box.kind for box in top]
    if kinds[:1] != [b"ftyp"] or b"mdat" not in kinds or b"moov" not in kinds or \
            kinds.index(b"mdat") > kinds.index(b"moov"):
        problems.append("top-level boxes %r" % kinds)
        return problems
    mdat = top[kinds.index(b"mdat")]
    data_start = mdat.offset + mdat.header
    data_end = mdat.offset + mdat.size
    for handler, track in tracks.items():
        if len(track["offsets"]) != track["count"]:
            problems.append("%s: %d chunk offsets for %d samples" % (handler, len(track["offsets"]), track["count"]))
        if sum(count for count, _ in track["stts"]) != track["count"]:
            problems.append("%s: stts counts %d for %d samples" % (handler, sum(c for c, _ in track["stts"]),
                                                                    track["count"]))
        if track["stsc"] != [(1, 1, 1)]:
            problems.append("%s: stsc %r" % (handler, track["stsc"]))
        for offset, size in zip(track["offsets"], track["sizes"]):
            if offset < data_start or offset + size > data_end:
                problems.append("%s: sample at %d (%d bytes) outside mdat %d-%d" % (handler, offset, size,
                                                                                    data_start, data_end))
                break
    return problems


def length_prefixed_units(sample):
    """The NAL units of a sample of 4-byte lengths; None when the lengths
    do not add up to the sample."""
    units = []
    offset = 0
    while offset + 4 <= len(sample):
        (length,) = struct.unpack_from(">I", sample, offset)
        if length == 0 or offset + 4 + length > len(sample):
            return None
        units.append(sample[offset + 4:offset + 4 + length])
        offset += 4 + length
    return units if offset == len(sample) else None


# ---- FLV ----------------------------------------------------------------------

def flv_tags(data):
    """(problems, flags of the header, [(type, time in ms, body)]): every
    tag's trailer must give its size, and the tags must fill the file."""
    problems = []
    if len(data) < 13 or data[:4] != b"FLV\x01" or struct.unpack_from(">I", data, 5)[0] != 9 or \
            struct.unpack_from(">I", data, 9)[0] != 0:
        return ["no FLV header"], None, []
    tags = []
    offset = 13
    while offset + 11 <= len(data):
        kind = data[offset]
        size = int.from_bytes(data[offset + 1:offset + 4], "big")
        time = int.from_bytes(data[offset + 4:offset + 7], "big") | data[offset + 7] << 24
        if offset + 11 + size + 4 > len(data):
            problems.append("tag at %d of %d bytes cut by the end of the file" % (offset, size))
            break
        (trailer,) = struct.unpack_from(">I", data, offset + 11 + size)
        if trailer != size + 11:
            problems.append("tag at %d: trailer %d for size %d" % (offset, trailer, size + 11))
        tags.append((kind, time, data[offset + 11:offset + 11 + size], offset))
        offset += 11 + size + 4
    if offset != len(data):
        problems.append("%d bytes after the last tag" % (len(data) - offset))
    return problems, data[4], tags


# ---- RIFF (AVI and WAV) -------------------------------------------------------

class Chunk:
    def __init__(self, kind, offset, size, data, list_type=None):
        self.kind = kind
        self.offset = offset
        self.size = size
        self.list_type = list_type
        self.payload = data[offset + 8:offset + 8 + size]
        self.children = []

    def find(self, name):
        for child in self.children:
            if child.kind == name.encode() or child.list_type == name.encode():
                return child
        return None

    def __repr__(self):
        return "<%s %s @%d size %d>" % (self.kind, self.list_type, self.offset, self.size)


def riff_chunks(data, start, end, problems):
    """The chunks between start and end, lists walked into; odd sizes are
    padded to even as RIFF has it."""
    chunks = []
    offset = start
    while offset + 8 <= end:
        kind, size = struct.unpack_from("<4sI", data, offset)
        if offset + 8 + size > end:
            problems.append("chunk %r at %d: size %d past %d" % (kind, offset, size, end))
            break
        if kind in (b"RIFF", b"LIST"):
            chunk = Chunk(kind, offset, size, data, data[offset + 8:offset + 12])
            chunk.children = riff_chunks(data, offset + 12, offset + 8 + size, problems)
        else:
            chunk = Chunk(kind, offset, size, data)
        chunks.append(chunk)
        offset += 8 + size + (size & 1)
    if offset != end:
        problems.append("%d bytes after the last chunk at %d (end %d)" % (end - offset, offset, end))
    return chunks


def avi_layout(data):
    """(problems, summary) of an AVI file: the RIFF size, "hdrl" with
    "avih" and the stream lists, "movi" and an "idx1" whose entries name
    the chunks of "movi" by their offset from the "movi" type. The summary
    holds the streams' types, handler codes, format tags, rates and
    lengths, the chunk counts per id and the patched frame figures."""
    problems = []
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"AVI ":
        return ["no RIFF AVI header"], {}
    (riff_size,) = struct.unpack_from("<I", data, 4)
    if riff_size != len(data) - 8:
        problems.append("RIFF size %d for a file of %d bytes" % (riff_size, len(data)))
    top = riff_chunks(data, 0, len(data), problems)
    riff = top[0] if top else None
    if riff is None:
        return problems, {}
    hdrl = riff.find("hdrl")
    movi = riff.find("movi")
    idx1 = riff.find("idx1")
    if hdrl is None or movi is None or idx1 is None:
        problems.append("RIFF holds %r" % riff.children)
        return problems, {}
    avih = hdrl.find("avih").payload
    micro_per_frame, _, _, _, total_frames, _, stream_count, _, width, height = struct.unpack_from("<10I", avih)
    streams = []
    for strl in [child for child in hdrl.children if child.list_type == b"strl"]:
        strh = strl.find("strh").payload
        kind, handler = strh[0:4], strh[4:8]
        scale, rate, _, length = struct.unpack_from("<4I", strh, 20)
        strf = strl.find("strf").payload
        stream = {"type": kind, "handler": handler, "scale": scale, "rate": rate, "length": length}
        if kind == b"auds":
            stream["format_tag"], stream["channels"], stream["sample_rate"] = struct.unpack_from("<HHI", strf)
            stream["block_align"] = struct.unpack_from("<H", strf, 12)[0]
            stream["avg_bytes"] = struct.unpack_from("<I", strf, 8)[0]
        streams.append(stream)
    movi_base = movi.offset + 8
    counts = {}
    for chunk in movi.children:
        counts[chunk.kind] = counts.get(chunk.kind, 0) + 1
    by_offset = {chunk.offset - movi_base: chunk for chunk in movi.children}
    entries = [struct.unpack_from("<4sIII", idx1.payload, i) for i in range(0, len(idx1.payload) - 15, 16)]
    if len(idx1.payload) != 16 * len(entries):
        problems.append("idx1 of %d bytes" % len(idx1.payload))
    for kind, flags, offset, length in entries:
        chunk = by_offset.get(offset)
        if chunk is None or chunk.kind != kind or chunk.size != length:
            problems.append("idx1 entry %r at %d (%d bytes) names no such chunk" % (kind, offset, length))
            break
    if len(entries) != len(movi.children):
        problems.append("%d idx1 entries for %d chunks" % (len(entries), len(movi.children)))
    if stream_count != len(streams):
        problems.append("avih says %d streams, hdrl holds %d" % (stream_count, len(streams)))
    return problems, {"streams": streams, "counts": counts, "total_frames": total_frames,
                      "micro_per_frame": micro_per_frame, "width": width, "height": height,
                      "key_entries": sum(1 for entry in entries if entry[1] & 0x10), "entries": entries}


def wav_problems(path, channels, sample_rate, sample_width):
    """Faults of a WAV file read with python's wave module: other
    parameters than fed, or a data length other than the file's rest."""
    problems = []
    size = os.path.getsize(path)
    try:
        with wave.open(path, "rb") as handle:
            params = handle.getparams()
            data = handle.readframes(params.nframes)
    except (wave.Error, EOFError) as error:
        return ["wave: %s" % error], b""
    if (params.nchannels, params.framerate, params.sampwidth) != (channels, sample_rate, sample_width):
        problems.append("wave reads %r" % (params,))
    if len(data) != size - 44:
        problems.append("wave reads %d data bytes of a %d-byte file" % (len(data), size))
    return problems, data
