/*
 * Keeps one reference-counted entity per network provider and routes server, listener, sender and
 * address requests to it. The map finds or creates the entity under its mutex, counts it into a
 * holder and makes the call after the mutex is released, so the entity outlives the call even if
 * the map drops it meanwhile. Inside the entity, a given address leads to that address's entry,
 * while a missing one mostly leads to automatic listening. A scheduled task works on a counted
 * snapshot of the entities, rebuilds their local addresses where needed and then schedules itself
 * again.
 */
#include "net/NetworkProviders.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "net/ConnectionsProvider.h"
#include "net/NetworkInterfaces.h"

namespace
{
// Null and "" both count as no address; the callers use this to choose between one address's entry
// and automatic listening.
bool IsAddressGiven(const char* szAddress)
{
    return szAddress && *szAddress;
}

void LogMissing(IXMLLogger* pLogger, const char16_t* wszText, const char16_t* wszInterfaceName, const char* szAddress)
{
    // Checked first so that no XML document is built for a message that would be dropped.
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    // A caller may pass null for either text; the substitutes keep null away from the append
    // functions.
    AppendParameterElementWText(message, u"Interface", wszInterfaceName ? wszInterfaceName : u"Null");
    AppendParameterElementText(message, u"Address", szAddress ? szAddress : "");
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}
} // namespace

// ---- CNetworkRelatedEntities ----

CNetworkRelatedEntities::CNetworkRelatedEntities(INetworkConnectionsProvider* pProvider,
                                                 IBoundConnectionsSet* pConnections, IXMLLogger* pLogger)
    : m_pProvider(pProvider),
      m_pInterfaces(pProvider ? pProvider->GetNetworkInterfaces() : nullptr),
      m_LocalAddresses(pProvider, m_pInterfaces, pConnections, pLogger)
{
    // Members are initialized in declaration order, so m_pInterfaces is already set when
    // m_LocalAddresses receives it. Only the logger is counted here: the provider and its
    // interfaces list are kept as plain pointers and must stay valid as long as this object uses
    // them.
    AssignSticky(&m_pLogger, pLogger);
}

CNetworkRelatedEntities::~CNetworkRelatedEntities()
{
    TRACE_FRAME("NRE::~");
    // Must come before the logger is released, because disconnecting the main server writes to the
    // log.
    DisconnectEverything();
    ReleaseSticky(&m_pLogger);
}

// Null clears the server. Setting the current server again changes no count. The previous server
// is only released, not disconnected; DisconnectMainServer does both.
void CNetworkRelatedEntities::SetMainServer(IConnectionsListener* pServer)
{
    TRACE_FRAME("NRE::SMS");
    IConnectionsListener* pPrevious = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        if (pServer == m_pMainServer)
            return;
        if (pServer)
            pServer->AddRef();
        pPrevious = m_pMainServer;
        m_pMainServer = pServer;
    }
    // Released outside the mutex: this may be the last reference, and the server's destruction
    // should not run while other threads wait for the lock.
    if (pPrevious)
        pPrevious->Release();
}

IConnectionsListener* CNetworkRelatedEntities::GetMainServer()
{
    // The reference is taken under the same lock as the read; otherwise another thread could
    // replace the server and release its last reference between the two.
    CMutualExclusionLock lock(m_Mutex);
    if (m_pMainServer)
        m_pMainServer->AddRef();
    return m_pMainServer;
}

bool CNetworkRelatedEntities::StartDatagramListener(const char16_t* wszInterfaceName, const char* szAddress,
                                                    int* piPort, IPacketParser* pParser)
{
    TRACE_FRAME("NRE::SDL");
    TRACE_WATCH(szAddress);
    if (IsAddressGiven(szAddress))
    {
        CNetworkAddressEntryHolder entry;
        // Only an address already in the local list can be listened on; an unknown one is logged
        // and refused, not added.
        if (!m_LocalAddresses.Find(szAddress, wszInterfaceName, &entry))
        {
            LogMissing(m_pLogger, u"Missing listen address", wszInterfaceName, szAddress);
            return false;
        }
        return entry->StartDatagramListener(piPort, pParser);
    }
    // The true below says that automatic listening was requested, not that a socket opened.
    // Addresses whose listener failed are retried by TestNetworkChanges.
    m_LocalAddresses.StartAutomaticListening(piPort, pParser);
    return true;
}

