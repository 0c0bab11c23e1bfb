// Packets as a device may send them, into a writer (raw, FLV, AVI, MP4 or
// WAV by the first byte) through its slot 0, the way the recorder hands them
// over: each a channel type byte (1 video, 2 audio, else other), a 16-bit
// time step in milliseconds, a flags byte, a 16-bit length and its bytes.
// Whatever they hold, every file the writer closes has a valid index over
// its media.

#include "fuzz/MediaWriterSets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 65536)
        return 0;
    CFuzzInput input(pData, uiSize);
    const int32_t iFormat = 1 + input.TakeByte() % 5;
    const std::string sBase = fuzzmedia::ProcessFolder() + "/packets";
    const std::string sExtension = ToUtf8(fuzzmedia::MediaExtension(iFormat));
    CFileFormatStreamWriter* pWriter = fuzzmedia::OpenWriter(iFormat, sBase);
    FUZZ_CHECK(pWriter != nullptr);
    int64_t llTime = 0;
    int iFiles = 1;
    while (!input.IsEmpty())
    {
        const uint8_t byType = input.TakeByte();
        const int32_t iChannelType = byType == 1 || byType == 2 ? byType : byType % 16;
        llTime += static_cast<int64_t>(input.TakeUInt16()) * 1000;
        const uint32_t uiFlags = input.TakeByte();
        const std::string_view svData = input.TakeBytes(input.TakeUInt16());
        const std::vector<uint8_t> data(svData.begin(), svData.end());
        if (iChannelType == MEDIA_CHANNEL_VIDEO &&
            pWriter->CheckVideoConfigurationChange(data.data(), static_cast<int32_t>(data.size())))
        {
            // The writer closed its file: check it and go on in the next.
            fuzzmedia::CheckFinishedIndex(sBase, sExtension);
            pWriter->Release();
            pWriter = fuzzmedia::OpenWriter(iFormat, sBase);
            FUZZ_CHECK(pWriter != nullptr);
            ++iFiles;
        }
        fuzzmedia::WritePacket(pWriter, iChannelType, llTime, uiFlags, data);
        FUZZ_CHECK(pWriter->GetWriteErrors() == 0);
    }
    pWriter->Close();
    pWriter->Release();
    fuzzmedia::CheckFinishedIndex(sBase, sExtension);
    FUZZ_CHECK(iFiles >= 1);
    return 0;
}
