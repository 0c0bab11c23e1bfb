#pragma once
// Push messaging as the hub holds it: the push applications' client and the
// map of push-only devices. Sender ids and server keys are deployment
// settings read from a file that only the service can read; they are never
// built in and never logged. The push transport comes with its own change;
// until then applications are only registered and no device is known.

#include "foundation/MutualExclusion.h"
#include "push/FCMCallbacks.h"

#include <cstdint>
#include <string>
#include <vector>

class IXMLLogger;
class CMessagingConnectionContext;
struct SFCMDeviceEntry;
struct SFCMApplicationStatus;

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
    int32_t GetStatus(SFCMDeviceEntry* pEntries, int32_t iCapacity);
    bool PingDevice(int32_t iDeviceID);
    void HandleContextTermination(CMessagingConnectionContext* pContext);

private:
    CFCMApplicationClient* m_pClient;
    IFCMDevicesCallback* m_pCallback;
    IXMLLogger* m_pLogger = nullptr;
};
