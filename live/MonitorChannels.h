#pragma once
// A viewer as the hub knows it: the identification it presented (record
// kind 9) and its monitor channel, the server's state for one logged-in
// viewer link. Channels are made as AutoDeleteThreadObjectImpl<
// CMonitorChannel>, kept by the monitor channels map (which gives the id)
// and by the viewer's link.
//
// The channel's lock covers its link, its identifications, its call devices
// and its flags: logins and logouts run on the viewer link's thread while
// sends to the viewer read the identifications on others. Lock order:
// monitor channels map, then a channel or a device channel's list; no link
// lock is taken while a channel's lock is held.

#include "documents/XMLRecords.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/WideText.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class CAccessPermissionTables;
class CMessagingConnectionContext;
class ICaptureDeviceChannelsHub;
struct SBinaryPacketFields;

// The completion status of a packet that was not handed to a viewer.
constexpr int PACKET_NOT_HANDED_TO_VIEWER = -799;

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
    void ToXML(CXMLElement parent) { Write(parent); }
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
    // "username=" and the percent-encoded UTF-8 name, with bPassword
    // "&password=" and the encoded password when it is not empty. False,
    // output untouched, for an empty name.
    bool ToFormText(std::string& strOutput, bool bPassword) const;

    WideString UserName;
    // In clear as presented; never logged.
    WideString Password;
};

class CMonitorChannel : public virtual ISticky
{
public:
    CMonitorChannel() = default;
    ~CMonitorChannel() override;
    CMonitorChannel(const CMonitorChannel&) = delete;
    CMonitorChannel& operator=(const CMonitorChannel&) = delete;

    int32_t GetMonitorId() const { return m_iMonitorID.load(std::memory_order_acquire); }
    // Only the monitor channels map sets it, when it inserts the channel.
    void SetMonitorId(int32_t iMonitorID) { m_iMonitorID.store(iMonitorID, std::memory_order_release); }

    // Counted reference on the link; null drops it.
    void SetConnection(CMessagingConnectionContext* pConnection);
    // The link; *ppHolder takes a reference on it (releasing what it held).
    // Without a link: null, and the holder is emptied too.
    CMessagingConnectionContext* GetConnection(CMessagingConnectionContext** ppHolder);
    bool HasConnection();
    bool IsReadyForFurtherData();

    // The whole XML message in the form the link's format needs.
    bool SendMessageToMonitor(const char* szMessage, int iLength, int32_t iSendFlags);
    // Consumes the packet's one use for this viewer: sent with the packet as
    // its own completion handler, or completed at once with 0 bytes and
    // PACKET_NOT_HANDED_TO_VIEWER (then false, and counted as a failed send).
    bool SendDataPacketToMonitor(SBinaryPacketFields* pPacket);
    // The same on a link the caller took from GetConnection earlier (null
    // when the channel had none), for a fan-out that looked it up once for
    // several packets.
    bool SendDataPacketOnLink(CMessagingConnectionContext* pConnection, SBinaryPacketFields* pPacket);
    int32_t GetFailedDataSends() const { return m_iFailedDataSends.load(std::memory_order_relaxed); }

    // ---- Access (the tables may be null: nothing is granted then) ----
    bool IsDeviceAccessLevelSufficient(int32_t iDeviceID, const CAccessPermissionTables* pTables,
                                       int32_t iRequiredLevel);
    int32_t GetDeviceAccessLevel(int32_t iDeviceID, const CAccessPermissionTables* pTables);
    int32_t GetDefaultAccessLevel(const CAccessPermissionTables* pTables);

    // ---- Identifications ----
    bool FindUserByName(const WideString& wsUserName);
    // "You are not logged in." or "You are logged in as a, b."; answers the
    // number of names written.
    int32_t GetUserLoginText(std::string& strOutput);
    bool GetAuthenticatedUserName(WideString& wsUserName);
    bool GetSignedInMonitorIdentification(CMonitorIdentification& identification);
    // Clears the logged-out flag; an identification already held is not
    // added twice.
    void AddIdentification(const CMonitorIdentification& identification);
    void LogOut();
    bool IsLoggedOut();
    void ClearLoggedOut();
    int32_t GetIdentificationsCount();
    std::vector<CMonitorIdentification> CopyIdentifications();

    // ---- Calls (command 98) ----
    void AddCallDevice(int32_t iDeviceID);
    void RemoveCallDevice(int32_t iDeviceID);
    bool HasCallDevice(int32_t iDeviceID);
    std::set<int32_t> CopyCallDevices();
    // One "Call Request" with Enable off per call device, in ascending id,
    // handed to the hub as a command from a monitor; the set stays.
    void EndAllDeviceCalls(ICaptureDeviceChannelsHub* pHub);

    // ---- Devices this viewer was told about (kept for the hub) ----
    void AddDevice(int32_t iDeviceID);
    bool HasDevice(int32_t iDeviceID);

private:
    CMutualExclusion m_Mutex;
    std::atomic<int32_t> m_iMonitorID{0};
    CMessagingConnectionContext* m_pConnection = nullptr; // counted
    std::vector<CMonitorIdentification> m_Identifications;
    std::set<int32_t> m_CallDevices;
    std::set<int32_t> m_Devices;
    std::atomic<int32_t> m_iFailedDataSends{0};
    bool m_bLoggedOut = false;
};
