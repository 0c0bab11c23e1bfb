#pragma once
// Playback and file transfer as the hub holds it: the playback, upload and
// download agents collections and the software update files offered to
// clients. The download side comes with its own change; until then its
// collection holds none.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/WideText.h"
#include "records/SoftwareUpdates.h"
#include "transfer/PlaybackAgentsCollection.h"
#include "transfer/UploadAgent.h"

#include <cstdint>

class IMessagingHub;
class IXMLLogger;
class CMessagingConnectionContext;
class CMediaRecorderConfiguration;
struct SSoftwareUpdateFileEntry;
struct SDownloadAgentInfo;

// Where the file download agents put what they receive.
struct SDownloadAgentsSettings
{
    WideString Directory;
    int32_t StorageSource = 1;
};

class CSoftwareUpdateProperties
{
public:
    CSoftwareUpdateProperties() = default;
    CSoftwareUpdatesConfiguration* GetConfiguration() { return &m_Configuration; }
    void Refresh();
    int32_t GetFileEntries(SSoftwareUpdateFileEntry* pEntries, int32_t iCapacity);

private:
    CSoftwareUpdatesConfiguration m_Configuration;
};

class CDownloadAgentsCollection
{
public:
    CDownloadAgentsCollection(IMessagingHub* pHub, int32_t iMaximumPacketDataSize)
        : m_pHub(pHub), m_iMaximumPacketDataSize(iMaximumPacketDataSize)
    {
    }
    CDownloadAgentsCollection(const CDownloadAgentsCollection&) = delete;
    CDownloadAgentsCollection& operator=(const CDownloadAgentsCollection&) = delete;

    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    void SetMaximumPacketDataSize(int32_t iSize) { m_iMaximumPacketDataSize = iSize; }
    int32_t GetMaximumPacketDataSize() const { return m_iMaximumPacketDataSize; }
    SDownloadAgentsSettings* GetSettings() { return &m_Settings; }
    void HandleOneSecondPeriod();
    void HandleConnectionTerminated(CMessagingConnectionContext* pContext);
    void ReleaseAllResources();
    int32_t ListAgents(SDownloadAgentInfo* pEntries, int32_t iCapacity);

private:
    [[maybe_unused]] IMessagingHub* m_pHub;
    IXMLLogger* m_pLogger = nullptr;
    int32_t m_iMaximumPacketDataSize;
    SDownloadAgentsSettings m_Settings;
    CMutualExclusion m_Mutex;
};

// Receives a file in blocks from a device; made as
// AutoDeleteThreadObjectImpl<CFileDownloadAgent>.
class CFileDownloadAgent : public virtual ISticky
{
public:
    CFileDownloadAgent(CMessagingConnectionContext* pContext, int32_t iDeviceID)
        : m_pContext(pContext), m_iDeviceID(iDeviceID)
    {
    }
    CMessagingConnectionContext* GetContext() const { return m_pContext; }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    int64_t GetBaseOffset() const { return m_llBaseOffset; }
    // False: storing received blocks is not part of this build.
    bool HandleFileBlock(int64_t llOffset, int32_t iLength, const uint8_t* pData);
    bool IsFinished() const { return m_bFinished; }
    void SetFileSize(int64_t llSize) { m_llFileSize = llSize; }
    void HandleSenderFinished() { m_bFinished = true; }

private:
    CMessagingConnectionContext* m_pContext; // not counted
    int32_t m_iDeviceID;
    int64_t m_llBaseOffset = 0;
    int64_t m_llFileSize = -1;
    bool m_bFinished = false;
};

// Downloads a device's recording set; owned by whoever made it.
class CMediaDownloadAgent
{
public:
    CMediaDownloadAgent(IMessagingHub* pHub, CMediaRecorderConfiguration* pConfiguration,
                        CDownloadAgentsCollection* pAgents)
        : m_pHub(pHub), m_pConfiguration(pConfiguration), m_pAgents(pAgents)
    {
    }

private:
    [[maybe_unused]] IMessagingHub* m_pHub;
    [[maybe_unused]] CMediaRecorderConfiguration* m_pConfiguration;
    [[maybe_unused]] CDownloadAgentsCollection* m_pAgents;
};
