#pragma once
// What a connection context needs of the messaging hub. The hub sits above
// this library in the build: it implements this interface and hands itself
// to each context it creates.

#include "foundation/Sticky.h"

#include <cstdint>
#include <string>
#include <vector>

class CMessagingConnectionContext;
class CXMLDocument;
class IScheduler;
struct SBinaryPacketFields;
struct SReceivedMessageRecord;

// The child elements of a "kzt:Message" that have a handler in the hub.
enum EMessageElementKind : int32_t
{
    mekCaptureDeviceConfig = 1,
    mekCaptureDeviceStatus = 2,    // also "kzt:CaptureDeviceStatusUpdate"
    mekCaptureDeviceRules = 3,
    mekCaptureDeviceEvent = 4,
    mekMonitorIdentification = 5,
    mekCaptureDeviceCommand = 6,
    mekMonitorCommand = 7,
    mekMaintenanceMessage = 8,
    mekCaptureDeviceStatusExtension = 9,
};

// Maintenance message types the context sends as keep-alives.
constexpr int32_t MAINTENANCE_TYPE_TEST_MESSAGE = 1;
constexpr int32_t MAINTENANCE_TYPE_ALIVE = 7;

class IConnectionContextHub : public virtual ISticky
{
public:
    // The hub releases its resources: readers stop, nothing new starts.
    virtual bool IsStopping() = 0;
    // Whether links without and with a secure layer are accepted.
    virtual void GetConnectionSwitches(bool* pbPlainAllowed, bool* pbSecureAllowed) = 0;
    // The option handed to every TLS session.
    virtual bool GetTLSOption() const = 0;
    // The sending scheduler for a new link (no reference is handed over: the
    // context takes its own).
    virtual IScheduler* ChooseSendingScheduler() = 0;

    // A pool packet whose type is the allocation code (EPacketAllocationCode),
    // or null.
    virtual SBinaryPacketFields* AllocateBinaryPacket(int32_t iType) = 0;
    // Several pool packets at once, all or none (a link's packet stream
    // cuts one write into them), and the free count. Hubs without a pool
    // have none.
    virtual bool AllocateMultipleBinaryPackets(int32_t, SBinaryPacketFields**, int32_t) { return false; }
    virtual int32_t GetNumberOfAvailablePackets() { return 0; }
    // Records about datagram sessions their peer has not confirmed, of one
    // kind (EUnconfirmedSessionRecord of the packet stream), limited per
    // second; *piLeftOut receives the number left out since the last one.
    virtual bool AdmitUnconfirmedSessionRecord(int32_t, int32_t* piLeftOut)
    {
        *piLeftOut = 0;
        return true;
    }
    // A parsed packet of the link, under the link's step lock. Clearing
    // *pbRelease keeps the packet out of the pool (the hub returns it).
    virtual bool ProcessContextPacket(CMessagingConnectionContext* pContext, SBinaryPacketFields* pPacket,
                                      bool* pbRelease) = 0;
    // One child element of a received message; the element is the record's
    // current element. False when the hub did not handle it.
    virtual bool HandleMessageElement(EMessageElementKind ekKind, CMessagingConnectionContext* pContext,
                                      SReceivedMessageRecord& record) = 0;
    // The link ended: the hub undoes what it holds for it. Called at most once
    // per link and never under the set lock.
    virtual bool HandleContextTermination(CMessagingConnectionContext* pContext) = 0;

    // Texts of whole "kzt:Message" documents.
    virtual bool CreateMaintenanceMessageString(int32_t iType, CMessagingConnectionContext* pContext,
                                                std::string& strText) = 0;
    virtual bool BuildDeviceConnectionMessages(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                                               std::vector<std::string>& texts) = 0;
    // The "Node Attributes" start message of a link.
    virtual bool BuildStartMessage(CMessagingConnectionContext* pContext, std::string& strText) = 0;
    // The initial messages of a client on a TCP "Any" link.
    virtual bool BuildClientMessages(CMessagingConnectionContext* pContext, std::vector<std::string>& texts) = 0;
    // Queues a body as a push data message to the link's application and
    // device.
    virtual bool EnqueuePushDataMessage(CMessagingConnectionContext* pContext, const void* pData, int iLength) = 0;

    // The viewer behind a server-side link: its access level on a device,
    // whether it holds at least a level, and whether its monitor channel holds
    // an identification. Until the hub answers, a link holds no access.
    virtual int32_t GetLinkDeviceAccessLevel(CMessagingConnectionContext*, int32_t) { return 1; }
    virtual bool HasLinkDeviceAccessLevel(CMessagingConnectionContext* pContext, int32_t iDeviceID, int32_t iLevel)
    {
        return GetLinkDeviceAccessLevel(pContext, iDeviceID) >= iLevel;
    }
    virtual bool HasLinkMonitorIdentification(CMessagingConnectionContext*) { return false; }

    // A complete HTTP request of a text link: GET (and HEAD, without body),
    // POST (body null when there was none), and whether a web extension
    // wants a body longer than the link takes by itself. Hubs without a web
    // side answer nothing.
    virtual bool HandleHTTPGet(CMessagingConnectionContext*, const std::string&, bool) { return false; }
    virtual bool HandleHTTPPost(CMessagingConnectionContext*, const std::string&, const uint8_t*, int32_t)
    {
        return false;
    }
    virtual bool DispatchWebExtensionRequest(CMessagingConnectionContext*, const std::string&, int64_t)
    {
        return false;
    }
    // The server's name and running time (microseconds) for the status page.
    virtual void GetServerStatus(std::string& strName, int64_t* pllRunningUs)
    {
        strName.clear();
        *pllRunningUs = 0;
    }
    // A complete RTSP request (method 1-7) or reply (8) of a text link.
    virtual bool HandleRTSPRequest(CMessagingConnectionContext*, int32_t, const std::string&) { return false; }
};
