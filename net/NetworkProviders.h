#pragma once
// For every network provider the server uses: its main TCP server, its local
// addresses with their UDP listeners and the objects that follow address
// changes. Every 3 seconds the "Network Changes Test" refreshes each
// provider's interfaces list and, when anything changed, rebuilds its local
// addresses: listeners open on new addresses and close on lost ones.

#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Scheduler.h"
#include "foundation/Sticky.h"
#include "net/BoundConnectionsSet.h"
#include "net/ConnectionInterfaces.h"
#include "net/NetworkAddresses.h"

#include <map>
#include <vector>

class INetworkConnectionsProvider;
class INetworkInterfaces;
class IXMLLogger;

constexpr int64_t NETWORK_CHANGES_TEST_PERIOD_MICROSECONDS = 3000000;
constexpr char NETWORK_CHANGES_TEST_TASK_NAME[] = "Network Changes Test";

// Results of CNetworkProvidersMap::TestNetworkChanges.
constexpr int NETWORK_TEST_NO_PROVIDERS = 1;
constexpr int NETWORK_TEST_RAN = 2;

// What the server keeps per provider. Made as
// AutoDeleteThreadObjectImpl<CNetworkRelatedEntities>; its destruction
// disconnects everything it holds.
class CNetworkRelatedEntities : public virtual ISticky
{
public:
    CNetworkRelatedEntities(INetworkConnectionsProvider* pProvider, IBoundConnectionsSet* pConnections,
                            IXMLLogger* pLogger);
    ~CNetworkRelatedEntities() override;
    CNetworkRelatedEntities(const CNetworkRelatedEntities&) = delete;
    CNetworkRelatedEntities& operator=(const CNetworkRelatedEntities&) = delete;

    // Stores the server with a reference, releasing the previous one.
    void SetMainServer(IConnectionsListener* pServer);
    // With an address: the listener of that address's entry. Without one
    // (null or empty): listeners on every local address, now and later, all
    // on one port; *piPort 0 asks the system for it and gets it back.
    bool StartDatagramListener(const char16_t* wszInterfaceName, const char* szAddress, int* piPort,
                               IPacketParser* pParser);
    // With an address: closes that entry's listener (when iPort is 0 or its
    // port). Without: closes every listener and turns automatic listening off.
    void StopDatagramListener(const char16_t* wszInterfaceName, const char* szAddress, int iPort);
    bool FindOrAddPacketsReceiver(const char16_t* wszInterfaceName, const char* szAddress, IPacketParser* pParser);
    // A sender sharing the socket of the address's listener, or none.
    IPacketsSender* CreatePacketsSender(const char16_t* wszInterfaceName, const char* szAddress);
    int GetDatagramListenerPortForAddress(const char16_t* wszInterfaceName, const char* szAddress);
    void CopyUsedLocalAddresses(INetworkAddressChangesListener* pListener);
    void DisconnectMainServer();
    void DisconnectPacketsReceivers();
    void DisconnectEverything();
    // True when the local addresses were rebuilt.
    bool TestNetworkChanges();

    CNetworkAddressesVector* GetLocalAddresses() { return &m_LocalAddresses; }
    INetworkConnectionsProvider* GetProvider() const { return m_pProvider; }
    // The main server with a reference, or none.
    IConnectionsListener* GetMainServer();

private:
    CMutualExclusion m_Mutex; // the main server
    INetworkConnectionsProvider* m_pProvider;
    IConnectionsListener* m_pMainServer = nullptr; // counted
    INetworkInterfaces* m_pInterfaces;
    IXMLLogger* m_pLogger = nullptr;               // counted
    CNetworkAddressesVector m_LocalAddresses;
};

// A snapshot of the map's entities, counted, released by the destructor.
class CNetworkEntitiesVector
{
public:
    CNetworkEntitiesVector() = default;
    ~CNetworkEntitiesVector();
    CNetworkEntitiesVector(const CNetworkEntitiesVector&) = delete;
    CNetworkEntitiesVector& operator=(const CNetworkEntitiesVector&) = delete;

    void Append(CNetworkRelatedEntities* pEntities); // takes a reference
    size_t size() const { return m_Entities.size(); }
    CNetworkRelatedEntities* operator[](size_t stIndex) const { return m_Entities[stIndex]; }

private:
    std::vector<CNetworkRelatedEntities*, CThreePointersAllocator<CNetworkRelatedEntities*>> m_Entities;
};