void CNetworkRelatedEntities::StopDatagramListener(const char16_t* wszInterfaceName, const char* szAddress, int iPort)
{
    TRACE_FRAME("NRE::StDL");
    if (IsAddressGiven(szAddress))
    {
        CNetworkAddressEntryHolder entry;
        if (m_LocalAddresses.Find(szAddress, wszInterfaceName, &entry))
            entry->StopDatagramListener(iPort);
        // Returns even when the address is unknown, so that a request for one address never falls
        // through to closing all the automatic listeners.
        return;
    }
    m_LocalAddresses.StopAutomaticListening();
}

bool CNetworkRelatedEntities::FindOrAddPacketsReceiver(const char16_t* wszInterfaceName, const char* szAddress,
                                                       IPacketParser* pParser)
{
    TRACE_FRAME("NRE::FOAPR");
    if (IsAddressGiven(szAddress))
    {
        CNetworkAddressEntryHolder entry;
        if (m_LocalAddresses.Find(szAddress, wszInterfaceName, &entry) && entry->HasListener())
            return true;
    }
    // With automatic listening on, the answer is true and nothing is opened. Otherwise a listener
    // is started with port 0, and the port that comes back is not handed to the caller;
    // GetDatagramListenerPortForAddress can be asked for it.
    if (!m_LocalAddresses.IsAutomaticListening())
    {
        int iPort = 0;
        return StartDatagramListener(wszInterfaceName, szAddress, &iPort, pParser);
    }
    return true;
}

IPacketsSender* CNetworkRelatedEntities::CreatePacketsSender(const char16_t* wszInterfaceName, const char* szAddress)
{
    TRACE_FRAME("NRE::CPS");
    if (IsAddressGiven(szAddress))
    {
        CNetworkAddressEntryHolder entry;
        if (m_LocalAddresses.Find(szAddress, wszInterfaceName, &entry))
        {
            // GetListener returns a counted reference, which is dropped once the sender has been
            // requested, whether or not one was made.
            if (IPacketsReceiver* pListener = entry->GetListener())
            {
                IPacketsSender* pSender = pListener->CreateSender();
                pListener->Release();
                if (pSender)
                    return pSender;
            }
            LogMissing(m_pLogger, u"Missing packets receiver to create sender", wszInterfaceName, szAddress);
        }
        else
            LogMissing(m_pLogger, u"Missing listen address to create sender", wszInterfaceName, szAddress);
    }
    // Reached without an address and also after any failure above, so a failed request for a given
    // address logs two warnings: the specific one and this one.
    LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_WARNING, u"Missing default packets receiver");
    return nullptr;
}

int CNetworkRelatedEntities::GetDatagramListenerPortForAddress(const char16_t* wszInterfaceName,
                                                               const char* szAddress)
{
    TRACE_FRAME("NRE::GDLPFA");
    if (!IsAddressGiven(szAddress))
        return 0;
    CNetworkAddressEntryHolder entry;
    if (!m_LocalAddresses.Find(szAddress, wszInterfaceName, &entry))
        return 0;
    IPacketsReceiver* pListener = entry->GetListener();
    if (!pListener)
        return 0;
    const int iPort = pListener->GetPort();
    pListener->Release();
    // Callers see 0 for "no port": a listener reporting -1 gives 0, one reporting 5000 gives 5000.
    return iPort > 0 ? iPort : 0;
}

