#pragma once
// The collections the hub owns, from the libraries below it. Included by the
// hub's source files only: the hub's header names them by declaration.

#include "devices/CaptureDevices.h"
#include "live/LiveCollections.h"
#include "live/MonitorHandlersVector.h"
#include "push/PushMessaging.h"
#include "storage/RecordingStorage.h"
#include "transfer/FileTransfer.h"
#include "web/core/WebServerExtensions.h"

#include <cstdint>

class CMessagingConnectionContext;

// The hub's ValidateContextForDevice, inline: the link is one of the
// device's own and no server-side device has the id. The packet intake asks
// it without a call for the fixes devices send.
inline bool IsOwnLinkOfDevice(CCaptureDeviceChannelsMap* pChannels, CCaptureDeviceHandlersVector* pHandlers,
                              int32_t iDeviceID, CMessagingConnectionContext* pContext)
{
    if (!pContext || !pChannels)
        return false;
    if (pHandlers && pHandlers->ContainsDevice(iDeviceID))
        return false;
    return pChannels->IsDeviceConnection(iDeviceID, pContext);
}
