/*
 * Keeps the list of local network addresses in step with the interfaces list and runs a datagram
 * listener on them when automatic listening is on. Rebuild compares the two lists: new addresses
 * are added, given a listener and announced; vanished ones lose their listener, are announced as
 * lost and have their connections closed. Entries are reference-counted and shared, so change
 * listeners are called from referenced copies and not under the list's m_Mutex. Where locks nest,
 * the order is m_RebuildMutex, m_ListeningMutex, m_Mutex, then the lock of an entry or of the
 * listener set.
 */
#include "net/NetworkAddresses.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/TraceFrame.h"
#include "net/ConnectionsProvider.h"
#include "net/NetworkInterfaces.h"
#include "net/TextFields.h"

#include <cstring>

namespace
{
// A record naming the interface and the address, at Warning.
void LogAddressRecord(IXMLLogger* pLogger, const char16_t* wszText, const char16_t* wszInterfaceName,
                      const char* szAddress)
{
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    AppendParameterElementWText(message, u"Interface", wszInterfaceName);
    AppendParameterElementText(message, u"Address", szAddress);
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}

// A null wszCutName matches the address on any interface. The name must be cut to the stored size
// beforehand, because entries hold cut names and a longer one would not compare equal.
bool SameEntry(const SNetworkAddressEntry* pEntry, const char* szAddress, const char16_t* wszCutName)
{
    if (strcmp(pEntry->m_szAddress, szAddress) != 0)
        return false;
    if (!wszCutName)
        return true;
    return WideStringView(pEntry->m_wszInterfaceName) == WideStringView(wszCutName);
}
} // namespace

// ---- SNetworkAddressEntry ----

SNetworkAddressEntry::~SNetworkAddressEntry()
{
    TRACE_FRAME("NAE::~");
    // Comes before the logger is released, because DisconnectListener writes a record to it.
    DisconnectListener();
    ReleaseSticky(&m_pLogger);
}

// Replaces the listener the entry has, so a second call moves it to the new port or parser.
// *piPort is both request and result: it is written only on success, and on failure the entry is
// left with no listener and port 0.
bool SNetworkAddressEntry::StartDatagramListener(int* piPort, IPacketParser* pParser)
{
    TRACE_FRAME("NAE::SDL");
    const char* szAddress = m_szAddress;
    TRACE_WATCH(szAddress);
    CMutualExclusionLock lock(m_ListenerLock);
    if (m_pDatagramListener)
    {
        m_pDatagramListener->Disconnect();
        ReleaseSticky(&m_pDatagramListener);
        m_pDatagramListener = nullptr;
    }
    m_iListenerPort = 0;
    int iPort = piPort ? *piPort : 0;
    TRACE_WATCH(iPort);
    IPacketsReceiver* pListener =
        m_pProvider ? m_pProvider->CreateDatagramsListener(m_wszInterfaceName, m_szAddress, &iPort, false, pParser)
                    : nullptr;
    if (!pListener)
        return false;
    pListener->AddRef();
    m_pDatagramListener = pListener;
    m_iListenerPort = iPort;
    if (piPort)
        *piPort = iPort;
    return true;
}

// With iPort 0 the listener is closed whatever its port; otherwise only when the port matches, so
// a caller does not close one that has since been started on another port.
void SNetworkAddressEntry::StopDatagramListener(int iPort)
{
    TRACE_FRAME("NAE::StDL");
    IPacketsReceiver* pListener = nullptr;
    {
        CMutualExclusionLock lock(m_ListenerLock);
        if (!m_pDatagramListener || (iPort != 0 && iPort != m_iListenerPort))
            return;
        // The reference moves from the field to pListener under the lock, so of two threads
        // stopping at once just one disconnects and releases it. Both calls then run with the lock
        // free.
        pListener = m_pDatagramListener;
        m_pDatagramListener = nullptr;
        m_iListenerPort = 0;
    }
    pListener->Disconnect();
    pListener->Release();
}

// Returns false when there was nothing to close, so it can be called again, as the destructor does
// after HandleLostAddress.
bool SNetworkAddressEntry::DisconnectListener()
{
    TRACE_FRAME("NAE::DL");
    IPacketsReceiver* pListener = nullptr;
    {
        CMutualExclusionLock lock(m_ListenerLock);
        pListener = m_pDatagramListener;
        m_pDatagramListener = nullptr;
        m_iListenerPort = 0;
    }
    if (!pListener)
        return false;
    LogAddressRecord(m_pLogger, u"Disconnecting packets receiver", m_wszInterfaceName, m_szAddress);
    pListener->Disconnect();
    pListener->Release();
    return true;
}

