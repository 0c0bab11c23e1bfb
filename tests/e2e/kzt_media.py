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


def make_h264(folder, seconds=4, size="320x240", gop=FRAME_RATE, bitrate=None, name="v.h264", x264_params="",
              bframes=0):
    """An Annex B H.264 file: a test picture at 25 frames a second, a key
    frame every gop frames, bframes B frames between reference pictures
    (none unless asked). With a bitrate the picture is noise, so the
    encoder really spends it; x264_params adds encoder options (e.g.
    "slices=4", "repeat-headers=1", "aud=1")."""
    path = os.path.join(folder, name)
    source = "testsrc=size=%s:rate=%d" % (size, FRAME_RATE)
    rate = []
    if bitrate:
        source += ",noise=alls=100:allf=t+u"
        rate = ["-b:v", bitrate, "-minrate", bitrate, "-maxrate", bitrate, "-bufsize", bitrate]
    params = "scenecut=0" + (":" + x264_params if x264_params else "")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", str(seconds), "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-g", str(gop), "-bf", str(bframes), "-x264-params", params] + rate +
                   ["-f", "h264", path], check=True)
    return path


def make_hevc(folder, seconds=4, size="320x240", gop=FRAME_RATE, name="v.hevc", bframes=0):
    """An Annex B HEVC file like make_h264's: closed groups of pictures, so
    every key frame is an IDR picture, bframes B frames (none unless
    asked)."""
    path = os.path.join(folder, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=%s:rate=%d" % (size, FRAME_RATE),
                    "-t", str(seconds), "-c:v", "libx265", "-pix_fmt", "yuv420p",
                    "-x265-params", "log-level=error:keyint=%d:min-keyint=%d:scenecut=0:open-gop=0:bframes=%d"
                    % (gop, gop, bframes), "-f", "hevc", path], check=True)
    return path


def make_aac(folder, seconds=4, sample_rate=SAMPLE_RATE, name="a.aac"):
    path = os.path.join(folder, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=%d" % sample_rate, "-t", str(seconds), "-c:a", "aac",
                    "-b:a", "64k", "-f", "adts", path], check=True)
    return path


# Raw sample formats of the uncompressed and G.711 audio a device sends:
# codec name of the status record -> (ffmpeg format, bytes per sample).
RAW_AUDIO_FORMATS = {"PCM": ("s16le", 2), "PCMA": ("alaw", 1), "PCMU": ("mulaw", 1)}


def make_raw_audio(folder, codec, seconds=4, sample_rate=8000, name=None, silent=False):
    """Mono samples of a tone (or silence) in the codec's raw form ("PCM"
    16-bit little-endian, "PCMA" A-law, "PCMU" mu-law), no header."""
    sample_format, _ = RAW_AUDIO_FORMATS[codec]
    path = os.path.join(folder, name or "a_%d.%s" % (sample_rate, sample_format))
    source = ("anullsrc=channel_layout=mono:sample_rate=%d" % sample_rate if silent else
              "sine=frequency=440:sample_rate=%d" % sample_rate)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", str(seconds), "-ac", "1",
                    "-f", sample_format, path], check=True)
    return path


def raw_audio_pieces(data, codec, sample_rate, milliseconds=20):
    """The samples cut into packets of the given length, as devices send
    uncompressed audio: (pieces, seconds per piece)."""
    _, width = RAW_AUDIO_FORMATS[codec]
    size = sample_rate * milliseconds // 1000 * width
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)], milliseconds / 1000.0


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


def _h264_unit(unit):
    """(is a slice, first slice of its picture, flags) of an H.264 NAL unit."""
    kind = unit[0] & 0x1F
    if kind in (1, 5):
        # first_mb_in_slice 0 is the single bit 1 of its Exp-Golomb code.
        return True, len(unit) > 1 and bool(unit[1] & 0x80), FLAG_KEY if kind == 5 else 0
    return False, False, FLAG_CONFIG if kind in (7, 8) else 0


def _hevc_unit(unit):
    """The same for an HEVC NAL unit: IDR pictures are key frames; VPS,
    SPS and PPS are parameter sets."""
    kind = (unit[0] >> 1) & 0x3F
    if kind < 32:
        return True, len(unit) > 2 and bool(unit[2] & 0x80), FLAG_KEY if kind in (19, 20) else 0
    return False, False, FLAG_CONFIG if kind in (32, 33, 34) else 0


