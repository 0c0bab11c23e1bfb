// The hub's live-streaming side: RTSP and RTMP viewers and streams pushed to
// outside servers.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/TraceFrame.h"

bool CMessagingProtocolManagement::HandleRTMPClientConnect(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::HRTMPCC");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPClientConnect(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::HRTSPCC");
    return false;
}

bool CMessagingProtocolManagement::SendSocialNetwork1WebRequest(CMessagingConnectionContext*, SWebRequestData*)
{
    TRACE_FRAME("MPM::SSN1WR");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPOptionsQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPOQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPDescribeQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPDQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPPlayQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPPQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPTearDownQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPTDQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPGetParameterQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPGPQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPSetParameterQuery(CMessagingConnectionContext*, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPSPQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPSetupQuery(CMessagingConnectionContext*, const std::string&, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPSQ");
    return false;
}

bool CMessagingProtocolManagement::HandleRTSPServerReply(CMessagingConnectionContext*, int32_t, const std::string&)
{
    TRACE_FRAME("MPM::HRTSPSR");
    return false;
}

bool CMessagingProtocolManagement::HandleSocialNetwork1WebReply(CMessagingConnectionContext*, const uint8_t*, int32_t, SWebRequestData*)
{
    TRACE_FRAME("MPM::HSN1WR");
    return false;
}

bool CMessagingProtocolManagement::HandleRTMPPacket(CMessagingConnectionContext*, SRTMPMessage&)
{
    TRACE_FRAME("MPM::HRTMPP");
    return false;
}

CClientStream* CMessagingProtocolManagement::StartStreamToServer(CMessagingConnectionContext*, const std::string&, int32_t, int32_t, int32_t, const std::string&, const std::string&, int32_t)
{
    TRACE_FRAME("MPM::SSTS");
    return nullptr;
}

void CMessagingProtocolManagement::SetGuestMonitorStreaming(CMessagingConnectionContext*, CGuestMonitorChannel*, bool)
{
    TRACE_FRAME("MPM::SGMS");
}

int32_t CMessagingProtocolManagement::GetMP4StreamHeader(const SMediaStreamKey&, int32_t, std::vector<uint8_t>&, bool*)
{
    TRACE_FRAME("MPM::GMP4SH");
    return 0;
}
