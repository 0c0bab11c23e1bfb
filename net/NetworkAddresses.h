#pragma once
// The local IPv4 addresses of one network provider, one entry per (address,
// interface) of its interfaces list. With automatic listening on, every entry
// owns a UDP listener bound to its address, so a datagram is received on the
// address it came to and a sender made for that address shares its socket.
// Objects that follow local addresses register as change listeners and are
// told of every address added or lost; a lost address also closes its
// listener and disconnects the connections bound to it.

#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Sticky.h"
#include "foundation/WideText.h"
#include "net/BoundConnectionsSet.h"
#include "net/ConnectionInterfaces.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class INetworkConnectionsProvider;
class INetworkInterfaces;
class IXMLLogger;

class INetworkAddressChangesListener : public IDisconnectable
{
public:
    // Disconnect (from IDisconnectable): the provider's addresses are going
    // away for good; the listener drops its ties.
    virtual void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                         int iInterfaceType, int iPriority, const char* szLocalAddress) = 0;
    virtual void HandleLostNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                          int iInterfaceType, int iPriority, const char* szLocalAddress) = 0;
};

constexpr int NETWORK_ADDRESS_TEXT_SIZE = 20;
constexpr int NETWORK_ADDRESS_INTERFACE_NAME_SIZE = 32;

// One local address. Made as AutoDeleteThreadObjectImpl<SNetworkAddressEntry>.
// The listener and its port are guarded by the entry's own lock, so that the
// entry may be used on a reference taken out of the vector.
struct SNetworkAddressEntry : public virtual ISticky
{
    SNetworkAddressEntry() = default;
    ~SNetworkAddressEntry() override;
    SNetworkAddressEntry(const SNetworkAddressEntry&) = delete;
    SNetworkAddressEntry& operator=(const SNetworkAddressEntry&) = delete;

    // Closes a listener it has, then asks the provider for one bound to the
    // entry's address. *piPort is the port asked for; when it is 0 the port
    // the system chose is written back. True when the entry now has a listener.
    bool StartDatagramListener(int* piPort, IPacketParser* pParser);
    // Closes the listener when iPort is 0 or its port.
    void StopDatagramListener(int iPort);
    // Closes the listener, if any, logging "Disconnecting packets receiver"
    // first; true when there was one.
    bool DisconnectListener();
    bool HasListener();
    int GetListenerPort();
    // The listener with a reference, or none.
    IPacketsReceiver* GetListener();

    char m_szAddress[NETWORK_ADDRESS_TEXT_SIZE] = {};
    char16_t m_wszInterfaceName[NETWORK_ADDRESS_INTERFACE_NAME_SIZE] = {};
    int32_t Priority = -1;
    int32_t m_iListenerPort = 0;  // under m_ListenerLock
    int32_t m_iType = 0;
    uint8_t m_bMarked = 0;        // under the vector's mutex
    INetworkConnectionsProvider* m_pProvider = nullptr;
    IPacketsReceiver* m_pDatagramListener = nullptr; // counted; under m_ListenerLock
    IXMLLogger* m_pLogger = nullptr;                 // counted
    CMutualExclusion m_ListenerLock;
};

// Holds one counted entry for its lifetime.
class CNetworkAddressEntryHolder
{
public:
    CNetworkAddressEntryHolder() = default;
    ~CNetworkAddressEntryHolder() { Reset(); }
    CNetworkAddressEntryHolder(const CNetworkAddressEntryHolder&) = delete;
    CNetworkAddressEntryHolder& operator=(const CNetworkAddressEntryHolder&) = delete;

    SNetworkAddressEntry* Get() const { return m_pEntry; }
    SNetworkAddressEntry* operator->() const { return m_pEntry; }
    explicit operator bool() const { return m_pEntry != nullptr; }
    // Takes over a reference the caller already counted.
    void Attach(SNetworkAddressEntry* pEntry);
    void Reset();

private:
    SNetworkAddressEntry* m_pEntry = nullptr;
};

// Vectors of up to three pointers keep them inside the owning object: most
// hosts have one to three addresses.
template <typename T>
using CThreePointersAllocator = CSingleSlotAllocator<T, 3 * sizeof(void*)>;

class CAddressChangesVector;

// The registered change listeners, each once, counted, ordered by pointer.
class CAddressChangesSet
{
public:
    CAddressChangesSet() = default;
    ~CAddressChangesSet();
    CAddressChangesSet(const CAddressChangesSet&) = delete;
    CAddressChangesSet& operator=(const CAddressChangesSet&) = delete;

    // With a reference, unless already present; true when added.
    bool Add(INetworkAddressChangesListener* pListener);
    // Releases it when present; true when it was.
    bool Remove(INetworkAddressChangesListener* pListener);
    // Releases every listener and empties the set.
    void ReleaseAll();
    // Appends every listener, with a reference, to pTarget.
    void ToVector(CAddressChangesVector* pTarget);
    int GetCount();

private:
    CMutualExclusion m_Mutex;
    std::set<INetworkAddressChangesListener*> m_Listeners;
};