def video_frames(data, codec="h264"):
    """[(is_key, [(flags, unit)])]: the NAL units of each picture (access
    unit) of an Annex B H.264 or HEVC stream; parameter sets, SEI and
    access unit delimiters go with the picture after them, and all slices
    of one picture stay together."""
    describe = _hevc_unit if codec == "hevc" else _h264_unit
    frames = []
    current = []
    has_slice = False
    for unit in nal_units(data):
        is_slice, first_slice, flags = describe(unit)
        # A unit that can only begin a picture, after a slice, ends the one
        # before (a suffix SEI of HEVC stays with its picture).
        suffix = codec == "hevc" and (unit[0] >> 1) & 0x3F == 40
        if has_slice and ((is_slice and first_slice) or (not is_slice and not suffix)):
            frames.append(current)
            current = []
            has_slice = False
        current.append((flags, unit))
        has_slice = has_slice or is_slice
    if current and has_slice:
        frames.append(current)
    return [(any(flags & (FLAG_KEY | FLAG_CONFIG) for flags, _ in units), units) for units in frames]


def h264_frames(data):
    """video_frames of an H.264 stream."""
    return video_frames(data, "h264")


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


def parse_resend_request(data):
    """(device, channel type, channel, first, count) of a type 41 packet."""
    if len(data) != RESEND_REQUEST.size:
        raise ValueError("a resend request is %d bytes, not %d" % (RESEND_REQUEST.size, len(data)))
    magic, packet_type, _, device, channel, channel_type, first, count = RESEND_REQUEST.unpack(data)
    if magic != b"KZT" or packet_type != RESEND_REQUEST_PACKET:
        raise ValueError("not a resend request")
    return device, channel_type, channel, first, count


def media_status_record(device_id, name="Truck", max_packet_size=1000, video_codec="H264", video_enabled=True,
                        audio_codec="AAC", sample_rate=SAMPLE_RATE, image_size=None, attached_audio=None,
                        audio_enabled=True, sample_size=None, video_name="Camera", audio_name="Microphone",
                        motion=None):
    """A device status with one video channel (25 frames a second) and one
    audio channel (AAC unless told), both on, and the largest media packet
    payload. image_size (width, height), attached_audio (the audio channel
    recorded with the video) and sample_size (bytes per sample) are given
    only when set; motion (True or False) turns the video channel's motion
    detection on and says whether it sees motion."""
    enable = "True" if video_enabled else "False"
    size = ('<kzt:ImageSize kzt:Height="%d" kzt:Width="%d"/>' % (image_size[1], image_size[0])
            if image_size else "")
    attached = "<kzt:AudioChannel>%d</kzt:AudioChannel>" % attached_audio if attached_audio is not None else ""
    if motion is not None:
        attached += ("<kzt:DetectMotion>True</kzt:DetectMotion><kzt:MotionDetected>%s</kzt:MotionDetected>"
                     % ("True" if motion else "False"))
    width = "<kzt:ChannelSampleSize>%d</kzt:ChannelSampleSize>" % sample_size if sample_size else ""
    return ('<kzt:CaptureDeviceStatus kzt:DeviceID="%d"><kzt:Name>%s</kzt:Name>'
            '<kzt:VideoChannels><kzt:VideoChannel><kzt:Name>%s</kzt:Name><kzt:Enable>%s</kzt:Enable>'
            '%s<kzt:Bitrate>400000</kzt:Bitrate><kzt:FrameRate>%d</kzt:FrameRate>'
            '<kzt:CompressionAlgorithm>%s</kzt:CompressionAlgorithm>'
            '<kzt:RecordingParameters>%s<kzt:CompressionAlgorithm>%s</kzt:CompressionAlgorithm>'
            '</kzt:RecordingParameters>%s</kzt:VideoChannel></kzt:VideoChannels>'
            '<kzt:AudioChannels><kzt:AudioChannel><kzt:Name>%s</kzt:Name><kzt:Enable>%s</kzt:Enable>'
            '<kzt:SampleRate>%d</kzt:SampleRate>%s<kzt:CompressionAlgorithm>%s</kzt:CompressionAlgorithm>'
            '</kzt:AudioChannel></kzt:AudioChannels>'
            '<kzt:Streaming><kzt:MaxPacketSize>%d</kzt:MaxPacketSize></kzt:Streaming>'
            '</kzt:CaptureDeviceStatus>' % (device_id, _attribute(name), _attribute(video_name), enable, size,
                                             FRAME_RATE, video_codec, size, video_codec, attached,
                                             _attribute(audio_name), "True" if audio_enabled else "False",
                                             sample_rate, width, audio_codec, max_packet_size))


