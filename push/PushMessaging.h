#pragma once
// Push messaging as the hub holds it: the push applications' client and the
// map of push-only devices. Sender ids and server keys are deployment
// settings read from a file that only the service can read; they are never
// built in and never logged. The push transport comes with its own change;
// until then applications are only registered and no device is known.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "push/FCMCallbacks.h"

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
    IFCMAppCallback* m_pCallback;
    IXMLLogger* m_pLogger = nullptr;
    std::vector<SApplication> m_Applications;
    CMutualExclusion m_Mutex;
};

// One push-only device; made as AutoDeleteThreadObjectImpl<CFCMDevice>.
class CFCMDevice : public virtual ISticky
{
public:
    CFCMDevice(int32_t iDeviceID, const std::string& applicationName, const std::string& token)
        : m_iDeviceID(iDeviceID), m_ApplicationName(applicationName), m_Token(token)
    {
    }
    int32_t GetDeviceID() const { return m_iDeviceID; }
    const std::string& GetApplicationName() const { return m_ApplicationName; }
    // Sends the commands queued for the device on the link it just opened.
    void SendPendingDeviceCommands(CMessagingConnectionContext* pContext);
    // Queues the command and wakes the phone naming the sender; false when
    // no notification could be sent (none in this build).
    bool NotifyDeviceAndSendCommand(CFCMApplicationClient* pClient, const SCaptureDeviceCommand& command,
                                    CMessagingConnectionContext* pSender, const std::string& senderName);

private:
    int32_t m_iDeviceID;
    std::string m_ApplicationName;
    // The push service's address of the phone: not logged.
    std::string m_Token;
};

class CFCMDevicesMap
{
public:
    CFCMDevicesMap(CFCMApplicationClient* pClient, IFCMDevicesCallback* pCallback)
        : m_pClient(pClient), m_pCallback(pCallback)
    {
    }
    CFCMDevicesMap(const CFCMDevicesMap&) = delete;
    CFCMDevicesMap& operator=(const CFCMDevicesMap&) = delete;

    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    bool HasDevice(int32_t iDeviceID);
    // The push-only device with a reference, or null.
    CFCMDevice* FindDevice(int32_t iDeviceID);
    int32_t GetStatus(SFCMDeviceEntry* pEntries, int32_t iCapacity);
    bool PingDevice(int32_t iDeviceID);
    void HandleContextTermination(CMessagingConnectionContext* pContext);

private:
    CFCMApplicationClient* m_pClient;
    IFCMDevicesCallback* m_pCallback;
    IXMLLogger* m_pLogger = nullptr;
};