void CNetworkRelatedEntities::CopyUsedLocalAddresses(INetworkAddressChangesListener* pListener)
{
    TRACE_FRAME("NRE::CULA");
    // The listener is called while walking a copy, so changes to m_LocalAddresses during those
    // calls do not disturb the walk.
    CNetworkAddressesVector snapshot;
    m_LocalAddresses.CopyTo(&snapshot);
    snapshot.CopyUsedLocalAddresses(pListener);
}

void CNetworkRelatedEntities::DisconnectMainServer()
{
    TRACE_FRAME("NRE::DMS");
    IConnectionsListener* pServer = nullptr;
    {
        // Taking the pointer out of the field moves its reference to this call. That keeps the
        // server alive through Disconnect, and a second or concurrent call finds null and does
        // nothing. Disconnect itself runs without the mutex, so code it triggers can still call
        // GetMainServer.
        CMutualExclusionLock lock(m_Mutex);
        pServer = m_pMainServer;
        m_pMainServer = nullptr;
    }
    if (!pServer)
        return;
    LogTextAsXMLIfEnabled(m_pLogger, LOG_LEVEL_WARNING, u"Disconnecting main server");
    pServer->Disconnect();
    pServer->Release();
}

void CNetworkRelatedEntities::DisconnectPacketsReceivers()
{
    TRACE_FRAME("NRE::DPR");
    m_LocalAddresses.StopAutomaticListening();
}

// Runs from DisconnectAll and again from the destructor, so each step has to tolerate being
// repeated.
void CNetworkRelatedEntities::DisconnectEverything()
{
    TRACE_FRAME("NRE::DE");
    DisconnectMainServer();
    DisconnectPacketsReceivers();
    m_LocalAddresses.RemoveAddressChangesObjects();
}

bool CNetworkRelatedEntities::TestNetworkChanges()
{
    TRACE_FRAME("NRE::TNC");
    // Without an interfaces list there is never a change to report, and only failed addresses can
    // cause a rebuild.
    const bool bChanged = m_pInterfaces && m_pInterfaces->UpdateIfAutomatic();
    // An address whose listener could not be opened is retried at every test.
    if (!bChanged && !m_LocalAddresses.HasAddressFailed())
        return false;
    // The provider's addresses are refilled before the rebuild; in the reverse order the rebuild
    // would run ahead of the refresh.
    if (m_pProvider)
        m_pProvider->FillLocalIPAddresses();
    m_LocalAddresses.Rebuild();
    return true;
}

// ---- CNetworkEntitiesVector, CNetworkEntitiesHolder ----

CNetworkEntitiesVector::~CNetworkEntitiesVector()
{
    for (CNetworkRelatedEntities* pEntities : m_Entities)
        pEntities->Release();
}

// The reference taken here is the one the destructor releases, so an entity stays alive as long as
// the snapshot. The pointer must not be null.
void CNetworkEntitiesVector::Append(CNetworkRelatedEntities* pEntities)
{
    pEntities->AddRef();
    m_Entities.push_back(pEntities);
}

void CNetworkEntitiesHolder::Attach(CNetworkRelatedEntities* pEntities)
{
    // The caller must have counted the entity before attaching it. That also makes attaching the
    // held entity again work: with the map and this holder the count is 2, the caller's AddRef
    // makes it 3, and Reset brings it back to 2.
    Reset();
    m_pEntities = pEntities;
}

void CNetworkEntitiesHolder::Reset()
{
    CNetworkRelatedEntities* pEntities = m_pEntities;
    // Cleared before the release, so a further Reset, such as the destructor's, finds null and
    // cannot release twice.
    m_pEntities = nullptr;
    if (pEntities)
        pEntities->Release();
}

// ---- CNetworkProvidersMap ----

CNetworkProvidersMap::CNetworkProvidersMap()
{
    // Only ties the task to its method; nothing runs until ScheduleNetworkChangesTest is called.
    m_Task.Bind(this, &CNetworkProvidersMap::RunNetworkChangesTest);
}

