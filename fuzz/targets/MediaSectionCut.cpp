// A viewer's "Clone media section" of a stored recording: a set the real
// writers made (raw, FLV, AVI, MP4 or WAV by the first byte), cut and with
// bytes overwritten where the input says, then a section taken out of it by
// time or by media time stamp. Layout: format byte, the bytes of the media
// and of the index kept (32-bit each, at most the whole file), a count byte
// of (32-bit offset, byte, target) overwrites (target bit 0: the index), then
// the command: a mode byte (bit 0 by time stamp, bit 1 by name, bit 2 the
// device's recordings refused), the start in seconds after the recording's
// start (a byte), the length in seconds (a signed byte) and a 32-bit time
// stamp. Beyond "no crash": a refused device gives no section, and a
// section made is a finished set with a valid index over its media.

#include "foundation/OSFunctions.h"
#include "fuzz/HistoryFuzzSupport.h"
#include "fuzz/MediaWriterSets.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "storage/MediaSection.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace
{
constexpr char kDay[] = "/2024/03 March/05";
constexpr char kName[] = "09_00_00_0042_1";

class CAccess : public IMediaSectionAccess
{
public:
    bool MayCutRecordingOf(int32_t iDeviceID) override { return !m_bRefuse || iDeviceID != 42; }
    bool m_bRefuse = false;
};

std::string Description(int32_t iFormat)
{
    const bool bAudio = iFormat == FILE_FORMAT_WAV;
    return std::string("<?xml version=\"1.0\"?><kzt:MediaFileDescription xmlns:kzt=\"urn:velvane:kzt\">"
                       "<kzt:MediaFileExtension>") +
           ToUtf8(fuzzmedia::MediaExtension(iFormat)) +
           "</kzt:MediaFileExtension><kzt:DeviceID>42</kzt:DeviceID><kzt:StartingTime>2024/03/05 09:00:00"
           "</kzt:StartingTime>" +
           (bAudio ? "<kzt:AudioChannel kzt:Index=\"0\"><kzt:Name>a</kzt:Name></kzt:AudioChannel>"
                   : "<kzt:VideoChannel kzt:Index=\"0\"><kzt:Name>v</kzt:Name></kzt:VideoChannel>"
                     "<kzt:AudioChannel kzt:Index=\"0\"><kzt:Name>a</kzt:Name></kzt:AudioChannel>") +
           "<kzt:MediaFileType>" + (bAudio ? "Audio File" : "Mixed File") +
           "</kzt:MediaFileType></kzt:MediaFileDescription>";
}

uint64_t LocalFileTime(int iHour, int iMinute, int iSecond)
{
    SDateTime local{2024, 3, 5, iHour, iMinute, iSecond};
    uint64_t ullTime = 0;
    FUZZ_CHECK(LocalDateTimeToFileTime(ullTime, local));
    return ullTime;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > 4096)
        return 0;
    fuzzhistory::UseHistoryTimeZone();
    CFuzzInput input(pData, uiSize);
    const int32_t iFormat = 1 + input.TakeByte() % 5;
    const std::string sFolder = fuzzmedia::ProcessFolder();
    const std::string sExtension = ToUtf8(fuzzmedia::MediaExtension(iFormat));
    std::vector<uint8_t> media = fuzzmedia::CachedRecording(iFormat, true).first;
    std::vector<uint8_t> index = fuzzmedia::CachedRecording(iFormat, true).second;
    media.resize(std::min<size_t>(input.TakeUInt32(), media.size()));
    index.resize(std::min<size_t>(input.TakeUInt32(), index.size()));
    fuzzmedia::OverwriteBytes(input, media, index, input.TakeByte() % 32);
    const std::string sRoot = sFolder + "/section-root";
    const std::string sDay = sRoot + kDay;
    std::filesystem::remove_all(sRoot);
    std::filesystem::create_directories(sDay);
    const std::string sBase = sDay + "/" + kName;
    fuzzmedia::WriteAll(sBase + sExtension, media.data(), media.size());
    fuzzmedia::WriteAll(sBase + ".mif", index.data(), index.size());
    const std::string sDescription = Description(iFormat);
    fuzzmedia::WriteAll(sBase + ".mfd", sDescription.data(), sDescription.size());
    const uint64_t ullCreation = LocalFileTime(9, 0, 0);
    const uint64_t ullEnd = LocalFileTime(9, 0, 2);
    FUZZ_CHECK(SetFileTimes(fuzzmedia::Wide(sBase + ".mif"), &ullCreation, &ullEnd, &ullEnd));

    const uint8_t byMode = input.TakeByte();
    const int iStart = input.TakeByte() % 4;
    SCaptureDeviceCommand command;
    command.Type = 101;
    command.SourceDeviceID = 42;
    command.DeviceID = 42;
    command.MonitorsChain = u"3,9";
    command.Index = 5;
    command.MachineRole = 2;
    command.StorageSource = 1;
    command.Time = static_cast<int8_t>(input.TakeByte());
    const uint32_t uiTimestamp = input.TakeUInt32();
    if (byMode & 1)
        command.Timestamp = uiTimestamp;
    else
        command.TimeText = ToUtf16("2024/03/05 09:00:0" + std::to_string(iStart));
    if (byMode & 2)
    {
        command.Directory = u"2024/03 March/05";
        command.Name = ToUtf16(kName);
    }
    CMediaRecorderConfiguration configuration;
    configuration.m_wsRootDirectory = fuzzmedia::Wide(sRoot);
    CAccess access;
    access.m_bRefuse = byMode & 4;
    SMonitorMessage reply;
    if (ExportMediaSection(command, &configuration, reply, &access))
    {
        FUZZ_CHECK(reply.Type == mmtNewMediaSection || reply.Type == mmtMediaSectionNotFound);
        if (access.m_bRefuse)
            FUZZ_CHECK(reply.Type == mmtMediaSectionNotFound);
        if (reply.Type == mmtNewMediaSection)
        {
            const std::string sSection = sDay + "/" + ToUtf8(reply.Name);
            FUZZ_CHECK(ToUtf8(reply.Name).compare(0, 8, "Section_") == 0);
            fuzzmedia::CheckFinishedIndex(sSection, ToUtf8(reply.MediaFileExtension));
        }
    }
    std::filesystem::remove_all(sRoot);
    return 0;
}
