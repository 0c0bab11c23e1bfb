// A viewer's command for the server's own storage as XML text, run through
// the server-file commands on a link (every per-file check applies) over a
// small storage folder: whatever the fields, nothing outside the storage
// root is touched, and nothing is deleted below it by a viewer who may not.

#include "foundation/RefCounted.h"
#include "fuzz/MediaFuzzSupport.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "storage/config/MediaRecorderConfiguration.h"
#include "transfer/ServerFileCommands.h"

#include "documents/XMLDocument.h"

#include <filesystem>

namespace
{
const char DESCRIPTION[] =
    "<?xml version=\"1.0\"?><kzt:MediaFileDescription xmlns:kzt=\"urn:velvane:kzt\">"
    "<kzt:MediaFileExtension>.mp4</kzt:MediaFileExtension><kzt:DeviceID>12</kzt:DeviceID>"
    "<kzt:StartingTime>2024/03/05 09:00:00</kzt:StartingTime><kzt:MediaFileType>Video File</kzt:MediaFileType>"
    "</kzt:MediaFileDescription>";

class CFuzzHub final : public IServerFilesHub
{
public:
    int32_t GetFileDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext*) override
    {
        return iDeviceID == 12 ? m_iLevel : 1;
    }
    int32_t GetFileDefaultAccessLevel(CMessagingConnectionContext*) override { return m_iLevel; }
    IXMLLogger* GetServerFilesLogger() override { return nullptr; }
    CMediaRecorderConfiguration* GetServerFilesConfiguration() override { return &m_Configuration; }
    void SendServerFileReply(SMonitorMessage&) override {}
    void StartRecordingByCommand(SCaptureDeviceCommand&) override {}
    void StopRecordingByCommand(int32_t) override {}
    int32_t RemoveAllServerFiles(const WideString&, int32_t) override { return 0; }
    void HandlePlaybackCommand(SCaptureDeviceCommand&, CMessagingConnectionContext*) override {}
    bool StartFileUpload(SCaptureDeviceCommand&, CMessagingConnectionContext*) override { return true; }

    int32_t m_iLevel = 1;
    CMediaRecorderConfiguration m_Configuration;
};

// The storage folder with one recording of device 12 in its day folder and
// a recording beside the root that must never change.
void MakeStorage(const std::string& sRoot, const std::string& sOutside)
{
    std::filesystem::create_directories(sRoot + "/2024/03 March/05");
    std::filesystem::create_directories(sOutside);
    for (const std::string& sBase : {sRoot + "/2024/03 March/05/09_00_00_0012_1", sOutside + "/09_00_00_0012_1"})
    {
        fuzzmedia::WriteAll(sBase + ".mfd", DESCRIPTION, sizeof(DESCRIPTION) - 1);
        fuzzmedia::WriteAll(sBase + ".mif", "\x02\0\0\0", 4);
        fuzzmedia::WriteAll(sBase + ".mp4", "media", 5);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize)
{
    if (uiSize > (1 << 16))
        return 0;
    const std::string sRoot = fuzzmedia::ProcessFolder() + "/root";
    const std::string sOutside = fuzzmedia::ProcessFolder() + "/outside";
    MakeStorage(sRoot, sOutside);
    CXMLDocument document;
    CXMLElement element = document.LoadFromUtf8Text(reinterpret_cast<const char*>(pData), static_cast<int32_t>(uiSize));
    if (!element.IsValid())
        return 0;
    SCaptureDeviceCommand command;
    command.Read(element);
    static CMessagingConnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    for (int32_t iLevel : {5, 8})
    {
        CFuzzHub hub;
        hub.m_iLevel = iLevel;
        hub.m_Configuration.m_wsRootDirectory = fuzzmedia::Wide(sRoot);
        SCaptureDeviceCommand copy = command;
        ExecuteServerFileCommand(hub, copy, pContext);
        // Level 5 may see device 12's recording but neither rename nor
        // delete it.
        if (iLevel == 5)
            FUZZ_CHECK(std::filesystem::exists(sRoot + "/2024/03 March/05/09_00_00_0012_1.mfd"));
        for (const char* szSuffix : {".mfd", ".mif", ".mp4"})
            FUZZ_CHECK(std::filesystem::exists(sOutside + "/09_00_00_0012_1" + szSuffix));
        FUZZ_CHECK(std::filesystem::exists(sRoot));
    }
    return 0;
}
