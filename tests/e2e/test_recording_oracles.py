"""The recording checks themselves: files that ffmpeg muxes from the same
streams the device peer sends pass them, and the same files with a fault
put in (a cut end, a broken tag trailer, an index entry pointing astray, a
WAV data length that lies) do not. Without this a check that never fails
would pass every recording."""

import os
import struct
import subprocess

import pytest

from kzt_media import FRAME_RATE, have_ffmpeg, make_aac, make_h264, make_raw_audio, video_frames
import media_oracles as oracles

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")

SECONDS = 2


@pytest.fixture(scope="module")
def muxed(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("oracles"))
    video = make_h264(folder, seconds=SECONDS)
    audio = make_aac(folder, seconds=SECONDS, sample_rate=16000)
    files = {"video": video, "audio": audio, "folder": folder}
    for extension in ("mp4", "flv", "avi"):
        path = os.path.join(folder, "muxed." + extension)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "h264", "-framerate", str(FRAME_RATE), "-i", video,
                        "-f", "aac", "-i", audio, "-c", "copy", "-map", "0", "-map", "1", path], check=True)
        files[extension] = path
    pcm = make_raw_audio(folder, "PCM", seconds=SECONDS, sample_rate=16000)
    files["pcm"] = pcm
    files["wav"] = os.path.join(folder, "muxed.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i", pcm,
                    "-fflags", "+bitexact", "-flags", "+bitexact", files["wav"]], check=True)
    return files


def faulty_copy(path, change):
    with open(path, "rb") as handle:
        data = bytearray(handle.read())
    data = change(data)
    faulty = path + ".faulty" + os.path.splitext(path)[1]
    with open(faulty, "wb") as handle:
        handle.write(data)
    return faulty


@pytest.mark.parametrize("extension", ["mp4", "flv", "avi"])
def test_muxed_files_pass_and_a_cut_one_does_not(muxed, extension):
    path = muxed[extension]
    assert oracles.player_complaints(path) == ""
    found, duration = oracles.streams(path)
    video = oracles.stream_of(found, "video")
    audio = oracles.stream_of(found, "audio")
    with open(muxed["video"], "rb") as handle:
        frames = len(video_frames(handle.read()))
    assert video["nb_read_frames"] == frames == SECONDS * FRAME_RATE
    # The audio may run on for part of one more AAC frame of 64 ms.
    assert abs(duration - SECONDS) <= 0.1 + 1024 / 16000
    assert oracles.frame_hashes(path, "v:0") == oracles.frame_hashes(muxed["video"], "v:0",
                                                                      oracles.SOURCE_INPUTS["h264"])
    assert oracles.frame_hashes(path, "a:0") == oracles.frame_hashes(muxed["audio"], "a:0",
                                                                      oracles.SOURCE_INPUTS["aac"])
    assert audio["sample_rate"] == 16000
    # A file cut in its last tenth is no longer clean for the players.
    cut = faulty_copy(path, lambda data: data[:len(data) * 9 // 10])
    assert oracles.player_complaints(cut) != "" or oracles.streams(cut)[0] != found


def test_the_walkers_find_a_broken_trailer_a_stray_index_entry_and_a_short_mdat(muxed):
    with open(muxed["flv"], "rb") as handle:
        data = handle.read()
    problems, flags, tags = oracles.flv_tags(data)
    assert problems == [] and flags == 5 and len(tags) > SECONDS * FRAME_RATE
    # The trailer of the first tag.
    first_end = 13 + 11 + len(tags[0][2])
    broken = data[:first_end] + struct.pack(">I", 1) + data[first_end + 4:]
    assert oracles.flv_tags(broken)[0]

    with open(muxed["avi"], "rb") as handle:
        data = handle.read()
    problems, summary = oracles.avi_layout(data)
    assert problems == [] and summary["counts"][b"00dc"] >= SECONDS * FRAME_RATE
    # The last idx1 entry points 2 bytes further.
    astray = bytearray(data)
    idx1 = data.rindex(b"idx1")
    last = idx1 + 8 + struct.unpack_from("<I", data, idx1 + 4)[0] - 16
    struct.pack_into("<I", astray, last + 8, struct.unpack_from("<I", data, last + 8)[0] + 2)
    assert oracles.avi_layout(bytes(astray))[0]

    with open(muxed["mp4"], "rb") as handle:
        data = handle.read()
    problems, top, tracks = oracles.mp4_tracks(data)
    assert problems == [] and tracks["vide"]["count"] == SECONDS * FRAME_RATE
    assert tracks["vide"]["entry"] == "avc1" and tracks["vide"]["config"][0] == "avcC"
    # An mdat that claims 4 bytes more than the file holds.
    mdat = [box for box in top if box.kind == b"mdat"][0]
    short = bytearray(data)
    struct.pack_into(">I", short, mdat.offset, mdat.size + 4)
    assert oracles.mp4_tracks(bytes(short))[0]


def test_wav_reads_back_and_a_lying_data_length_is_caught(muxed):
    problems, samples = oracles.wav_problems(muxed["wav"], 1, 16000, 2)
    with open(muxed["pcm"], "rb") as handle:
        assert samples == handle.read()
    assert problems == []
    assert oracles.decoded_md5(muxed["wav"], "a:0") == oracles.decoded_md5(
        muxed["pcm"], "a:0", oracles.raw_audio_inputs("PCM", 16000))
    lying = faulty_copy(muxed["wav"], lambda data: data[:40] + struct.pack("<I", 1000) + data[44:])
    assert oracles.wav_problems(lying, 1, 16000, 2)[0]


def test_the_index_reader_finds_overlaps_missing_end_records_and_units_past_the_file(tmp_path):
    def index(records):
        path = str(tmp_path / "x.mif")
        with open(path, "wb") as handle:
            handle.write(struct.pack("<I", 2))
            for kind, position, time, size, flags in records:
                handle.write(oracles.INDEX_RECORD.pack(time, position, size, flags, kind))
        return path

    good = [(1, 0, 0, 100, 1), (2, 100, 20, 50, 0), (1, 150, 40, 80, 0), (8, 230, 40, 0, 0)]
    assert oracles.index_problems(index(good), 230) == []
    assert oracles.index_units(index(good), 1) == [good[0], good[2]]
    assert oracles.index_problems(index(good[:-1]), 230)
    assert oracles.index_problems(index(good), 200)
    overlapping = [good[0], (2, 90, 20, 50, 0)] + good[2:]
    assert oracles.index_problems(index(overlapping), 230)
    back_in_time = [(1, 0, 50, 100, 1)] + good[1:]
    assert oracles.index_problems(index(back_in_time), 230)
    # A cut record at the end is no record.
    with open(index(good), "ab") as handle:
        handle.write(b"\0" * 10)
    assert len(oracles.read_index(str(tmp_path / "x.mif"))[1]) == 4
