"""The rest of the recording table (AVI, WAV and raw files): the same
checks as test_recording.py, in a file of its own so that each file stays
within the time one test file may take."""

import pytest

from kzt_media import have_ffmpeg
from test_recording import STREAMING_CONTAINERS, cases, media, record_and_check  # noqa: F401

pytestmark = pytest.mark.skipif(not have_ffmpeg(), reason="ffmpeg and ffprobe make and check the media")


@cases(STREAMING_CONTAINERS, inside=False)
def test_every_container_plays_what_was_fed(servers, random_password, media, tmp_path, case):
    record_and_check(servers, random_password, media, tmp_path, case)