CNetworkProvidersMap::~CNetworkProvidersMap()
{
    TRACE_FRAME("NPM::~");
    {
        CMutualExclusionLock lock(m_TaskMutex);
        if (m_pTaskScheduler)
        {
            // The scheduler refers to m_Task, a member of this object, so the task has to leave it
            // before the map is destroyed.
            m_pTaskScheduler->RemoveTasks(&m_Task, nullptr);
            ReleaseSticky(&m_pTaskScheduler);
            m_pTaskScheduler = nullptr;
        }
    }
    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> entities;
    {
        CMutualExclusionLock lock(m_Mutex);
        // Emptied under the lock, released outside it: a last release destroys the entity, which
        // disconnects its server and listeners.
        entities.swap(m_Entities);
    }
    for (auto& entry : entities)
        entry.second->Release();
    ReleaseSticky(&m_pLogger);
}

void CNetworkProvidersMap::SetConnectionsSet(IBoundConnectionsSet* pConnections)
{
    CMutualExclusionLock lock(m_Mutex);
    // Stored without a reference, so the set must stay valid. An entity receives it only at
    // creation, so a later change does not reach existing ones.
    m_pConnections = pConnections;
}

void CNetworkProvidersMap::SetLogger(IXMLLogger* pLogger)
{
    TRACE_FRAME("NPM::SL");
    IXMLLogger* pPrevious = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        if (pLogger == m_pLogger)
            return;
        // The new logger is counted before the old one is let go, and the old one is released
        // after the mutex.
        if (pLogger)
            pLogger->AddRef();
        pPrevious = m_pLogger;
        m_pLogger = pLogger;
    }
    if (pPrevious)
        pPrevious->Release();
}

bool CNetworkProvidersMap::IsEmpty()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_Entities.empty();
}

CNetworkRelatedEntities* CNetworkProvidersMap::Find(INetworkConnectionsProvider* pProvider,
                                                    CNetworkEntitiesHolder* pHolder)
{
    CMutualExclusionLock lock(m_Mutex);
    auto found = m_Entities.find(pProvider);
    if (found == m_Entities.end())
        return nullptr;
    // Counted under the lock, so DisconnectAll on another thread cannot destroy the entity between
    // the lookup and its use. The returned pointer has no reference of its own and is valid only
    // while the holder keeps it.
    found->second->AddRef();
    pHolder->Attach(found->second);
    return found->second;
}

CNetworkRelatedEntities* CNetworkProvidersMap::FindOrAddProvider(INetworkConnectionsProvider* pProvider,
                                                                 CNetworkEntitiesHolder* pHolder)
{
    TRACE_FRAME("NPM::FOAP");
    if (!pProvider)
        return nullptr;
    CNetworkRelatedEntities* pEntities = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto found = m_Entities.find(pProvider);
        if (found != m_Entities.end())
        {
            found->second->AddRef();
            pHolder->Attach(found->second);
            return found->second;
        }
        // Lookup and creation share one lock, so two threads asking for the same provider get the
        // same entity. It gets two references, one for the map and one for the holder. Rebuilding
        // its addresses waits until the lock is released, so lookups of other providers are not
        // held up.
        pEntities = new AutoDeleteThreadObjectImpl<CNetworkRelatedEntities>(pProvider, m_pConnections, m_pLogger);
        pEntities->AddRef(); // the map's
        m_Entities.emplace(pProvider, pEntities);
        pEntities->AddRef();
        pHolder->Attach(pEntities);
    }
    // Automatic listening is still off: this only makes the entries.
    pEntities->GetLocalAddresses()->Rebuild();
    return pEntities;
}

