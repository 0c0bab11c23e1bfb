"""Live media for the end-to-end tests: ffmpeg makes H.264, HEVC and AAC
streams, a capture device cuts them into media packets the way devices do,
and viewers put what they received back together.

A device sends each NAL unit of an Annex B stream (with its 4-byte start
code) as one group of media packets: pieces of at most MaxPacketSize bytes,
the first piece flagged 0x01, the last 0x02, the pieces of a key frame 0x08
and those of parameter sets 0x10; a unit that fits one packet is 0x13 (a
parameter set) or 0x0B (a key frame slice). Audio goes as one packet per
ADTS frame. All packets of one frame carry the frame's time in
microseconds, and each channel numbers its packets consecutively.
"""

import os
import shutil
import struct
import subprocess
import threading
import time

from kzt_frames import frame
from kzt_peer import _attribute

VIDEO_PACKET = 1
AUDIO_PACKET = 2
RESEND_REQUEST_PACKET = 41
MEDIA_HEADER = struct.Struct("<3sBBiiIIIQ")
RESEND_REQUEST = struct.Struct("<3sBBibbII")

FLAG_FIRST = 0x01
FLAG_LAST = 0x02
FLAG_KEY = 0x08
FLAG_CONFIG = 0x10

START_CODE = b"\0\0\0\1"
FRAME_RATE = 25
SAMPLE_RATE = 44100


def have_ffmpeg():
    return shutil.which("ffmpeg") is not None and shutil.which("ffprobe") is not None


def make_h264(folder, seconds=4, size="320x240", gop=FRAME_RATE, bitrate=None, name="v.h264"):
    """An Annex B H.264 file: a test picture at 25 frames a second, a key
    frame every gop frames, no B frames. With a bitrate the picture is
    noise, so the encoder really spends it."""
    path = os.path.join(folder, name)
    source = "testsrc=size=%s:rate=%d" % (size, FRAME_RATE)
    rate = []
    if bitrate:
        source += ",noise=alls=100:allf=t+u"
        rate = ["-b:v", bitrate, "-minrate", bitrate, "-maxrate", bitrate, "-bufsize", bitrate]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", str(seconds), "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-g", str(gop), "-bf", "0", "-x264-params", "scenecut=0"] + rate +
                   ["-f", "h264", path], check=True)
    return path


def make_aac(folder, seconds=4):
    path = os.path.join(folder, "a.aac")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=%d" % SAMPLE_RATE, "-t", str(seconds), "-c:a", "aac",
                    "-b:a", "64k", "-f", "adts", path], check=True)
    return path


def nal_units(data):
    """The NAL units of an Annex B stream, without their start codes."""
    units = []
    i = data.find(b"\0\0\1")
    while i >= 0:
        start = i + 3
        j = data.find(b"\0\0\1", start)
        end = len(data) if j < 0 else j
        unit = data[start:end]
        # A 4-byte start code leaves a zero before the next 3-byte one.
        if j >= 0 and unit.endswith(b"\0"):
            unit = unit[:-1]
        units.append(unit)
        i = j
    return [unit for unit in units if unit]


def h264_frames(data):
    """[(is_key, [(flags, unit)])]: the units of each picture, parameter
    sets and SEI going with the picture after them."""
    frames = []
    pending = []
    for unit in nal_units(data):
        kind = unit[0] & 0x1F
        if kind in (7, 8):
            pending.append((FLAG_CONFIG, unit))
        elif kind in (1, 5):
            key = kind == 5
            pending.append((FLAG_KEY if key else 0, unit))
            frames.append((key or any(flags & FLAG_CONFIG for flags, _ in pending), pending))
            pending = []
        else:
            pending.append((0, unit))
    return frames


def parameter_sets(data):
    """(SPS, PPS) of the first ones in an Annex B H.264 stream."""
    sps = pps = None
    for unit in nal_units(data):
        kind = unit[0] & 0x1F
        if kind == 7 and sps is None:
            sps = unit
        elif kind == 8 and pps is None:
            pps = unit
    return sps, pps