// Holds one counted entity for its lifetime.
class CNetworkEntitiesHolder
{
public:
    CNetworkEntitiesHolder() = default;
    ~CNetworkEntitiesHolder() { Reset(); }
    CNetworkEntitiesHolder(const CNetworkEntitiesHolder&) = delete;
    CNetworkEntitiesHolder& operator=(const CNetworkEntitiesHolder&) = delete;

    CNetworkRelatedEntities* Get() const { return m_pEntities; }
    CNetworkRelatedEntities* operator->() const { return m_pEntities; }
    explicit operator bool() const { return m_pEntities != nullptr; }
    void Attach(CNetworkRelatedEntities* pEntities); // takes over a counted reference
    void Reset();

private:
    CNetworkRelatedEntities* m_pEntities = nullptr;
};

// Owned by the messaging core. Operations that only find answer 0, false or
// none for a provider without an entity and create none; the others create
// the provider's entity first. The owner stops the threads that run the
// scheduler's tasks before it destroys the map.
class CNetworkProvidersMap
{
public:
    CNetworkProvidersMap();
    ~CNetworkProvidersMap();
    CNetworkProvidersMap(const CNetworkProvidersMap&) = delete;
    CNetworkProvidersMap& operator=(const CNetworkProvidersMap&) = delete;

    // Set right after construction; handed to every entity made later.
    void SetConnectionsSet(IBoundConnectionsSet* pConnections);
    // Replaces the logger; entities made earlier keep theirs.
    void SetLogger(IXMLLogger* pLogger);

    CNetworkRelatedEntities* FindOrAddProvider(INetworkConnectionsProvider* pProvider,
                                               CNetworkEntitiesHolder* pHolder);
    void SetMainServer(INetworkConnectionsProvider* pProvider, IConnectionsListener* pServer);
    // No address (null or empty): one listener per local address, now and
    // later, all on one port; with *piPort 0 the system chooses it and it is
    // written back. True then. With an address: that address's listener.
    bool StartDatagramListener(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                               const char* szAddress, int* piPort, IPacketParser* pParser);
    void StopDatagramListener(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                              const char* szAddress, int iPort);
    bool FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                  const char* szAddress, IPacketParser* pParser);
    // A new sender (count 0: the caller takes the first reference), or none.
    IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                        const char* szAddress);
    int GetDatagramListenerPortForAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                          const char* szAddress);
    // The port of the automatic listeners (see StartDatagramListener); 0
    // when automatic listening is off or the provider unknown.
    int GetAutomaticListeningPort(INetworkConnectionsProvider* pProvider);
    // Every local address of the provider with its listener's port (0 for none).
    void GetDatagramListenerPorts(INetworkConnectionsProvider* pProvider, std::vector<SDatagramListenerPort>* pPorts);
    void AddAddressChangesListener(INetworkConnectionsProvider* pProvider, INetworkAddressChangesListener* pListener);
    void RemoveAddressChangesListener(INetworkConnectionsProvider* pProvider,
                                      INetworkAddressChangesListener* pListener);
    // HandleNewNetworkAddress of the listener for every local address.
    void CopyUsedLocalAddresses(INetworkConnectionsProvider* pProvider, INetworkAddressChangesListener* pListener);

    // Replaces the pending "Network Changes Test" on the scheduler with one
    // due after the delay (0: at the next poll). One entry is ever pending.
    // The scheduler is kept (counted) so that the destructor can take the
    // task off it.
    void ScheduleNetworkChangesTest(IScheduler* pScheduler, int64_t llDelayMicroseconds);
    // NETWORK_TEST_RAN, or NETWORK_TEST_NO_PROVIDERS when the map is empty.
    int TestNetworkChanges();
    // Disconnects everything of every provider and empties the map.
    void DisconnectAll();

    bool IsEmpty();

private:
    void RunNetworkChangesTest(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    // The entity, counted into the holder, or none.
    CNetworkRelatedEntities* Find(INetworkConnectionsProvider* pProvider, CNetworkEntitiesHolder* pHolder);

    std::map<INetworkConnectionsProvider*, CNetworkRelatedEntities*> m_Entities; // counted
    CMutualExclusion m_Mutex;
    IBoundConnectionsSet* m_pConnections = nullptr;
    IXMLLogger* m_pLogger = nullptr; // counted
    CScheduledTaskMethod<CNetworkProvidersMap> m_Task;
    // Removing and scheduling the task again is one step.
    CMutualExclusion m_TaskMutex;
    IScheduler* m_pTaskScheduler = nullptr; // counted
};