void CNetworkProvidersMap::SetMainServer(INetworkConnectionsProvider* pProvider, IConnectionsListener* pServer)
{
    TRACE_FRAME("NPM::SMS");
    CNetworkEntitiesHolder holder;
    // Creates the entity even when pServer is null; a null provider is ignored.
    if (FindOrAddProvider(pProvider, &holder))
        holder->SetMainServer(pServer);
}

bool CNetworkProvidersMap::StartDatagramListener(INetworkConnectionsProvider* pProvider,
                                                 const char16_t* wszInterfaceName, const char* szAddress, int* piPort,
                                                 IPacketParser* pParser)
{
    TRACE_FRAME("NPM::SDL");
    CNetworkEntitiesHolder holder;
    if (!FindOrAddProvider(pProvider, &holder))
        return false;
    return holder->StartDatagramListener(wszInterfaceName, szAddress, piPort, pParser);
}

void CNetworkProvidersMap::StopDatagramListener(INetworkConnectionsProvider* pProvider,
                                                const char16_t* wszInterfaceName, const char* szAddress, int iPort)
{
    TRACE_FRAME("NPM::StDL");
    CNetworkEntitiesHolder holder;
    if (Find(pProvider, &holder))
        holder->StopDatagramListener(wszInterfaceName, szAddress, iPort);
}

bool CNetworkProvidersMap::FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider,
                                                    const char16_t* wszInterfaceName, const char* szAddress,
                                                    IPacketParser* pParser)
{
    TRACE_FRAME("NPM::FOAPR");
    CNetworkEntitiesHolder holder;
    if (!FindOrAddProvider(pProvider, &holder))
        return false;
    return holder->FindOrAddPacketsReceiver(wszInterfaceName, szAddress, pParser);
}

IPacketsSender* CNetworkProvidersMap::CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                                          const char16_t* wszInterfaceName, const char* szAddress)
{
    TRACE_FRAME("NPM::CPS");
    CNetworkEntitiesHolder holder;
    if (!FindOrAddProvider(pProvider, &holder))
        return nullptr;
    return holder->CreatePacketsSender(wszInterfaceName, szAddress);
}

int CNetworkProvidersMap::GetDatagramListenerPortForAddress(INetworkConnectionsProvider* pProvider,
                                                            const char16_t* wszInterfaceName, const char* szAddress)
{
    TRACE_FRAME("NPM::GDLPFA");
    CNetworkEntitiesHolder holder;
    if (!Find(pProvider, &holder))
        return 0;
    return holder->GetDatagramListenerPortForAddress(wszInterfaceName, szAddress);
}

int CNetworkProvidersMap::GetAutomaticListeningPort(INetworkConnectionsProvider* pProvider)
{
    CNetworkEntitiesHolder holder;
    if (!Find(pProvider, &holder))
        return 0;
    return holder->GetLocalAddresses()->GetAutomaticListeningPort();
}

void CNetworkProvidersMap::GetDatagramListenerPorts(INetworkConnectionsProvider* pProvider,
                                                    std::vector<SDatagramListenerPort>* pPorts)
{
    TRACE_FRAME("NPM::GDLP");
    CNetworkEntitiesHolder holder;
    if (Find(pProvider, &holder))
        holder->GetLocalAddresses()->GetListenerPorts(pPorts);
}

void CNetworkProvidersMap::AddAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                     INetworkAddressChangesListener* pListener)
{
    TRACE_FRAME("NPM::AACL");
    CNetworkEntitiesHolder holder;
    if (FindOrAddProvider(pProvider, &holder))
        holder->GetLocalAddresses()->AddAddressChangesListener(pListener);
}

void CNetworkProvidersMap::RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                                        INetworkAddressChangesListener* pListener)
{
    TRACE_FRAME("NPM::RACL");
    CNetworkEntitiesHolder holder;
    if (Find(pProvider, &holder))
        holder->GetLocalAddresses()->RemoveAddressChangesListener(pListener);
}