bool SNetworkAddressEntry::HasListener()
{
    CMutualExclusionLock lock(m_ListenerLock);
    return m_pDatagramListener != nullptr;
}

int SNetworkAddressEntry::GetListenerPort()
{
    CMutualExclusionLock lock(m_ListenerLock);
    return m_pDatagramListener ? m_iListenerPort : 0;
}

// Null without a listener; otherwise the caller must release the reference, which is added under
// the lock so that a stop on another thread cannot drop the last one first.
IPacketsReceiver* SNetworkAddressEntry::GetListener()
{
    CMutualExclusionLock lock(m_ListenerLock);
    if (m_pDatagramListener)
        m_pDatagramListener->AddRef();
    return m_pDatagramListener;
}

// ---- CNetworkAddressEntryHolder ----

void CNetworkAddressEntryHolder::Attach(SNetworkAddressEntry* pEntry)
{
    // The holder takes over a reference the caller has already added; it adds none itself.
    Reset();
    m_pEntry = pEntry;
}

void CNetworkAddressEntryHolder::Reset()
{
    SNetworkAddressEntry* pEntry = m_pEntry;
    m_pEntry = nullptr;
    if (pEntry)
        pEntry->Release();
}

// ---- CAddressChangesSet ----

CAddressChangesSet::~CAddressChangesSet()
{
    ReleaseAll();
}

// A listener is held once, with one reference; null or a second Add of the same one returns false
// and adds no reference.
bool CAddressChangesSet::Add(INetworkAddressChangesListener* pListener)
{
    if (!pListener)
        return false;
    CMutualExclusionLock lock(m_Mutex);
    if (!m_Listeners.insert(pListener).second)
        return false;
    pListener->AddRef();
    return true;
}

bool CAddressChangesSet::Remove(INetworkAddressChangesListener* pListener)
{
    INetworkAddressChangesListener* pRemoved = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto found = m_Listeners.find(pListener);
        if (found == m_Listeners.end())
            return false;
        pRemoved = *found;
        m_Listeners.erase(found);
    }
    // The last reference may go here: not under the set's lock.
    pRemoved->Release();
    return true;
}

void CAddressChangesSet::ReleaseAll()
{
    TRACE_FRAME("ACS::RA");
    std::set<INetworkAddressChangesListener*> listeners;
    {
        CMutualExclusionLock lock(m_Mutex);
        // Swapped out so that the releases, which may run destructors, happen without the set's
        // lock.
        listeners.swap(m_Listeners);
    }
    for (INetworkAddressChangesListener* pListener : listeners)
        pListener->Release();
}

void CAddressChangesSet::ToVector(CAddressChangesVector* pTarget)
{
    CMutualExclusionLock lock(m_Mutex);
    for (INetworkAddressChangesListener* pListener : m_Listeners)
        pTarget->Append(pListener);
}

int CAddressChangesSet::GetCount()
{
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int>(m_Listeners.size());
}

// ---- CAddressChangesVector ----

CAddressChangesVector::~CAddressChangesVector()
{
    for (INetworkAddressChangesListener* pListener : m_Listeners)
        pListener->Release();
}

void CAddressChangesVector::Append(INetworkAddressChangesListener* pListener)
{
    CMutualExclusionLock lock(m_Mutex);
    pListener->AddRef();
    m_Listeners.push_back(pListener);
}

void CAddressChangesVector::DisconnectAll()
{
    TRACE_FRAME("ACV::DA");
    CMutualExclusionLock lock(m_Mutex);
    for (INetworkAddressChangesListener* pListener : m_Listeners)
        pListener->Disconnect();
}

// Runs under this vector's own lock. CNetworkAddressesVector fills a local vector for each
// announcement, so the set stays unlocked and a handler can add or remove listeners; that shows
// from the next announcement on.
void CAddressChangesVector::TellNewAddress(INetworkConnectionsProvider* pProvider, const SNetworkAddressEntry* pEntry)
{
    TRACE_FRAME("ACV::TNA");
    CMutualExclusionLock lock(m_Mutex);
    for (INetworkAddressChangesListener* pListener : m_Listeners)
        pListener->HandleNewNetworkAddress(pProvider, pEntry->m_wszInterfaceName, pEntry->m_iType, pEntry->Priority,
                                           pEntry->m_szAddress);
}