class MediaSender:
    """Streams a device's video (and audio) on a link until stopped, paced
    at the real rate. A refresh makes the next picture the file's first key
    frame again, with its parameter sets, as an encoder asked for a fresh
    key frame does.

    video is an Annex B stream of video_codec ("h264" or "hevc"), or None
    for audio alone; audio is an ADTS stream at sample_rate, or
    audio_pieces is (payloads, seconds each) of another codec. With
    frame_limit the sender sends that many pictures (or, without video,
    that many audio pieces) once, from the first, and then ends by itself
    (done is set). Every packet sent is kept in log as (type, flags, time,
    payload). With send (a callable taking each whole media packet) the
    packets go there instead of in frames on sock, e.g. to a datagram
    session."""

    def __init__(self, sock, device_id, video, audio=None, max_packet_size=1000, lock=None, video_codec="h264",
                 sample_rate=SAMPLE_RATE, audio_pieces=None, frame_limit=None, send=None):
        self.sock = sock
        self.send_packet = send
        self.device_id = device_id
        self.frames = video_frames(video, video_codec) if video else []
        if audio_pieces is not None:
            self.audio, self.audio_step = audio_pieces
        else:
            self.audio = adts_frames(audio) if audio else []
            self.audio_step = 1024 / sample_rate
        self.max_packet_size = max_packet_size
        self.lock = lock or threading.Lock()
        self.sequence = {VIDEO_PACKET: 0, AUDIO_PACKET: 0}
        self.sent = {VIDEO_PACKET: 0, AUDIO_PACKET: 0}
        self.frames_sent = 0
        self.audio_sent = 0
        self.frame_limit = frame_limit
        self.log = []
        self.refresh = threading.Event()
        self.stop_event = threading.Event()
        self.done = threading.Event()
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
        self.log.append((packet_type, flags, timestamp, payload))
        with self.lock:
            if self.send_packet is not None:
                self.send_packet(data)
            else:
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

    def _send_audio_until(self, seconds):
        """The audio pieces whose time is before the given second."""
        while self.audio and self.audio_sent * self.audio_step < seconds:
            if self.frame_limit is not None and not self.frames and self.audio_sent >= self.frame_limit:
                return
            piece = self.audio[self.audio_sent % len(self.audio)]
            self._send(AUDIO_PACKET, FLAG_FIRST | FLAG_LAST,
                       self.base_time + int(self.audio_sent * self.audio_step * 1e6), piece)
            self.audio_sent += 1

    def _run_audio_only(self):
        start = time.monotonic() - self.audio_sent * self.audio_step
        while not self.stop_event.is_set():
            if self.frame_limit is not None and self.audio_sent >= self.frame_limit:
                break
            self._send_audio_until((self.audio_sent + 1) * self.audio_step)
            delay = start + self.audio_sent * self.audio_step - time.monotonic()
            if delay > 0:
                self.stop_event.wait(delay)

    def run(self):
        try:
            if not self.frames:
                self._run_audio_only()
                return
            index = self.frames_sent % len(self.frames) if self.frame_limit is not None else 0
            # A restart goes on from the frames already sent.
            start = time.monotonic() - self.frames_sent / FRAME_RATE
            while not self.stop_event.is_set():
                if self.frame_limit is not None and self.frames_sent >= self.frame_limit:
                    break
                if self.refresh.is_set():
                    self.refresh.clear()
                    index = 0
                _, units = self.frames[index]
                timestamp = self.base_time + self.frames_sent * 1000000 // FRAME_RATE
                for flags, unit in units:
                    self.send_unit(flags, unit, timestamp)
                # The audio of the same span of time.
                self._send_audio_until((self.frames_sent + 1) / FRAME_RATE)
                index = (index + 1) % len(self.frames)
                self.frames_sent += 1
                delay = start + self.frames_sent / FRAME_RATE - time.monotonic()
                if delay > 0:
                    self.stop_event.wait(delay)
        except OSError as error:
            self.error = error
        finally:
            self.done.set()

    def start(self):
        self.done.clear()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stop_event.set()
        if self.thread is not None:
            self.thread.join(5.0)

    def wait_done(self, timeout):
        """Waits for a limited sender to have sent everything."""
        return self.done.wait(timeout)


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
