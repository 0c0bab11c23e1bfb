#pragma once
// A viewer as the hub knows it: the identification it presented and its
// monitor channel (one viewer link's monitor side). Channels are counted
// objects kept by the monitor channels map; the viewer's access checks and
// sends come with the monitor channels' own change, and until then a channel
// holds its identifications, its id and its devices.

#include "documents/XMLRecords.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <set>
#include <vector>

class ISticky;

// A viewer's user name and password as presented (record kind 9).
class CMonitorIdentification : public IXMLAble
{
public:
    CMonitorIdentification() = default;
    CMonitorIdentification(const CMonitorIdentification&) = default;
    CMonitorIdentification& operator=(const CMonitorIdentification&) = default;
    virtual ~CMonitorIdentification() = default;

    // Appends "kzt:MonitorIdentification" with both children, also empty.
    void Write(CXMLElement parent) override;
    // Takes the element itself; a missing child leaves its field. True when
    // the password child was read.
    bool Read(CXMLElement element) override;
    bool FromXML(CXMLElement element) { return Read(element); }
    int32_t GetAttachedData(uint8_t**& ppData) override;
    int32_t GetKind() override;
    bool IsEqual(const CMonitorIdentification& other) const
    {
        return UserName == other.UserName && Password == other.Password;
    }

    WideString UserName;
    // In clear as presented; never logged.
    WideString Password;
};

// Made as AutoDeleteThreadObjectImpl<CMonitorChannel>.
class CMonitorChannel : public virtual ISticky
{
public:
    CMonitorChannel() = default;
    ~CMonitorChannel() override;
    CMonitorChannel(const CMonitorChannel&) = delete;
    CMonitorChannel& operator=(const CMonitorChannel&) = delete;

    int32_t GetMonitorId() const { return m_iMonitorID; }
    void SetMonitorId(int32_t iMonitorID) { m_iMonitorID = iMonitorID; }
    // Counted reference on the link; null drops it.
    void SetConnection(ISticky* pConnection);
    // The link with a reference, or null.
    ISticky* GetConnection();
    // Clears the logged-out flag; an identification already held is not
    // added twice.
    void AddIdentification(const CMonitorIdentification& identification);
    void LogOut();
    bool IsLoggedOut();
    bool FindUserByName(const WideString& wsUserName);
    void AddDevice(int32_t iDeviceID);
    bool HasDevice(int32_t iDeviceID);

private:
    CMutualExclusion m_Mutex;
    int32_t m_iMonitorID = 0;
    ISticky* m_pConnection = nullptr; // counted
    std::vector<CMonitorIdentification> m_Identifications;
    std::set<int32_t> m_Devices;
    bool m_bLoggedOut = false;
};