void CAddressChangesVector::TellLostAddress(INetworkConnectionsProvider* pProvider, const SNetworkAddressEntry* pEntry)
{
    TRACE_FRAME("ACV::TLA");
    CMutualExclusionLock lock(m_Mutex);
    for (INetworkAddressChangesListener* pListener : m_Listeners)
        pListener->HandleLostNetworkAddress(pProvider, pEntry->m_wszInterfaceName, pEntry->m_iType, pEntry->Priority,
                                            pEntry->m_szAddress);
}

int CAddressChangesVector::GetCount()
{
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int>(m_Listeners.size());
}

// ---- CNetworkAddressesVector ----

CNetworkAddressesVector::CNetworkAddressesVector(INetworkConnectionsProvider* pProvider,
                                                 INetworkInterfaces* pInterfaces, IBoundConnectionsSet* pConnections,
                                                 IXMLLogger* pLogger)
    : m_pProvider(pProvider), m_pInterfaces(pInterfaces), m_pConnections(pConnections)
{
    AssignSticky(&m_pLogger, pLogger);
}

CNetworkAddressesVector::~CNetworkAddressesVector()
{
    TRACE_FRAME("NAV::~");
    for (SNetworkAddressEntry* pEntry : m_Entries)
        pEntry->Release();
    m_Entries.clear();
    m_ChangeListeners.ReleaseAll();
    ReleaseSticky(&m_pLogger);
}

// Mark and sweep: with entries A and B and an interfaces list of B and C, both marks are cleared,
// B is found and marked, C is added and marked, and A is removed as lost. An empty list removes
// every entry; a null m_pInterfaces changes nothing.
void CNetworkAddressesVector::Rebuild()
{
    TRACE_FRAME("NAV::Rebuild");
    if (!m_pInterfaces)
        return;
    // Two rebuilds at once would clear each other's marks and drop addresses that still exist, so
    // they run one after another.
    CMutualExclusionLock rebuild(m_RebuildMutex);
    {
        CMutualExclusionLock lock(m_Mutex);
        for (SNetworkAddressEntry* pEntry : m_Entries)
            pEntry->m_bMarked = 0;
        m_bAddressFailed = 0;
    }
    const int iCount = m_pInterfaces->GetCount();
    TRACE_WATCH(iCount);
    for (int i = 0; i < iCount; ++i)
    {
        // Declared before the lock, so it is destroyed only after m_Mutex is released.
        CNetworkAddressEntryHolder holder;
        const bool bFound = GetOrAdd(i, &holder);
        CMutualExclusionLock lock(m_Mutex);
        if (bFound)
            holder->m_bMarked = 1;
        else
            m_bAddressFailed = 1;
    }
    RemoveUnmarked();
}

