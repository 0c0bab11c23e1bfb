#pragma once
// The two flags of a viewer's link that decide what device data it is sent:
// whether the peer wants device messages at all (its parameters message can
// switch them off) and whether its viewer is served over direct links
// between viewer and devices (then nothing is relayed to it).

#include "messaging/context/MessagingConnectionContext.h"

inline bool WantsDeviceMessages(const CMessagingConnectionContext* pContext)
{
    return pContext->m_bMediaMessagesEnabled;
}

inline bool IsDirectLinkViewer(const CMessagingConnectionContext* pContext)
{
    return pContext->m_bDirectLink;
}
