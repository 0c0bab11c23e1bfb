#pragma once
// How many server commands of each link wait for the storage thread, against
// a cap: a viewer that floods the queue with slow commands (listings of big
// folders) would otherwise hold every other viewer's commands back and grow
// the queue without bound. Commands from inside the server are not counted.

#include "foundation/MutualExclusion.h"

#include <cstdint>
#include <unordered_map>

constexpr int32_t DEFAULT_MAX_QUEUED_SERVER_COMMANDS = 1000;

class CQueuedServerCommandsCount
{
public:
    CQueuedServerCommandsCount() = default;
    CQueuedServerCommandsCount(const CQueuedServerCommandsCount&) = delete;
    CQueuedServerCommandsCount& operator=(const CQueuedServerCommandsCount&) = delete;

    // Values below 1 keep the current cap.
    void SetLimit(int32_t iLimit);
    int32_t GetLimit();
    // Counts one more command of the link; false (nothing counted) when the
    // link already has the cap waiting. A null link is always admitted.
    bool Admit(const void* pConnection);
    // One command of the link has run (or was dropped).
    void Done(const void* pConnection);
    int32_t GetCount(const void* pConnection);

private:
    CMutualExclusion m_Mutex;
    int32_t m_iLimit = DEFAULT_MAX_QUEUED_SERVER_COMMANDS;
    std::unordered_map<const void*, int32_t> m_Counts;
};