// True with the entry attached to pHolder, whether it was known or added; false for an empty
// address or when automatic listening could not start on a new one. Change listeners are told only
// of added entries. An entry can be found by others before its listener is up.
bool CNetworkAddressesVector::GetOrAdd(int iIndex, CNetworkAddressEntryHolder* pHolder)
{
    TRACE_FRAME("NAV::GOA");
    TRACE_WATCH(iIndex);
    // The list's texts move with its updates: copied at once.
    char szAddress[NETWORK_ADDRESS_TEXT_SIZE];
    char16_t wszName[NETWORK_ADDRESS_INTERFACE_NAME_SIZE];
    CopyCut(szAddress, m_pInterfaces->GetAddress(iIndex));
    CopyCut(wszName, m_pInterfaces->GetName(iIndex));
    const int iPriority = m_pInterfaces->GetPriority(iIndex);
    const int iType = m_pInterfaces->GetType(iIndex);
    const char* szWatchedAddress = szAddress;
    TRACE_WATCH(szWatchedAddress);
    if (!szAddress[0])
        return false; // the list changed under the walk; the next test looks again

    // Held from the decision to listen until the listener is up, so that
    // automatic listening cannot be switched on or off in between.
    CMutualExclusionLock listening(m_ListeningMutex);
    bool bAutomatic = false;
    int iRequestedPort = 0;
    IPacketParser* pParser = nullptr;
    SNetworkAddressEntry* pEntry = nullptr;
    {
        CMutualExclusionLock lock(m_Mutex);
        for (SNetworkAddressEntry* pExisting : m_Entries)
            if (SameEntry(pExisting, szAddress, wszName))
            {
                pExisting->AddRef();
                pHolder->Attach(pExisting);
                return true;
            }
        pEntry = new AutoDeleteThreadObjectImpl<SNetworkAddressEntry>();
        pEntry->AddRef(); // the vector's
        memcpy(pEntry->m_szAddress, szAddress, sizeof(szAddress));
        memcpy(pEntry->m_wszInterfaceName, wszName, sizeof(wszName));
        pEntry->Priority = iPriority;
        pEntry->m_iType = iType;
        pEntry->m_pProvider = m_pProvider;
        AssignSticky(&pEntry->m_pLogger, m_pLogger);
        // The holder's reference, separate from the vector's, keeps the entry alive after m_Mutex
        // is released, for the listener start and the announcement below.
        pEntry->AddRef();
        pHolder->Attach(pEntry);
        m_Entries.push_back(pEntry);
        bAutomatic = m_bAutomaticListening != 0;
        iRequestedPort = m_iRequestedPort;
        pParser = m_pPacketParser;
    }

    if (bAutomatic)
    {
        int iPort = iRequestedPort;
        const bool bStarted = pEntry->StartDatagramListener(&iPort, pParser);
        LogListening(pEntry, bStarted ? iPort : iRequestedPort, bStarted);
        if (!bStarted)
        {
            {
                CMutualExclusionLock lock(m_Mutex);
                // Looked up by pointer because the vector may have changed while m_Mutex was free.
                // With the entry gone, the next rebuild finds the address missing and tries it
                // again.
                for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
                    if (*it == pEntry)
                    {
                        m_Entries.erase(it);
                        break;
                    }
            }
            pEntry->Release(); // the vector's
            pHolder->Reset();
            return false;
        }
        if (iRequestedPort == 0)
        {
            // The first address bound on a port of the system's choice fixes
            // the port for every address that comes later.
            CMutualExclusionLock lock(m_Mutex);
            if (m_bAutomaticListening && m_iRequestedPort == 0)
                m_iRequestedPort = iPort;
        }
    }
    // Released before the announcement: a handler that starts or stops automatic listening takes
    // this lock.
    listening.Unlock();

    TellNewAddress(pEntry);
    return true;
}

void CNetworkAddressesVector::LogListening(const SNetworkAddressEntry* pEntry, int iPort, bool bStarted)
{
    const int iLevel = bStarted ? LOG_LEVEL_WARNING : LOG_LEVEL_ERROR;
    if (!IsLogLevelEnabled(m_pLogger, iLevel))
        return;
    TRACE_FRAME("NAV::LL");
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Listening to packets (automatically)");
    AppendParameterElementWText(message, u"Interface", pEntry->m_wszInterfaceName);
    AppendParameterElementText(message, u"Address", pEntry->m_szAddress);
    AppendParameterElementInt(message, u"Port", iPort);
    AppendParameterElementBool(message, u"Started", bStarted);
    LogXMLElement(&message.m_Document, m_pLogger, iLevel);
}

void CNetworkAddressesVector::TellNewAddress(const SNetworkAddressEntry* pEntry)
{
    TRACE_FRAME("NAV::TNA");
    CAddressChangesVector listeners;
    m_ChangeListeners.ToVector(&listeners);
    listeners.TellNewAddress(m_pProvider, pEntry);
}

int CNetworkAddressesVector::RemoveUnmarked()
{
    TRACE_FRAME("NAV::RU");
    std::vector<SNetworkAddressEntry*> removed;
    {
        CMutualExclusionLock lock(m_Mutex);
        auto kept = m_Entries.begin();
        for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it)
        {
            // Marked entries are moved down over the gaps in their order: A, B, C with B unmarked
            // becomes A, C. The vector's references pass to removed and are released after the
            // last announcement.
            if ((*it)->m_bMarked)
                *kept++ = *it;
            else
                removed.push_back(*it);
        }
        m_Entries.erase(kept, m_Entries.end());
    }
    for (SNetworkAddressEntry* pEntry : removed)
        HandleLostAddress(pEntry);
    for (SNetworkAddressEntry* pEntry : removed)
        pEntry->Release();
    return static_cast<int>(removed.size());
}

