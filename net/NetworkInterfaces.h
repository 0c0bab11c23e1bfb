#pragma once
// The host's IPv4 interface addresses: one entry per (interface, address),
// with an interface type and a priority derived from the name (lower is
// preferred). The list is refreshed on demand; a refresh reports whether
// anything changed.

#include "foundation/MutualExclusion.h"
#include "foundation/WideText.h"
#include "platform/NetworkAdapters.h"

#include <cstdint>
#include <vector>

// Interface types.
constexpr int INTERFACE_TYPE_OTHER = 0;
constexpr int INTERFACE_TYPE_LOOPBACK = 1;
constexpr int INTERFACE_TYPE_WIRED = 2;
constexpr int INTERFACE_TYPE_WIRELESS = 3;
constexpr int INTERFACE_TYPE_MOBILE = 4;
constexpr int INTERFACE_TYPE_TUNNEL = 5;

struct SNetworkInterfaceEntry
{
    char16_t m_wszName[256];
    char m_szAddress[20];
    char m_szSecondAddress[20];
    char m_szAnycastAddress[20];
    int32_t Priority;
    int32_t m_iType;
    uint8_t m_bSeen;
};

class INetworkInterfacesListener
{
public:
    virtual void OnListenerReserved() = 0; // never called by the list
    virtual void OnInterfaceAddressAdded(void* pContext, const SNetworkInterfaceEntry* pEntry, int iType,
                                         int iPriority, const char* szAddress) = 0;
    virtual void OnInterfaceAddressRemoved(void* pContext, const SNetworkInterfaceEntry* pEntry, int iType,
                                           int iPriority, const char* szAddress) = 0;

protected:
    virtual ~INetworkInterfacesListener() = default;
};

// Texts returned point into the list's storage and stay valid only until an
// update adds or removes an entry: callers copy them at once.
class INetworkInterfaces
{
public:
    virtual int GetCount() = 0;
    virtual const char16_t* GetName(int iIndex) = 0;
    virtual const char* GetAddress(int iIndex) = 0;
    virtual const char* GetSecondAddress(int iIndex) = 0;
    virtual const char* GetAnycastAddress(int iIndex) = 0;
    virtual int GetPriority(int iIndex) = 0;
    virtual int GetType(int iIndex) = 0;
    virtual void SetListener(INetworkInterfacesListener* pListener) = 0;
    virtual bool UpdateIfAutomatic() = 0;
    virtual bool SetAutomaticUpdate(bool bAutomatic) = 0;
    virtual bool Update() = 0;

protected:
    virtual ~INetworkInterfaces() = default;
};

// Type and priority of an interface name.
void ClassifyInterfaceName(const char16_t* wszName, int* piType, int* piPriority);

class CNetworkInterfacesVector : public std::vector<SNetworkInterfaceEntry>, public INetworkInterfaces
{
public:
    explicit CNetworkInterfacesVector(void* pListenerContext);
    ~CNetworkInterfacesVector() override = default;

    int GetCount() override;
    const char16_t* GetName(int iIndex) override;
    const char* GetAddress(int iIndex) override;
    const char* GetSecondAddress(int iIndex) override;
    const char* GetAnycastAddress(int iIndex) override;
    int GetPriority(int iIndex) override;
    int GetType(int iIndex) override;
    void SetListener(INetworkInterfacesListener* pListener) override { m_pListener = pListener; }
    bool UpdateIfAutomatic() override;
    bool SetAutomaticUpdate(bool bAutomatic) override;

protected:
    // Called with the list's mutex held, during an update.
    void ClearSeen();
    bool Merge(const char16_t* wszName, const char* szAddress, const char* szSecondAddress, const char* szAnycast);
    int RemoveUnseen();

    INetworkInterfacesListener* m_pListener = nullptr;
    void* m_pListenerContext;
    CMutualExclusion m_Mutex;
    uint8_t m_bAutomaticUpdate = 1;
};

class CWindowsNetworkInterfaces : public CNetworkInterfacesVector
{
public:
    explicit CWindowsNetworkInterfaces(void* pListenerContext);
    ~CWindowsNetworkInterfaces() override = default;

    // Reads the adapters and merges them into the list.
    bool Update() override;

private:
    // Kept between updates, so that an unchanged refresh reuses its storage.
    std::vector<SPlatformAdapter> m_Adapters;
};

// The first 6 bytes of the first adapter's hardware address.
bool GetFirstAdapterHardwareAddress(unsigned char abAddress[6]);
