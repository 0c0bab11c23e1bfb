#pragma once
// What the server last heard from each capture device (configuration,
// status, geofences, self image), in memory and in one folder per device, so
// that questions about devices that are not connected can be answered. As a
// monitor handler it copies what the hub hands every handler; as the hub's
// provider of last device information it answers from live data first and
// from the device's entry (loaded from its folder on first use) second.
//
// An entry leaves memory 60 s after its device disconnects or after the last
// configuration, name or status query it answered itself, its changes written
// to the folder first. An entry a query made for a device with neither live
// data nor files leaves again at once: ids from outside requests do not grow
// the map. The folder never holds the device's passwords.
//
// Made as AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>.

#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"
#include "foundation/WideText.h"
#include "messaging/handlers/MessagingHub.h"
#include "messaging/handlers/MonitorHandler.h"

#include <cstdint>
#include <map>
#include <string>

class CDeviceInformationEntry;

// Files of a device folder.
inline constexpr const char16_t* DEVICE_CONFIG_FILE_NAME = u"Config.xml";
inline constexpr const char16_t* DEVICE_STATUS_FILE_NAME = u"Status.xml";
inline constexpr const char16_t* DEVICE_FENCES_FILE_NAME = u"Fences.xml";
inline constexpr const char16_t* DEVICE_SELF_IMAGE_FILE_NAME = u"SelfImage";
// How long an entry stays after the device left or its last query.
constexpr int64_t DEVICE_INFO_KEEP_MICROSECONDS = 60000000;

class CCaptureDeviceInformationExchange : public CMonitorBehaviorBase, public IHasLastDeviceStatus
{
public:
    CCaptureDeviceInformationExchange();
    ~CCaptureDeviceInformationExchange() override;

    // Takes the hub's storage scheduler (the hub first: SetProtocolManagement)
    // and the folder; an empty folder keeps everything in memory only.
    void Init(const WideString& wsFolder);
    // Tests: a scheduler of their own instead of the hub's.
    void SetScheduler(IScheduler* pScheduler);
    // Withdraws the pending removals, then, with files enabled, writes every
    // entry's changes and empties the map; without files the map stays as it
    // is.
    void Flush();
    bool IsFilesEnabled() const { return m_bFilesEnabled; }
    const WideString& GetRootFolder() const { return m_wsRootFolder; }
    int32_t GetEntryCount();

    // Monitor handler slots.
    void AcceptCaptureDeviceConfig(const CCaptureDeviceConfiguration& config) override;
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status) override;
    void AcceptCaptureDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension) override;
    void HandleDeviceEvent(const SCaptureDeviceEvent& event) override;
    void HandleDeviceDisconnected(int32_t iDeviceID) override;
    void HandleDeviceGeofences(int32_t iDeviceID, const FencesList& fences) override;
    void HandleSelfImageUpdate(SMonitorMessage& message) override;

    // IHasLastDeviceStatus.
    bool GetLastDeviceConfig(int32_t iDeviceID, CCaptureDeviceConfiguration& config) override;
    bool GetLastDeviceFences(int32_t iDeviceID, std::vector<SFence>& fences) override;
    bool GetLastDeviceName(int32_t iDeviceID, WideString& wsName) override;
    // Image bytes, the image's file name ("SelfImage" and its extension) and
    // its extension.
    bool GetLastDeviceSelfImage(int32_t iDeviceID, std::string& image, WideString& wsName,
                                WideString& wsExtension) override;
    bool GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override;
    bool GetDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, WideString& wsName) override;
    // The same as GetLastDeviceSelfImage with the image's MD5 (32 upper-case
    // hexadecimal digits; left as the caller gave it when nothing is stored).
    bool GetLastDeviceSelfImageWithHash(int32_t iDeviceID, std::string& image, WideString& wsExtension,
                                        std::string& strHash);

    // An extension the image file may take: "." and 1 to 8 ASCII letters or
    // digits. Any other one writes no file.
    static bool IsSafeImageExtension(WideStringView wsvExtension);

private:
    CDeviceInformationEntry* FindEntry(int32_t iDeviceID);
    CDeviceInformationEntry* GetOrCreateEntry(int32_t iDeviceID);
    // Takes the entry out of the map when it still is the map's entry and
    // holds nothing (state 0 everywhere).
    void DropIfEmpty(CDeviceInformationEntry* pEntry);
    void ScheduleRemoval(int32_t iDeviceID);
    void RemoveEntry(int32_t iDeviceID);
    void ApplyAvailability(int32_t iDeviceID, int64_t llValue);
    IHasLastDeviceStatus* GetLiveSource();
    void SaveEntry(CDeviceInformationEntry* pEntry);
    void SaveAllAndClear();
    void WithdrawRemovals();

    static void TaskRemoveDeviceInfo(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    static void AbortRemoveDeviceInfo(IScheduler* pScheduler, void* pParameter, int32_t iValue);
    void CountRemoval(int32_t iDeviceID, int32_t iChange);
    template <typename F>
    bool AnswerFromEntry(int32_t iDeviceID, bool bArmsRemoval, F&& answer);
    template <typename F>
    bool AskLive(F&& ask);
    template <typename F>
    void UpdateEntry(int32_t iDeviceID, F&& update);

    WideString m_wsRootFolder;
    bool m_bFilesEnabled = false;
    CMutualExclusion m_MapLock;
    std::map<int32_t, CDeviceInformationEntry*> m_Entries; // one reference each
    IScheduler* m_pScheduler = nullptr;                     // counted
    // Removal tasks waiting per device (each holds a reference on the
    // exchange), so that Flush can withdraw exactly this exchange's.
    std::map<int32_t, int32_t> m_PendingRemovals;
};

// The administration extension's start-up and stop steps around the
// exchange.
// Start-up, devices folder step: when the folder exists or can be made, an
// exchange given the hub and the folder and registered with the hub as a
// monitor handler, holding one reference for the caller; else null (then the
// hub answers from live data alone).
CCaptureDeviceInformationExchange* CreateDeviceInformationExchange(IMessagingHub* pHub, const WideString& wsFolder);
// Start-up, provider step: the hub (and its events history) ask the exchange
// for the last information of devices that are not connected. Nothing for a
// null exchange.
void UseDeviceInformationExchange(IMessagingHub* pHub, CCaptureDeviceInformationExchange* pExchange);
// Stop: the hub answers from live data again, the exchange writes what it
// holds and lets go of the hub and its scheduler, the caller's reference is
// released and the pointer nulled.
void StopDeviceInformationExchange(IMessagingHub* pHub, CCaptureDeviceInformationExchange*& pExchange);