// The entry's own listener is closed first, then the change listeners are told, then connections
// on the address are disconnected and counted. The caller must still hold a reference to the
// entry, since its address is used to the end.
void CNetworkAddressesVector::HandleLostAddress(SNetworkAddressEntry* pEntry)
{
    TRACE_FRAME("NAV::HLA");
    const char* szAddress = pEntry->m_szAddress;
    TRACE_WATCH(szAddress);
    if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Lost local address");
        AppendParameterElementText(message, u"Address", pEntry->m_szAddress);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
    pEntry->DisconnectListener();
    {
        CAddressChangesVector listeners;
        m_ChangeListeners.ToVector(&listeners);
        listeners.TellLostAddress(m_pProvider, pEntry);
    }
    const int iDisconnected =
        m_pConnections ? m_pConnections->DisconnectByLocalAddress(m_pProvider, pEntry->m_szAddress) : 0;
    if (IsLogLevelEnabled(m_pLogger, LOG_LEVEL_WARNING))
    {
        SXMLLogMessage message;
        CreateTextLogMessage(message, u"Connection contexts disconnected");
        AppendParameterElementInt(message, u"Number of contexts", iDisconnected);
        LogXMLElement(&message.m_Document, m_pLogger, LOG_LEVEL_WARNING);
    }
}

// A null wszInterfaceName finds the first entry with the address on any interface. On true pHolder
// has its own reference, so the entry outlives its removal from the vector; on false pHolder is
// left as it was.
bool CNetworkAddressesVector::Find(const char* szAddress, const char16_t* wszInterfaceName,
                                   CNetworkAddressEntryHolder* pHolder)
{
    TRACE_FRAME("NAV::Find");
    if (!szAddress)
        return false;
    char16_t wszCutName[NETWORK_ADDRESS_INTERFACE_NAME_SIZE];
    CopyCut(wszCutName, wszInterfaceName);
    CMutualExclusionLock lock(m_Mutex);
    for (SNetworkAddressEntry* pEntry : m_Entries)
        if (SameEntry(pEntry, szAddress, wszInterfaceName ? wszCutName : nullptr))
        {
            pEntry->AddRef();
            pHolder->Attach(pEntry);
            return true;
        }
    return false;
}

// iPort passes from entry to entry: starting from 0, the first that binds sets it, for example to
// 50123, and the rest ask for 50123. An entry that fails leaves it unchanged and does not stop the
// others.
void CNetworkAddressesVector::StartDatagramListeners(int* piPort, IPacketParser* pParser)
{
    TRACE_FRAME("NAV::SDLs");
    int iPort = piPort ? *piPort : 0;
    CMutualExclusionLock lock(m_Mutex);
    // A port the system chose for one address is asked for the next ones.
    for (SNetworkAddressEntry* pEntry : m_Entries)
        pEntry->StartDatagramListener(&iPort, pParser);
    if (piPort)
        *piPort = iPort;
}

void CNetworkAddressesVector::StopDatagramListeners()
{
    TRACE_FRAME("NAV::StDLs");
    CMutualExclusionLock lock(m_Mutex);
    for (SNetworkAddressEntry* pEntry : m_Entries)
        pEntry->DisconnectListener();
}

// The copy shares the entries, so a listener started or stopped through it is the original's too.
// Entries are added to what the target holds; change listeners and automatic listening settings
// are not copied. The source is locked first, so two vectors must not be copied into each other at
// once.
void CNetworkAddressesVector::CopyTo(CNetworkAddressesVector* pTarget)
{
    TRACE_FRAME("NAV::CopyTo");
    CMutualExclusionLock lock(m_Mutex);
    CMutualExclusionLock targetLock(pTarget->m_Mutex);
    AssignSticky(&pTarget->m_pLogger, m_pLogger);
    pTarget->m_pProvider = m_pProvider;
    pTarget->m_pInterfaces = m_pProvider ? m_pProvider->GetNetworkInterfaces() : m_pInterfaces;
    for (SNetworkAddressEntry* pEntry : m_Entries)
    {
        pEntry->AddRef();
        pTarget->m_Entries.push_back(pEntry);
    }
}

// Tells one listener the addresses already known, as if they were new, without registering it. An
// address that arrives between this call and AddAddressChangesListener is missed when this comes
// first, and may be told twice when registration does.
void CNetworkAddressesVector::CopyUsedLocalAddresses(INetworkAddressChangesListener* pListener)
{
    TRACE_FRAME("NAV::CULA");
    if (!pListener)
        return;
    CEntries entries;
    {
        CMutualExclusionLock lock(m_Mutex);
        for (SNetworkAddressEntry* pEntry : m_Entries)
        {
            // The references keep the entries valid during the calls, which run without m_Mutex so
            // that the listener can call back in.
            pEntry->AddRef();
            entries.push_back(pEntry);
        }
    }
    for (SNetworkAddressEntry* pEntry : entries)
        pListener->HandleNewNetworkAddress(m_pProvider, pEntry->m_wszInterfaceName, pEntry->m_iType, pEntry->Priority,
                                           pEntry->m_szAddress);
    for (SNetworkAddressEntry* pEntry : entries)
        pEntry->Release();
}