// A snapshot of the change listeners, walked without the set's lock.
class CAddressChangesVector
{
public:
    CAddressChangesVector() = default;
    ~CAddressChangesVector(); // releases every listener
    CAddressChangesVector(const CAddressChangesVector&) = delete;
    CAddressChangesVector& operator=(const CAddressChangesVector&) = delete;

    void Append(INetworkAddressChangesListener* pListener); // takes a reference
    // Calls Disconnect of every listener, in order.
    void DisconnectAll();
    void TellNewAddress(INetworkConnectionsProvider* pProvider, const SNetworkAddressEntry* pEntry);
    void TellLostAddress(INetworkConnectionsProvider* pProvider, const SNetworkAddressEntry* pEntry);
    int GetCount();

private:
    CMutualExclusion m_Mutex;
    std::vector<INetworkAddressChangesListener*, CThreePointersAllocator<INetworkAddressChangesListener*>> m_Listeners;
};

// The (address, listener port) pairs of a provider, for reports.
struct SDatagramListenerPort
{
    std::string m_strAddress;
    WideString m_wstrInterfaceName;
    int m_iPort = 0;
};

class CNetworkAddressesVector
{
public:
    // None of the pointers is counted except the logger.
    CNetworkAddressesVector(INetworkConnectionsProvider* pProvider = nullptr, INetworkInterfaces* pInterfaces = nullptr,
                            IBoundConnectionsSet* pConnections = nullptr, IXMLLogger* pLogger = nullptr);
    ~CNetworkAddressesVector();
    CNetworkAddressesVector(const CNetworkAddressesVector&) = delete;
    CNetworkAddressesVector& operator=(const CNetworkAddressesVector&) = delete;

    // Makes the entries follow the interfaces list: new (address, name) pairs
    // are added (with a listener when automatic listening is on) and
    // announced, pairs no longer listed are lost. Nothing without a list.
    void Rebuild();
    // First entry with exactly this address and, when given, this name (as
    // cut to fit the entry); with a reference put into the holder.
    bool Find(const char* szAddress, const char16_t* wszInterfaceName, CNetworkAddressEntryHolder* pHolder);
    // StartDatagramListener of every entry, in order, under the mutex. A
    // bound port is asked for every later entry, so that with *piPort 0 every
    // address listens on the one port the system chose first; that port is
    // written back.
    void StartDatagramListeners(int* piPort, IPacketParser* pParser);
    // Closes every entry's listener.
    void StopDatagramListeners();
    // Fills an empty vector with the logger, the provider, the interfaces list
    // and every entry, so that they can be walked without this mutex.
    void CopyTo(CNetworkAddressesVector* pTarget);
    // HandleNewNetworkAddress of the listener for every entry, in order.
    void CopyUsedLocalAddresses(INetworkAddressChangesListener* pListener);
    void AddAddressChangesListener(INetworkAddressChangesListener* pListener);
    void RemoveAddressChangesListener(INetworkAddressChangesListener* pListener);
    // Every change listener is disconnected and released.
    void RemoveAddressChangesObjects();

    // Automatic listening: listeners for the current entries on *piPort (the
    // port bound is written back when 0 was asked), then for every address
    // that appears later, on the same port.
    void StartAutomaticListening(int* piPort, IPacketParser* pParser);
    // Turns automatic listening off (forgetting its port and parser) and
    // closes every listener.
    void StopAutomaticListening();
    bool IsAutomaticListening();
    // The port automatic listeners are bound to: the one asked for, or once a
    // listener was bound on port 0, the port the system chose. 0 when off.
    int GetAutomaticListeningPort();

    int GetCount();
    bool HasAddressFailed();
    void GetListenerPorts(std::vector<SDatagramListenerPort>* pPorts);

    INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }
    INetworkInterfaces* GetInterfaces() const { return m_pInterfaces; }

private:
    using CEntries = std::vector<SNetworkAddressEntry*, CThreePointersAllocator<SNetworkAddressEntry*>>;

    bool GetOrAdd(int iIndex, CNetworkAddressEntryHolder* pHolder);
    int RemoveUnmarked();
    void HandleLostAddress(SNetworkAddressEntry* pEntry);
    void LogListening(const SNetworkAddressEntry* pEntry, int iPort, bool bStarted);
    void TellNewAddress(const SNetworkAddressEntry* pEntry);

    CEntries m_Entries;
    CMutualExclusion m_Mutex;
    INetworkConnectionsProvider* m_pProvider;
    IPacketParser* m_pPacketParser = nullptr;
    INetworkInterfaces* m_pInterfaces;
    IBoundConnectionsSet* m_pConnections;
    IXMLLogger* m_pLogger = nullptr; // counted
    CAddressChangesSet m_ChangeListeners;
    uint8_t m_bAutomaticListening = 0;
    uint8_t m_bAddressFailed = 0;
    int32_t m_iRequestedPort = 0;
    // One rebuild at a time, change listeners' calls included (it is taken
    // again by a rebuild a listener causes on the same thread).
    CMutualExclusion m_RebuildMutex;
    // Held from a new entry's look at the automatic-listening settings until
    // its listener is up, and while automatic listening is switched, so that
    // no address added meanwhile is left without its listener. Taken before
    // m_Mutex; no call out to listeners or the connections set under it.
    CMutualExclusion m_ListeningMutex;
};
