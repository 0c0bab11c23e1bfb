#pragma once
// What the recorder and collection tests share: a hub that knows one device
// (its status and configuration are the test's), packets as devices send
// them, a logger that keeps the texts it was given, and readers of a
// recording's files.

#include "documents/XMLDocument.h"
#include "documents/tests/DocumentsTestTools.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/TextEncodings.h"
#include "messaging/context/BinaryPacketFields.h"
#include "messaging/handlers/tests/NullMessagingHub.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CompressionAlgorithms.h"
#include "storage/MediaIndexRecord.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace recorder_test
{
using Bytes = std::vector<uint8_t>;
constexpr int32_t TEST_DEVICE = 42;

// Video channel 0 (H.264 160x120, 25 fps) with audio channel 0 attached
// (AAC 16 kHz mono unless told).
inline CCaptureDeviceStatus MakeStatus(int32_t iVideoCodec = caH264, int32_t iAudioCodec = caAAC,
                                       int32_t iSampleRate = 16000)
{
    CCaptureDeviceStatus status;
    status.DeviceID = TEST_DEVICE;
    status.Name = u"Car 7/A";
    SVideoChannelStatus video;
    video.Name = u"Front";
    video.AudioChannel = 0;
    for (SVideoEncoderStatus& encoder : video.Encoders)
    {
        encoder.Width = 160;
        encoder.Height = 120;
        encoder.FrameRate = 25;
        encoder.Bitrate = 2000000;
        encoder.CompressionAlgorithm = iVideoCodec;
    }
    status.VideoChannels.push_back(video);
    SAudioChannelStatus audio;
    audio.Name = u"Mic";
    audio.SampleRate = iSampleRate;
    audio.NumberOfChannels = 1;
    audio.ChannelSampleSize = 2;
    audio.CompressionAlgorithm = iAudioCodec;
    status.AudioChannels.push_back(audio);
    return status;
}

// A hub that knows TEST_DEVICE and runs a storage scheduler the test polls.
class CTestHub : public CNullMessagingHub
{
public:
    CTestHub() { m_pScheduler->AddRef(); }
    ~CTestHub() override { m_pScheduler->Release(); }

    IScheduler* GetMainScheduler() const override { return m_pScheduler; }
    IScheduler* GetStorageScheduler() override { return m_pScheduler; }
    IScheduler* GetSendingScheduler() override { return m_pScheduler; }
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (iDeviceID != m_Status.DeviceID || !m_bKnown)
            return false;
        status = m_Status;
        return true;
    }
    bool GetLastDeviceConfig(int32_t iDeviceID, CCaptureDeviceConfiguration&) override
    {
        return m_bKnown && iDeviceID == TEST_DEVICE;
    }
    int32_t GetStorageFunctionalState() const override { return m_iStorageState.load(); }
    void SetStorageFunctionalState(int32_t iState) override { m_iStorageState.store(iState); }

    void SetStatus(const CCaptureDeviceStatus& status)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Status = status;
    }
    // Runs the due tasks until none is left due.
    void RunTasks()
    {
        while (m_pScheduler->CountDueTasks() > 0)
            m_pScheduler->Poll();
    }

    IScheduler* m_pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
    std::atomic<int32_t> m_iStorageState{1};
    bool m_bKnown = true;

private:
    std::mutex m_Mutex;
    CCaptureDeviceStatus m_Status = MakeStatus();
};

// Keeps the text of every record it is given.
class CKeepingLogger : public IXMLLogger
{
public:
    int GetLogLevel() override { return LOG_LEVEL_STATUS; }
    void LogXML(int, const CXMLDocument* pRecord) override
    {
        std::string strText;
        if (pRecord)
            pRecord->SaveToUtf8Text(strText);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Texts.push_back(strText);
    }
    int CountContaining(const std::string& strPart)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return static_cast<int>(std::count_if(m_Texts.begin(), m_Texts.end(), [&](const std::string& strText)
                                              { return strText.find(strPart) != std::string::npos; }));
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Texts;
};

inline SMediaPacketInfo MakePacket(int32_t iChannelType, uint32_t uiSequence, uint32_t uiFlags, uint64_t ullTime,
                                   const Bytes& payload, int32_t iChannelIndex = 0, int32_t iDeviceID = TEST_DEVICE)
{
    SMediaPacketInfo info;
    info.m_iDeviceID = iDeviceID;
    info.m_iChannelType = iChannelType;
    info.m_iChannelIndex = iChannelIndex;
    info.m_uiSequence = uiSequence;
    info.m_uiFlags = uiFlags;
    info.m_ullTime = ullTime;
    info.m_pPayload = payload.data();
    info.m_iPayloadLength = static_cast<int32_t>(payload.size());
    return info;
}

// A video frame as an Annex B unit: start code, NAL header of the type, filler.
inline Bytes MakeVideoFrame(uint8_t ucNalType, size_t uiSize, uint8_t ucFill)
{
    Bytes frame = {0, 0, 0, 1, ucNalType};
    frame.resize(std::max<size_t>(uiSize, 6), ucFill);
    return frame;
}

// Every file under the folder with the extension, sorted.
inline std::vector<std::string> FindFiles(const std::filesystem::path& root, const std::string& strExtension)
{
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file() && it->path().extension() == strExtension)
            files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    return files;
}

inline Bytes ReadAll(const std::string& strPath)
{
    const std::string strText = doctest_tools::ReadFileBytes(strPath);
    return Bytes(strText.begin(), strText.end());
}

// The records of a ".mif" file (after its 4-byte version header).
inline std::vector<SMediaIndexRecord> ReadIndex(const std::string& strPath)
{
    const Bytes bytes = ReadAll(strPath);
    std::vector<SMediaIndexRecord> records;
    if (bytes.size() >= 4)
        DecodeMediaIndexRecords(bytes.data() + 4, bytes.size() - 4, SMediaIndexRecord::CURRENT_VERSION, records,
                                1000000);
    return records;
}
} // namespace recorder_test