void CNetworkAddressesVector::AddAddressChangesListener(INetworkAddressChangesListener* pListener)
{
    TRACE_FRAME("NAV::AACL");
    // Taken besides the set's own lock, so that an addition cannot fall between the copy and the
    // emptying in RemoveAddressChangesObjects.
    CMutualExclusionLock lock(m_Mutex);
    m_ChangeListeners.Add(pListener);
}

void CNetworkAddressesVector::RemoveAddressChangesListener(INetworkAddressChangesListener* pListener)
{
    TRACE_FRAME("NAV::RACL");
    CMutualExclusionLock lock(m_Mutex);
    m_ChangeListeners.Remove(pListener);
}

void CNetworkAddressesVector::RemoveAddressChangesObjects()
{
    TRACE_FRAME("NAV::RACO");
    CAddressChangesVector listeners;
    {
        // Taken and emptied in one step: a listener added meanwhile is not
        // released without being told.
        CMutualExclusionLock lock(m_Mutex);
        m_ChangeListeners.ToVector(&listeners);
        // The copy still holds a reference to each listener, so none is destroyed here under
        // m_Mutex.
        m_ChangeListeners.ReleaseAll();
    }
    listeners.DisconnectAll();
}

// Starts listeners on the known addresses and stores the settings for later ones. m_ListeningMutex
// covers both steps: GetOrAdd either has its entry in the vector before the snapshot or sees the
// new settings. With port 0 and nothing bound, 0 is stored and the first address added later fixes
// the port.
void CNetworkAddressesVector::StartAutomaticListening(int* piPort, IPacketParser* pParser)
{
    TRACE_FRAME("NAV::SAL");
    int iPort = piPort ? *piPort : 0;
    CMutualExclusionLock listening(m_ListeningMutex);
    {
        CNetworkAddressesVector snapshot;
        CopyTo(&snapshot);
        snapshot.StartDatagramListeners(&iPort, pParser);
    }
    {
        CMutualExclusionLock lock(m_Mutex);
        m_bAutomaticListening = 1;
        m_iRequestedPort = iPort;
        m_pPacketParser = pParser;
    }
    if (piPort)
        *piPort = iPort;
}

// GetOrAdd holds m_ListeningMutex while it starts a listener, so one that is just being started is
// finished first and then closed with the rest.
void CNetworkAddressesVector::StopAutomaticListening()
{
    TRACE_FRAME("NAV::StAL");
    CMutualExclusionLock listening(m_ListeningMutex);
    {
        CMutualExclusionLock lock(m_Mutex);
        m_bAutomaticListening = 0;
        m_iRequestedPort = 0;
        m_pPacketParser = nullptr;
    }
    CNetworkAddressesVector snapshot;
    CopyTo(&snapshot);
    snapshot.StopDatagramListeners();
}

bool CNetworkAddressesVector::IsAutomaticListening()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_bAutomaticListening != 0;
}

// 0 when automatic listening is off, and also when it is on with a port of the system's choice and
// no address bound yet.
int CNetworkAddressesVector::GetAutomaticListeningPort()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_bAutomaticListening ? m_iRequestedPort : 0;
}

int CNetworkAddressesVector::GetCount()
{
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<int>(m_Entries.size());
}

// Concerns the latest rebuild: the flag is cleared at its start and set for an address that was
// empty or could not be listened on.
bool CNetworkAddressesVector::HasAddressFailed()
{
    CMutualExclusionLock lock(m_Mutex);
    return m_bAddressFailed != 0;
}

// Appends one item per entry without clearing pPorts; an entry with no listener gives port 0.
void CNetworkAddressesVector::GetListenerPorts(std::vector<SDatagramListenerPort>* pPorts)
{
    TRACE_FRAME("NAV::GLP");
    CMutualExclusionLock lock(m_Mutex);
    for (SNetworkAddressEntry* pEntry : m_Entries)
        pPorts->push_back(SDatagramListenerPort{pEntry->m_szAddress, pEntry->m_wszInterfaceName,
                                                pEntry->GetListenerPort()});
}
