#pragma once
// The server's playback agents by playback id, and the viewers' playback
// commands (36-43, 72, 93, 96, 99, 103) addressed to the server. An agent
// that hears no command for 60 s is deleted.

#include "foundation/MutualExclusion.h"
#include "foundation/Scheduler.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <functional>
#include <map>

class IMessagingHub;
class IXMLLogger;
class CPlaybackAgent;
struct SCaptureDeviceCommand;
struct SMonitorMessage;

// Who sent a playback command.
struct SPlaybackRequester
{
    // The link it came on; null for the server itself (then every check
    // passes). Used as an identity only.
    const void* m_pConnection = nullptr;
    WideString m_wsUserName;
    // Whether the requester may play recordings of the device; null allows.
    std::function<bool(int32_t iDeviceID)> m_fnMayPlayDevice;
};

// Playback command types.
constexpr int32_t PLAYBACK_COMMAND_INITIALIZE = 36;
constexpr int32_t PLAYBACK_COMMAND_CLOSE = 37;
constexpr int32_t PLAYBACK_COMMAND_START = 38;
constexpr int32_t PLAYBACK_COMMAND_STOP = 39;
constexpr int32_t PLAYBACK_COMMAND_SET_POSITION = 40;
constexpr int32_t PLAYBACK_COMMAND_PAUSE = 41;
constexpr int32_t PLAYBACK_COMMAND_SET_ALIVE = 42;
constexpr int32_t PLAYBACK_COMMAND_SET_FRAME_RATE = 43;
constexpr int32_t PLAYBACK_COMMAND_SET_SPEED = 72;
constexpr int32_t PLAYBACK_COMMAND_NEXT_FILE = 93;
constexpr int32_t PLAYBACK_COMMAND_SET_TIME = 96;
constexpr int32_t PLAYBACK_COMMAND_RESEND = 99;
constexpr int32_t PLAYBACK_COMMAND_ABSTRACT = 103;

// Each agent holds two open files: viewers may not open without bound.
constexpr int32_t DEFAULT_MAX_PLAYBACK_AGENTS = 1000;

// An agent without commands for this long is deleted.
constexpr int64_t PLAYBACK_TIMEOUT_MICROSECONDS = 60000000;

class CPlaybackAgentsCollection
{
public:
    CPlaybackAgentsCollection() = default;
    ~CPlaybackAgentsCollection();
    CPlaybackAgentsCollection(const CPlaybackAgentsCollection&) = delete;
    CPlaybackAgentsCollection& operator=(const CPlaybackAgentsCollection&) = delete;

    // Counted reference on the hub.
    void SetProtocolManagement(IMessagingHub* pHub);
    // 300 to 1300; written into every running agent.
    void SetMaximumPacketDataSize(int32_t iSize);
    int32_t GetMaximumPacketDataSize() const { return m_iMaximumPacketDataSize; }
    void SetLogger(IXMLLogger* pLogger) { m_pLogger = pLogger; }
    // "kzt:MaxPlaybackAgents": the most agents at once; below 1 keeps the cap.
    void SetMaxAgents(int32_t iMax);

    // True for the playback command types.
    bool HandlePlaybackCommand(SCaptureDeviceCommand& command, const SPlaybackRequester& requester);
    // A new agent with the caller's reference, or null.
    CPlaybackAgent* CreateNewAgent(const SCaptureDeviceCommand& command, const SPlaybackRequester& requester);
    // The reply is given type 28 when no recording covers the moment.
    CPlaybackAgent* CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& command,
                                                   const SPlaybackRequester& requester, SMonitorMessage& reply);
    // With the caller's reference, or null.
    CPlaybackAgent* GetAgent(int32_t iPlaybackID);
    bool DeleteAgent(int32_t iPlaybackID);
    int32_t GetAgentsCount();
    // Closes every agent and empties the map.
    void StopAllPlaybacks();
    // Ends every agent and drops the hub reference.
    void ReleaseAll();

private:
    static void OnPlaybackTimeout(IScheduler* pScheduler, void* pParameter, int32_t iValue, bool* pbRearm);
    void LogDenied(const SCaptureDeviceCommand& command, int32_t iDeviceID);

    CMutualExclusion m_Mutex;
    std::map<int32_t, CPlaybackAgent*> m_Agents; // one reference each
    IMessagingHub* m_pHub = nullptr;             // counted
    IXMLLogger* m_pLogger = nullptr;             // not counted: the hub's
    int32_t m_iLastPlaybackID = 0;
    int32_t m_iMaximumPacketDataSize = 1000;
    int32_t m_iMaxAgents = DEFAULT_MAX_PLAYBACK_AGENTS;
};
