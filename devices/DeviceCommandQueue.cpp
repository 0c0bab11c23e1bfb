/*
 * Queues device commands in arrival order and thins them out, so that a waiting command gives way
 * to a newer one of the same purpose. CheckIncomingCommand has to run before Enqueue for the same
 * command, because once queued the command could match itself and be removed. Stream starts and
 * stops and call requests follow rules of their own; the other types go by the table in KeyOf and
 * the comparison in KeyFieldsMatch. Links are raw counted pointers, so each path that drops an
 * entry clears its link first.
 */
#include "devices/DeviceCommandQueue.h"

#include "foundation/TraceFrame.h"

#include <algorithm>
#include <initializer_list>

namespace
{
// Command types of the supersession table.
constexpr int32_t CMD_START_STREAMING = 1;
constexpr int32_t CMD_STOP_STREAMING = 2;
constexpr int32_t CMD_SET_DEFAULT_CHANNEL_INDEX = 56;
constexpr int32_t CMD_SET_CHANNEL_CONTROL_VALUE = 71;
constexpr int32_t CMD_TEXT_MESSAGE = 79;
constexpr int32_t CMD_SET_DYNAMIC_PORT_VALUE = 83;
constexpr int32_t CMD_SET_VMD_OUTPUT_PORT = 84;
constexpr int32_t CMD_SET_CAMERA_POWER_OUTPUT_PORT = 91;
constexpr int32_t CMD_SET_MINIMUM_TEMPERATURE = 94;
constexpr int32_t CMD_SET_MAXIMUM_TEMPERATURE = 95;
constexpr int32_t CMD_CALL_REQUEST = 98;
constexpr int32_t CMD_SET_ENCODER_CONTROL_VALUE = 100;

// What besides type and device an entry must share with a new command.
enum class EKey
{
    None,            // not superseded: always queued
    Channel,         // media type, index, stream destination
    Device,          // type and device only
    Index,           // index
    MediaType,       // media type
    Control,         // media type, index, stream destination, control
    IndexAndName,    // index, name
    VideoChannel,    // video channel
    Name,            // name
};

bool IsIn(int32_t iType, std::initializer_list<int32_t> types)
{
    return std::find(types.begin(), types.end(), iType) != types.end();
}

// Tells how closely a queued command must resemble a new one to be replaced by it. No type stands
// in two groups, so the order of the tests does not matter. Type 12 gives Index: a new one for
// index 2 replaces the one waiting for index 2 and leaves that for index 3. Types not named here,
// such as 79, give None and are not merged.
EKey KeyOf(int32_t iType)
{
    if (IsIn(iType, {3, 4, 5, 6, 8, 9, 10, 11, 18, 19, 20, 58, 106}))
        return EKey::Channel;
    if (IsIn(iType, {7, 17, 47, 48, 49, 52, 54, 63, 64, 65, 66, 67, 68, 69, 74, 78, 82, 92, 104, 105}))
        return EKey::Device;
    if (IsIn(iType, {12, 15, 16, 50, 55, 70, 73, 80, 81, 88, 89, 90, 102}))
        return EKey::Index;
    if (iType == CMD_SET_DEFAULT_CHANNEL_INDEX)
        return EKey::MediaType;
    if (iType == CMD_SET_CHANNEL_CONTROL_VALUE || iType == CMD_SET_ENCODER_CONTROL_VALUE)
        return EKey::Control;
    if (iType == CMD_SET_DYNAMIC_PORT_VALUE)
        return EKey::IndexAndName;
    if (iType == CMD_SET_VMD_OUTPUT_PORT || iType == CMD_SET_CAMERA_POWER_OUTPUT_PORT)
        return EKey::VideoChannel;
    if (iType == CMD_SET_MINIMUM_TEMPERATURE || iType == CMD_SET_MAXIMUM_TEMPERATURE)
        return EKey::Name;
    return EKey::None;
}

// Compares only the fields the key adds; the caller has already found type and device equal, which
// is why Device answers true outright.
bool KeyFieldsMatch(EKey key, const SCaptureDeviceCommand& queued, const SCaptureDeviceCommand& command)
{
    switch (key)
    {
    case EKey::Channel:
        return queued.MediaType == command.MediaType && queued.Index == command.Index &&
               queued.MediaStreamDestination == command.MediaStreamDestination;
    case EKey::Device:
        return true;
    case EKey::Index:
        return queued.Index == command.Index;
    case EKey::MediaType:
        return queued.MediaType == command.MediaType;
    case EKey::Control:
        return queued.MediaType == command.MediaType && queued.Index == command.Index &&
               queued.MediaStreamDestination == command.MediaStreamDestination && queued.Control == command.Control;
    case EKey::IndexAndName:
        return queued.Index == command.Index && queued.Name == command.Name;
    case EKey::VideoChannel:
        return queued.VideoChannel == command.VideoChannel;
    case EKey::Name:
        return queued.Name == command.Name;
    case EKey::None:
        break;
    }
    return false;
}
} // namespace

CDeviceCommandQueue::~CDeviceCommandQueue()
{
    TRACE_FRAME("DCQ::~DCQ");
    Clear();
}

