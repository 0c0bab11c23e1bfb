// The hub's side of the SNTP client: made when the listeners start, told of
// every local address through the network providers map, asked every hour
// (or at once after RequestEarthTimeSync), and dropped at the stop.

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/logging/MultipleLoggers.h"
#include "foundation/TraceFrame.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "net/EarthTime.h"
#include "net/NetworkProviders.h"

// Can be called before or after StartEarthTime. The name is stored either way: a running client
// gets it at once, and a later one picks it up when it is made.
void CMessagingProtocolManagement::SetSNTPServerName(const char* szServerName)
{
    TRACE_FRAME("MPM::SSNTPSN");
    CEarthTime* pEarthTime = nullptr;
    {
        CMutualExclusionLock lock(m_EarthTimeLock);
        m_strSNTPServer = szServerName ? szServerName : "";
        m_bSNTPServerSet = true;
        pEarthTime = m_pEarthTime;
        // The reference is taken under the lock, so StopEarthTime cannot drop the last one while
        // the client is used after the lock is released.
        if (pEarthTime)
            pEarthTime->AddRef();
    }
    if (pEarthTime)
    {
        if (!pEarthTime->SetServer(m_strSNTPServer))
            LogTextAsXMLIfEnabled(static_cast<IXMLLogger*>(m_pLogger), LOG_LEVEL_WARNING,
                                  u"Invalid time server setting");
        pEarthTime->Release();
    }
}

void CMessagingProtocolManagement::StartEarthTime(INetworkConnectionsProvider* pProvider)
{
    TRACE_FRAME("MPM::SET");
    CEarthTime* pEarthTime = nullptr;
    {
        CMutualExclusionLock lock(m_EarthTimeLock);
        // Makes a second call harmless while a client exists, and keeps one from being made after
        // the stop has begun.
        if (m_pEarthTime || m_bStopping.load(std::memory_order_acquire))
            return;
        pEarthTime = new AutoDeleteThreadObjectImpl<CEarthTime>();
        // This reference belongs to m_pEarthTime and lasts until StopEarthTime. The second one,
        // taken at the end of the block, covers the calls made outside the lock.
        pEarthTime->AddRef();
        pEarthTime->SetLogger(static_cast<IXMLLogger*>(m_pLogger));
        // Both sinks capture the hub by pointer, so the hub has to outlive the client's use of
        // them.
        pEarthTime->SetSinks([this](uint64_t ullServer, uint64_t ullLocal) { OnTimestampSync(ullServer, ullLocal); },
                             [this](int64_t llSeconds) { HandleGlobalTime(llSeconds); });
        // The server comes from the settings (whose default is a public
        // name); a hub that was never given one asks nobody.
        if (!m_bSNTPServerSet || !pEarthTime->SetServer(m_strSNTPServer))
            pEarthTime->SetServer("");
        m_pEarthTime = pEarthTime;
        m_pEarthTimeProvider = pProvider;
        pEarthTime->AddRef();
    }
    // Every local address is reported now and whenever one appears.
    if (m_pNetworkProviders && pProvider)
    {
        // Listening starts before the present addresses are copied. In the other order, an address
        // that appeared between the two calls would be missed.
        m_pNetworkProviders->AddAddressChangesListener(pProvider, pEarthTime);
        m_pNetworkProviders->CopyUsedLocalAddresses(pProvider, pEarthTime);
    }
    else
        pEarthTime->HandleNewNetworkAddress(pProvider, u"", 0, 0, "");
    pEarthTime->Release();
}

void CMessagingProtocolManagement::SendEarthTimeQueries()
{
    TRACE_FRAME("MPM::SETQ");
    CEarthTime* pEarthTime = nullptr;
    {
        CMutualExclusionLock lock(m_EarthTimeLock);
        pEarthTime = m_pEarthTime;
        if (pEarthTime)
            pEarthTime->AddRef();
    }
    if (!pEarthTime)
        return;
    pEarthTime->SendTimeQueries();
    pEarthTime->Release();
}

bool CMessagingProtocolManagement::GetEarthTimeSync(uint64_t* pullServerTime, int64_t* pllLocalTime)
{
    TRACE_FRAME("MPM::GETS");
    // The lock is held for the whole query, so no extra reference is needed. On false neither
    // output is written.
    CMutualExclusionLock lock(m_EarthTimeLock);
    if (!m_pEarthTime || !m_pEarthTime->IsSynchronized())
        return false;
    m_pEarthTime->GetLastSync(pullServerTime, pllLocalTime);
    return true;
}

void CMessagingProtocolManagement::StopEarthTime()
{
    TRACE_FRAME("MPM::StET");
    CEarthTime* pEarthTime = nullptr;
    INetworkConnectionsProvider* pProvider = nullptr;
    {
        CMutualExclusionLock lock(m_EarthTimeLock);
        pEarthTime = m_pEarthTime;
        pProvider = m_pEarthTimeProvider;
        // Both pointers are cleared under the lock, so a second stop finds nothing to do and new
        // callers no longer see the client.
        m_pEarthTime = nullptr;
        m_pEarthTimeProvider = nullptr;
    }
    if (!pEarthTime)
        return;
    // Taken off the listeners before the disconnect, so the providers map stops reporting
    // addresses to a client that is shutting down. The release at the end gives back the reference
    // m_pEarthTime held.
    if (m_pNetworkProviders && pProvider)
        m_pNetworkProviders->RemoveAddressChangesListener(pProvider, pEarthTime);
    pEarthTime->Disconnect();
    pEarthTime->Release();
}