def adts_frames(data):
    frames = []
    i = 0
    while i + 7 <= len(data):
        if data[i] != 0xFF or (data[i + 1] & 0xF0) != 0xF0:
            raise ValueError("no ADTS sync word at %d" % i)
        length = ((data[i + 3] & 0x03) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        frames.append(data[i:i + length])
        i += length
    return frames


def media_packet(packet_type, device_id, channel, sequence, flags, timestamp, payload):
    return MEDIA_HEADER.pack(b"KZT", packet_type, 2, device_id, channel, sequence, flags, len(payload),
                             timestamp) + payload


def parse_media_packet(data):
    """(type, device, channel, sequence, flags, time, payload)."""
    magic, packet_type, version, device, channel, sequence, flags, length, timestamp = MEDIA_HEADER.unpack_from(data)
    payload = data[MEDIA_HEADER.size:MEDIA_HEADER.size + length]
    if magic != b"KZT" or len(payload) != length:
        raise ValueError("not a whole media packet")
    return packet_type, device, channel, sequence, flags, timestamp, payload


def resend_request(device_id, channel_type, channel, first, count):
    return RESEND_REQUEST.pack(b"KZT", RESEND_REQUEST_PACKET, 2, device_id, channel, channel_type, first, count)


def media_status_record(device_id, name="Truck", max_packet_size=1000, video_codec="H264", video_enabled=True):
    """A device status with one video channel (25 frames a second) and one
    AAC audio channel, both on, and the largest media packet payload."""
    enable = "True" if video_enabled else "False"
    return ('<kzt:CaptureDeviceStatus kzt:DeviceID="%d"><kzt:Name>%s</kzt:Name>'
            '<kzt:VideoChannels><kzt:VideoChannel><kzt:Name>Camera</kzt:Name><kzt:Enable>%s</kzt:Enable>'
            '<kzt:Bitrate>400000</kzt:Bitrate><kzt:FrameRate>%d</kzt:FrameRate>'
            '<kzt:CompressionAlgorithm>%s</kzt:CompressionAlgorithm>'
            '<kzt:RecordingParameters><kzt:CompressionAlgorithm>%s</kzt:CompressionAlgorithm>'
            '</kzt:RecordingParameters></kzt:VideoChannel></kzt:VideoChannels>'
            '<kzt:AudioChannels><kzt:AudioChannel><kzt:Name>Microphone</kzt:Name><kzt:Enable>True</kzt:Enable>'
            '<kzt:SampleRate>%d</kzt:SampleRate><kzt:CompressionAlgorithm>AAC</kzt:CompressionAlgorithm>'
            '</kzt:AudioChannel></kzt:AudioChannels>'
            '<kzt:Streaming><kzt:MaxPacketSize>%d</kzt:MaxPacketSize></kzt:Streaming>'
            '</kzt:CaptureDeviceStatus>' % (device_id, _attribute(name), enable, FRAME_RATE, video_codec, video_codec,
                                             SAMPLE_RATE, max_packet_size))


class MediaSender:
    """Streams a device's video (and audio) on a link until stopped, paced
    at the real rate. A refresh makes the next picture the file's first key
    frame again, with its parameter sets, as an encoder asked for a fresh
    key frame does."""

    def __init__(self, sock, device_id, video, audio=None, max_packet_size=1000, lock=None):
        self.sock = sock
        self.device_id = device_id
        self.frames = h264_frames(video)
        self.audio = adts_frames(audio) if audio else []
        self.max_packet_size = max_packet_size
        self.lock = lock or threading.Lock()
        self.sequence = {VIDEO_PACKET: 0, AUDIO_PACKET: 0}
        self.sent = {VIDEO_PACKET: 0, AUDIO_PACKET: 0}
        self.frames_sent = 0
        self.refresh = threading.Event()
        self.stop_event = threading.Event()
        self.thread = None
        self.error = None
        self.base_time = int(time.time() * 1e6)

    def switch_link(self, sock):
        with self.lock:
            self.sock = sock

    def _send(self, packet_type, flags, timestamp, payload):
        data = media_packet(packet_type, self.device_id, 0, self.sequence[packet_type], flags, timestamp, payload)
        self.sequence[packet_type] += 1
        self.sent[packet_type] += 1
        with self.lock:
            self.sock.sendall(frame(data))

    def send_unit(self, flags, unit, timestamp):
        data = START_CODE + unit
        pieces = [data[i:i + self.max_packet_size] for i in range(0, len(data), self.max_packet_size)]
        for i, piece in enumerate(pieces):
            piece_flags = flags
            if i == 0:
                piece_flags |= FLAG_FIRST
            if i == len(pieces) - 1:
                piece_flags |= FLAG_LAST
            self._send(VIDEO_PACKET, piece_flags, timestamp, piece)

    def run(self):
        try:
            index = 0
            audio_index = 0
            audio_time = 0.0
            # A restart goes on from the frames already sent.
            start = time.monotonic() - self.frames_sent / FRAME_RATE
            while not self.stop_event.is_set():
                if self.refresh.is_set():
                    self.refresh.clear()
                    index = 0
                _, units = self.frames[index]
                timestamp = self.base_time + self.frames_sent * 1000000 // FRAME_RATE
                for flags, unit in units:
                    self.send_unit(flags, unit, timestamp)
                # The audio of the same span of time.
                video_seconds = (self.frames_sent + 1) / FRAME_RATE
                while self.audio and audio_time < video_seconds:
                    piece = self.audio[audio_index % len(self.audio)]
                    self._send(AUDIO_PACKET, FLAG_FIRST | FLAG_LAST, self.base_time + int(audio_time * 1e6), piece)
                    audio_index += 1
                    audio_time += 1024 / SAMPLE_RATE
                index = (index + 1) % len(self.frames)
                self.frames_sent += 1
                delay = start + self.frames_sent / FRAME_RATE - time.monotonic()
                if delay > 0:
                    self.stop_event.wait(delay)
        except OSError as error:
            self.error = error

    def start(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stop_event.set()
        if self.thread is not None:
            self.thread.join(5.0)


def video_packets(packets, device_id):
    """The parsed video packets among a viewer's (type, bytes) packets."""
    return [parse_media_packet(data) for kind, data in packets
            if kind == VIDEO_PACKET and parse_media_packet(data)[1] == device_id]


def whole_units(parsed):
    """The NAL units (with start codes) whose every piece arrived in order:
    a group runs from a first piece to a last piece over consecutive
    sequence numbers."""
    units = []
    current = None
    previous = None
    for _, _, _, sequence, flags, _, payload in parsed:
        if current is not None and previous is not None and sequence != previous + 1:
            current = None
        if flags & FLAG_FIRST:
            current = [flags, payload]
        elif current is not None:
            current[1] += payload
        if current is not None and flags & FLAG_LAST:
            units.append((current[0], current[1]))
            current = None
        previous = sequence
    return units


def avcc_parameter_sets(avcc):
    """(SPS list, PPS list) of an AVC decoder configuration record."""
    if len(avcc) < 7 or avcc[0] != 1:
        raise ValueError("not an avcC record")

    def length_prefixed(i, count):
        """count units of 16-bit length from offset i, and the offset after."""
        units = []
        for _ in range(count):
            length = struct.unpack_from(">H", avcc, i)[0]
            units.append(avcc[i + 2:i + 2 + length])
            i += 2 + length
        return units, i

    sps, i = length_prefixed(6, avcc[5] & 0x1F)
    pps, _ = length_prefixed(i + 1, avcc[i])
    return sps, pps


def decodable_stream(parsed, header=None):
    """The Annex B bytes a viewer can decode: from the first key frame on,
    whole units only; the parameter sets of the stream header first when
    one came."""
    units = whole_units(parsed)
    data = b""
    if header is not None:
        sps, pps = avcc_parameter_sets(header)
        data += b"".join(START_CODE + unit for unit in sps + pps)
    started = False
    for flags, unit in units:
        if not started and not flags & (FLAG_KEY | FLAG_CONFIG):
            continue
        started = True
        data += unit
    return data


def decode_errors(path):
    """What ffmpeg reports while decoding an Annex B H.264 file ("" when it
    decodes cleanly)."""
    result = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-f", "null", "-"],
                            capture_output=True, text=True)
    return result.stderr.strip() + ("" if result.returncode == 0 else " (exit %d)" % result.returncode)


def decoded_frame_count(path):
    result = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                             "stream=nb_read_frames", "-of", "csv=p=0", "-f", "h264", path],
                            capture_output=True, text=True)
    try:
        return int(result.stdout.strip().split(",")[0])
    except ValueError:
        return 0