uint32_t CDeviceCommandQueue::Enqueue(const SCaptureDeviceCommand& command, ISticky* pConnection)
{
    TRACE_FRAME("DCQ::E");
    CMutualExclusionLock lock(m_Mutex);
    SEntry& entry = m_Queue.emplace_back();
    entry.m_Command = command;
    AssignSticky(&entry.m_pConnection, pConnection);
    return static_cast<uint32_t>(m_Queue.size());
}

bool CDeviceCommandQueue::Dequeue(SCaptureDeviceCommand& command, ISticky** ppHolder)
{
    TRACE_FRAME("DCQ::D");
    CMutualExclusionLock lock(m_Mutex);
    if (m_Queue.empty())
        return false;
    SEntry& entry = m_Queue.front();
    command = entry.m_Command;
    // The holder gets its reference before the entry gives up its own, so the link stays
    // referenced throughout the handover.
    if (ppHolder)
        AssignSticky(ppHolder, entry.m_pConnection);
    AssignSticky(&entry.m_pConnection, nullptr);
    m_Queue.pop_front();
    return true;
}

uint32_t CDeviceCommandQueue::RemoveCommandsWithContext(ISticky* pConnection)
{
    TRACE_FRAME("DCQ::RCWC");
    // Entries without a link carry null too, so without this test a null argument would match and
    // erase them.
    if (!pConnection)
        return 0;
    CMutualExclusionLock lock(m_Mutex);
    uint32_t uiRemoved = 0;
    for (auto it = m_Queue.begin(); it != m_Queue.end();)
    {
        if (it->m_pConnection != pConnection)
        {
            ++it;
            continue;
        }
        // For a link with one entry of type 12 and one of type 79 the result is 1: the first is
        // erased, the second stays with a null link, and a repeated call finds nothing.
        AssignSticky(&it->m_pConnection, nullptr);
        // A text message still reaches the device when it wakes.
        if (it->m_Command.Type == CMD_TEXT_MESSAGE)
        {
            ++it;
            continue;
        }
        it = m_Queue.erase(it);
        ++uiRemoved;
    }
    return uiRemoved;
}

void CDeviceCommandQueue::CheckIncomingCommand(const SCaptureDeviceCommand& command, ISticky* pConnection,
                                               bool& bQueueIt)
{
    TRACE_FRAME("DCQ::CIC");
    bQueueIt = true;
    CMutualExclusionLock lock(m_Mutex);
    if (m_Queue.empty())
        return;
    // Erasing invalidates the loop's iterator and its reference to the queued command, so each
    // caller returns soon after without touching either.
    auto Remove = [this](std::deque<SEntry>::iterator it)
    {
        AssignSticky(&it->m_pConnection, nullptr);
        m_Queue.erase(it);
    };
    if (command.Type == CMD_START_STREAMING || command.Type == CMD_STOP_STREAMING)
    {
        // Only a queued start is matched: a new start replaces it, a new stop
        // cancels it and is not queued itself.
        for (auto it = m_Queue.begin(); it != m_Queue.end(); ++it)
        {
            const SCaptureDeviceCommand& queued = it->m_Command;
            if (queued.Type == CMD_START_STREAMING && it->m_pConnection == pConnection &&
                queued.DeviceID == command.DeviceID && queued.MediaType == command.MediaType &&
                queued.Index == command.Index)
            {
                Remove(it);
                // With a start waiting for index 0, a matching stop from the same link removes it
                // and answers false, so neither remains. A stop that finds no start is queued like
                // other commands.
                bQueueIt = command.Type == CMD_START_STREAMING;
                return;
            }
        }
        return;
    }
    if (command.Type == CMD_CALL_REQUEST)
    {
        for (auto it = m_Queue.begin(); it != m_Queue.end(); ++it)
        {
            const SCaptureDeviceCommand& queued = it->m_Command;
            if (queued.Type != CMD_CALL_REQUEST || queued.DeviceID != command.DeviceID)
                continue;
            // The pending call of another monitor stays; the new one is dropped.
            if (queued.MonitorsChain != command.MonitorsChain)
            {
                bQueueIt = false;
                return;
            }
            Remove(it);
            // Enable decides what follows the same chain's pending call: set, the new request
            // takes its place; clear, the old one is withdrawn and nothing is queued. With no call
            // pending for the device, even a request with Enable clear is queued.
            bQueueIt = command.Enable;
            return;
        }
        return;
    }
    const EKey key = KeyOf(command.Type);
    if (key == EKey::None)
        return;
    for (auto it = m_Queue.begin(); it != m_Queue.end(); ++it)
    {
        const SCaptureDeviceCommand& queued = it->m_Command;
        if (queued.Type == command.Type && queued.DeviceID == command.DeviceID && KeyFieldsMatch(key, queued, command))
        {
            // The link is not compared, so a command from another connection also supersedes the
            // waiting one. bQueueIt stays true, and the new command joins at the back instead of
            // taking over the old position.
            Remove(it);
            return;
        }
    }
}

void CDeviceCommandQueue::Clear()
{
    TRACE_FRAME("DCQ::C");
    CMutualExclusionLock lock(m_Mutex);
    for (SEntry& entry : m_Queue)
        AssignSticky(&entry.m_pConnection, nullptr);
    m_Queue.clear();
}

uint32_t CDeviceCommandQueue::GetCount()
{
    TRACE_FRAME("DCQ::GC");
    CMutualExclusionLock lock(m_Mutex);
    return static_cast<uint32_t>(m_Queue.size());
}
