#pragma once
// Device commands waiting to be carried out: the hub's server-side commands
// and the commands kept for a device that only push messages reach. Each
// entry keeps a counted reference on the link the command came through.
// Every operation holds the queue's lock for its whole length.

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "records/CaptureDeviceCommand.h"

#include <cstdint>
#include <deque>

class CDeviceCommandQueue
{
public:
    CDeviceCommandQueue() = default;
    ~CDeviceCommandQueue();
    CDeviceCommandQueue(const CDeviceCommandQueue&) = delete;
    CDeviceCommandQueue& operator=(const CDeviceCommandQueue&) = delete;

    // Appends a copy; a given link gets a reference the entry keeps. Answers
    // the number of entries after the append: 1 means the queue was empty
    // and the caller schedules the task that works it.
    uint32_t Enqueue(const SCaptureDeviceCommand& command, ISticky* pConnection);
    // False when empty. Otherwise the front command is copied out and its
    // link handed to the holder: *ppHolder takes a reference on it (an
    // empty link clears the holder) and releases what it held before. The
    // caller releases its holder when it is done.
    bool Dequeue(SCaptureDeviceCommand& command, ISticky** ppHolder);
    // The link ended: its entries lose their link, and all but "Text
    // Message" (79) entries leave the queue. Answers how many left; 0 for
    // no link.
    uint32_t RemoveCommandsWithContext(ISticky* pConnection);
    // Before a command for a push-only device is queued: removes the queued
    // command the new one supersedes (at most one) and tells whether the new
    // one is to be queued at all.
    void CheckIncomingCommand(const SCaptureDeviceCommand& command, ISticky* pConnection, bool& bQueueIt);
    // Drops every entry (the owner's release of its resources).
    void Clear();
    uint32_t GetCount();

private:
    struct SEntry
    {
        SCaptureDeviceCommand m_Command;
        ISticky* m_pConnection = nullptr; // counted
    };
    std::deque<SEntry> m_Queue;
    CMutualExclusion m_Mutex;
};
