#pragma once
// Push messaging as the hub holds it: the push applications' client and the
// map of push-only devices. Sender ids and server keys are deployment
// settings read from a file that only the service can read; they are never
// built in and never logged. The push transport comes with its own change;
// until then applications are only registered and no device is known.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "devices/DeviceCommandQueue.h"
#include "foundation/WideText.h"
#include "push/FCMCallbacks.h"

#include <atomic>
#include <map>
#include <utility>

#include <cstdint>
#include <string>
#include <vector>

class IXMLLogger;
class CMessagingConnectionContext;
struct SFCMDeviceEntry;
struct SFCMApplicationStatus;
struct SCaptureDeviceCommand;

class CFCMApplicationClient
{
public:
    explicit CFCMApplicationClient(IFCMAppCallback* pCallback) : m_pCallback(pCallback) {}
    CFCMApplicationClient(const CFCMApplicationClient&) = delete;
    CFCMApplicationClient& operator=(const CFCMApplicationClient&) = delete;

    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    // False for an empty name, sender id or key, or a name already known.
    bool RegisterApplication(const std::string& name, const std::string& senderID, const std::string& serverKey);
    int32_t GetApplicationsCount();
    void DisconnectAll();
    int32_t GetStatus(SFCMApplicationStatus* pEntries, int32_t iCapacity);

private:
    struct SApplication
    {
        std::string m_Name;
        std::string m_SenderID;
        std::string m_ServerKey;
    };
    [[maybe_unused]] IFCMAppCallback* m_pCallback;
    IXMLLogger* m_pLogger = nullptr;
    std::vector<SApplication> m_Applications;
    CMutualExclusion m_Mutex;
};

// Commands kept for one push-only device when no limit is set.
constexpr int32_t DEFAULT_MAX_QUEUED_DEVICE_COMMANDS = 64;

// One push-only device; made as AutoDeleteThreadObjectImpl<CFCMDevice>. The
// commands sent to it while it has no link wait in its queue, at most one
// per setting (a newer one replaces the older), and go out on the link it
// opens next.
class CFCMDevice : public virtual ISticky
{
public:
    CFCMDevice(int32_t iDeviceID, const std::string& applicationName, const std::string& token)
        : m_iDeviceID(iDeviceID), m_ApplicationName(applicationName), m_Token(token)
    {
    }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    const std::string& GetApplicationName() const { return m_ApplicationName; }
    const std::string& GetToken() const { return m_Token; }
    void SetIdentity(int32_t iDeviceID, const std::string& applicationName, const std::string& token);
    // "kzt:MaxQueuedDeviceCommands"; below 1 keeps the cap.
    void SetMaxQueuedCommands(int32_t iMax);
    uint32_t GetQueuedCommandsCount() { return m_Commands.GetCount(); }
    // Sends the commands queued for the device on the link it just opened.
    void SendPendingDeviceCommands(CMessagingConnectionContext* pContext);
    // Queues the command (unless a queued one makes it moot) and wakes the
    // phone naming the sender. False when the queue is full (the command is
    // dropped) or when the phone could not be notified (the command stays
    // queued); true for a command that needs no notification.
    bool NotifyDeviceAndSendCommand(CFCMApplicationClient* pClient, const SCaptureDeviceCommand& command,
                                    CMessagingConnectionContext* pSender, const WideString& wsSenderName);
    // The link ended: the commands it asked for are dropped.
    void HandleContextTermination(CMessagingConnectionContext* pContext);

private:
    int32_t m_iDeviceID;
    std::string m_ApplicationName;
    // The push service's address of the phone: not logged.
    std::string m_Token;
    // Makes the check, the count and the append one step.
    CMutualExclusion m_QueueMutex;
    CDeviceCommandQueue m_Commands;
    std::atomic<int32_t> m_iMaxQueuedCommands{DEFAULT_MAX_QUEUED_DEVICE_COMMANDS};
};

class CFCMDevicesMap
{
public:
    CFCMDevicesMap(CFCMApplicationClient* pClient, IFCMDevicesCallback* pCallback)
        : m_pClient(pClient), m_pCallback(pCallback)
    {
    }
    ~CFCMDevicesMap();
    CFCMDevicesMap(const CFCMDevicesMap&) = delete;
    CFCMDevicesMap& operator=(const CFCMDevicesMap&) = delete;

    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    // Adds the device, or gives a known id a new application and token, or a
    // known application and token a new id (whose former id *piPreviousID
    // tells; 0 otherwise).
    void SetDevice(int32_t iDeviceID, const std::string& applicationName, const std::string& token,
                   int32_t* piPreviousID);
    bool HasDevice(int32_t iDeviceID);
    // The push-only device with a reference, or null.
    CFCMDevice* FindDevice(int32_t iDeviceID);
    int32_t GetStatus(SFCMDeviceEntry* pEntries, int32_t iCapacity);
    bool PingDevice(int32_t iDeviceID);
    void HandleContextTermination(CMessagingConnectionContext* pContext);
    // "kzt:MaxQueuedDeviceCommands" of every device, present and future.
    void SetMaxQueuedCommands(int32_t iMax);

private:
    [[maybe_unused]] CFCMApplicationClient* m_pClient;
    [[maybe_unused]] IFCMDevicesCallback* m_pCallback;
    IXMLLogger* m_pLogger = nullptr;
    CMutualExclusion m_Mutex;
    std::map<int32_t, CFCMDevice*> m_ByID; // one reference each
    std::map<std::pair<std::string, std::string>, CFCMDevice*> m_ByKey;
    int32_t m_iMaxQueuedCommands = DEFAULT_MAX_QUEUED_DEVICE_COMMANDS;
};
