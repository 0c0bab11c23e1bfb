// A recording the real writers made and never closed (raw, FLV, AVI, MP4 or
// WAV, chosen by the first byte), cut where the input says and with bytes
// overwritten where it says, then finished by the recovery routine. Layout:
// format byte, media cut and index cut (32-bit each, taken modulo the file
// sizes plus one), then (32-bit offset, byte, target) triples: target bit 0
// picks the index file. Whatever the cuts, recovery never reads or writes
// outside the files, and a set it finishes has a valid index over its media.

#include "fuzz/MediaWriterSets.h"
#include "storage/MediaRecovery.h"
#include "storage/RecordingJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 4096)
        return 0;
    CFuzzInput input(pData, uiSize);
    const int32_t iFormat = 1 + input.TakeByte() % 5;
    const std::string sFolder = fuzzmedia::ProcessFolder();
    const std::string sExtension = ToUtf8(fuzzmedia::MediaExtension(iFormat));
    std::vector<uint8_t> media = fuzzmedia::CachedRecording(iFormat, false).first;
    std::vector<uint8_t> index = fuzzmedia::CachedRecording(iFormat, false).second;
    media.resize(input.TakeUInt32() % (media.size() + 1));
    index.resize(input.TakeUInt32() % (index.size() + 1));
    fuzzmedia::OverwriteBytes(input, media, index, 1 << 30);
    const std::string sBase = sFolder + "/cut";
    fuzzmedia::WriteAll(sBase + sExtension, media.data(), media.size());
    fuzzmedia::WriteAll(sBase + ".mif", index.data(), index.size());

    SRecordingJournalEntry entry;
    entry.m_wsBasePath = fuzzmedia::Wide(sBase);
    entry.m_wsMediaExtension = fuzzmedia::MediaExtension(iFormat);
    entry.m_iFormatType = iFormat;
    entry.m_iDeviceID = 42;
    entry.m_iAudioChannelIndex = 0;
    entry.m_iVideoChannelIndex = iFormat == FILE_FORMAT_WAV ? -1 : 0;
    entry.m_Audio.CompressionAlgorithm = iFormat == FILE_FORMAT_WAV ? caPCM : caAAC;
    entry.m_Audio.SampleRate = iFormat == FILE_FORMAT_WAV ? 8000 : 16000;
    entry.m_Audio.NumberOfChannels = 1;
    entry.m_Audio.ChannelSampleSize = 2;
    entry.m_Video.CompressionAlgorithm = caH264;
    entry.m_Video.Width = 160;
    entry.m_Video.Height = 120;
    entry.m_Video.FrameRate = 25;
    const EMediaRecoveryResult eResult = RecoverMediaFileSet(entry, "", nullptr);
    if (eResult == mrrRecovered)
        fuzzmedia::CheckFinishedIndex(sBase, sExtension);
    else if (eResult == mrrDeleted)
        FUZZ_CHECK(!std::filesystem::exists(sBase + sExtension) && !std::filesystem::exists(sBase + ".mif"));
    std::filesystem::remove(sBase + sExtension);
    std::filesystem::remove(sBase + ".mif");
    return 0;
}