void CNetworkProvidersMap::CopyUsedLocalAddresses(INetworkConnectionsProvider* pProvider,
                                                  INetworkAddressChangesListener* pListener)
{
    TRACE_FRAME("NPM::CULA");
    CNetworkEntitiesHolder holder;
    if (Find(pProvider, &holder))
        holder->CopyUsedLocalAddresses(pListener);
}

void CNetworkProvidersMap::ScheduleNetworkChangesTest(IScheduler* pScheduler, int64_t llDelayMicroseconds)
{
    TRACE_FRAME("NPM::SNCT");
    if (!pScheduler)
        return;
    CMutualExclusionLock lock(m_TaskMutex);
    // A task pending on a different scheduler is removed before the assignment below, which may
    // drop the last reference to that scheduler.
    if (m_pTaskScheduler && m_pTaskScheduler != pScheduler)
        m_pTaskScheduler->RemoveTasks(&m_Task, nullptr);
    AssignSticky(&m_pTaskScheduler, pScheduler);
    // Covers the usual case of the same scheduler. Without it, a call made while a test is pending
    // would leave two entries, and each would go on rescheduling.
    pScheduler->RemoveTasks(&m_Task, nullptr);
    pScheduler->Schedule(llDelayMicroseconds, NETWORK_CHANGES_TEST_TASK_NAME, &m_Task, nullptr, nullptr, nullptr, 0);
}

void CNetworkProvidersMap::RunNetworkChangesTest(IScheduler* pScheduler, void*, int32_t, bool*)
{
    TRACE_FRAME("NPM::RNCT");
    TestNetworkChanges();
    // Scheduled only after the test has finished, so tests do not overlap through this path, and
    // the period counts from the end of one to the start of the next: a test taking 200 ms gives
    // starts about 3.2 seconds apart.
    ScheduleNetworkChangesTest(pScheduler, NETWORK_CHANGES_TEST_PERIOD_MICROSECONDS);
}

int CNetworkProvidersMap::TestNetworkChanges()
{
    TRACE_FRAME("NPM::TNC");
    CNetworkEntitiesVector snapshot;
    IXMLLogger* pLogger = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        if (m_Entities.empty())
            return NETWORK_TEST_NO_PROVIDERS;
        for (auto& entry : m_Entities)
            snapshot.Append(entry.second);
        // A counted copy, because SetLogger may replace and release the map's logger while the
        // tests run without the mutex.
        AssignSticky(&pLogger, m_pLogger);
    }
    // Counts entities that rebuilt their addresses, which includes retries of failed listeners, so
    // the message below can appear without an interface change.
    int iChanged = 0;
    TRACE_WATCH(iChanged);
    for (size_t i = 0; i < snapshot.size(); ++i)
        if (snapshot[i]->TestNetworkChanges())
            ++iChanged;
    if (iChanged > 0)
        LogTextAsXMLIfEnabled(pLogger, LOG_LEVEL_WARNING, u"Network changes detected");
    ReleaseSticky(&pLogger);
    return NETWORK_TEST_RAN;
}

void CNetworkProvidersMap::DisconnectAll()
{
    TRACE_FRAME("NPM::DA");
    // Disconnecting runs on a snapshot without the mutex and while the entities are still in the
    // map, so code triggered by it can still look its provider up.
    CNetworkEntitiesVector snapshot;
    {
        CMutualExclusionLock lock(m_Mutex);
        if (m_Entities.empty())
            return;
        for (auto& entry : m_Entities)
            snapshot.Append(entry.second);
    }
    for (size_t i = 0; i < snapshot.size(); ++i)
        snapshot[i]->DisconnectEverything();
    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> entities;
    {
        CMutualExclusionLock lock(m_Mutex);
        entities.swap(m_Entities);
    }
    // Drops the map's references. The snapshot still holds its own, so an entity nobody else uses
    // goes from 2 to 1 here and to 0 when the snapshot is destroyed on return.
    for (auto& entry : entities)
        entry.second->Release();
}
