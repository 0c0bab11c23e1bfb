#pragma once
// Playback and file transfer as the hub holds it: the playback, upload and
// download agents collections and the software update files offered to
// clients. The agents come with their own change; until then the
// collections hold none.

#include "foundation/MutualExclusion.h"
#include "records/SoftwareUpdates.h"

#include <cstdint>

class IMessagingHub;
class IXMLLogger;
class CMessagingConnectionContext;
struct SSoftwareUpdateFileEntry;
struct SUploadAgentInfo;
struct SDownloadAgentInfo;

// Where the file download agents put what they receive.
struct SDownloadAgentsSettings
{
    WideString Directory;
    int32_t StorageSource = 1;
};

class CPlaybackAgentsCollection
{
public:
    CPlaybackAgentsCollection() = default;
    ~CPlaybackAgentsCollection();
    CPlaybackAgentsCollection(const CPlaybackAgentsCollection&) = delete;
    CPlaybackAgentsCollection& operator=(const CPlaybackAgentsCollection&) = delete;

    // Counted reference on the hub.
    void SetProtocolManagement(IMessagingHub* pHub);
    void SetMaximumPacketDataSize(int32_t iSize) { m_iMaximumPacketDataSize = iSize; }
    int32_t GetMaximumPacketDataSize() const { return m_iMaximumPacketDataSize; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    // Ends every agent and drops the hub reference.
    void ReleaseAll();

private:
    IMessagingHub* m_pHub = nullptr; // counted
    IXMLLogger* m_pLogger = nullptr; // not counted: the hub's
    int32_t m_iMaximumPacketDataSize = 1000;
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

class CUploadAgentsCollection
{
public:
    explicit CUploadAgentsCollection(IMessagingHub* pHub) : m_pHub(pHub) {}
    CUploadAgentsCollection(const CUploadAgentsCollection&) = delete;
    CUploadAgentsCollection& operator=(const CUploadAgentsCollection&) = delete;

    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    void HandleOneSecondPeriod();
    void HandleConnectionTerminated(CMessagingConnectionContext* pContext);
    void ReleaseAllResources();
    int32_t ListAgents(SUploadAgentInfo* pEntries, int32_t iCapacity);
    bool GetCounters(int32_t* piActive, int32_t* piWaiting);
    bool GetCounters2(int64_t* pllSent, int64_t* pllFailed);
    bool ReduceSendingLoad(bool bLocal, bool bRemote);
    bool RestoreSendingLoad(bool bLocal, bool bRemote);

private:
    IMessagingHub* m_pHub;
    IXMLLogger* m_pLogger = nullptr;
    CMutualExclusion m_Mutex;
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
    IMessagingHub* m_pHub;
    IXMLLogger* m_pLogger = nullptr;
    int32_t m_iMaximumPacketDataSize;
    SDownloadAgentsSettings m_Settings;
    CMutualExclusion m_Mutex;
};
