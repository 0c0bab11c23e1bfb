#include "transfer/FileTransfer.h"

#include "foundation/TraceFrame.h"
#include "messaging/handlers/MessagingHub.h"

CPlaybackAgentsCollection::~CPlaybackAgentsCollection()
{
    ReleaseAll();
}

void CPlaybackAgentsCollection::SetProtocolManagement(IMessagingHub* pHub)
{
    TRACE_FRAME("PAC::SPM");
    AssignSticky(&m_pHub, pHub);
}

void CPlaybackAgentsCollection::ReleaseAll()
{
    TRACE_FRAME("PAC::RA");
    AssignSticky(&m_pHub, nullptr);
}

void CSoftwareUpdateProperties::Refresh()
{
    TRACE_FRAME("SUP::R");
}

int32_t CSoftwareUpdateProperties::GetFileEntries(SSoftwareUpdateFileEntry*, int32_t)
{
    TRACE_FRAME("SUP::GFE");
    return 0;
}

void CUploadAgentsCollection::HandleOneSecondPeriod()
{
    TRACE_FRAME("UAC::HOSP");
}

void CUploadAgentsCollection::HandleConnectionTerminated(CMessagingConnectionContext*)
{
    TRACE_FRAME("UAC::HCT");
}

void CUploadAgentsCollection::ReleaseAllResources()
{
    TRACE_FRAME("UAC::RAR");
}

int32_t CUploadAgentsCollection::ListAgents(SUploadAgentInfo*, int32_t)
{
    TRACE_FRAME("UAC::LA");
    return 0;
}

bool CUploadAgentsCollection::GetCounters(int32_t* piActive, int32_t* piWaiting)
{
    TRACE_FRAME("UAC::GC");
    if (piActive)
        *piActive = 0;
    if (piWaiting)
        *piWaiting = 0;
    return true;
}

bool CUploadAgentsCollection::GetCounters2(int64_t* pllSent, int64_t* pllFailed)
{
    TRACE_FRAME("UAC::GC2");
    if (pllSent)
        *pllSent = 0;
    if (pllFailed)
        *pllFailed = 0;
    return true;
}

bool CUploadAgentsCollection::ReduceSendingLoad(bool, bool)
{
    TRACE_FRAME("UAC::RdSL");
    return false;
}

bool CUploadAgentsCollection::RestoreSendingLoad(bool, bool)
{
    TRACE_FRAME("UAC::RsSL");
    return false;
}

void CDownloadAgentsCollection::HandleOneSecondPeriod()
{
    TRACE_FRAME("DAC::HOSP");
}

void CDownloadAgentsCollection::HandleConnectionTerminated(CMessagingConnectionContext*)
{
    TRACE_FRAME("DAC::HCT");
}

void CDownloadAgentsCollection::ReleaseAllResources()
{
    TRACE_FRAME("DAC::RAR");
}

int32_t CDownloadAgentsCollection::ListAgents(SDownloadAgentInfo*, int32_t)
{
    TRACE_FRAME("DAC::LA");
    return 0;
}

bool CFileUploadAgent::Open(int32_t, const WideString&, const WideString&)
{
    TRACE_FRAME("FUA::O");
    return false;
}

void CFileUploadAgent::SetUploadRange(int64_t llOffset, int64_t llSize)
{
    TRACE_FRAME("FUA::SUR");
    m_llOffset = llOffset;
    m_llSize = llSize;
}

bool CFileUploadAgent::StartUpload()
{
    TRACE_FRAME("FUA::SU");
    return false;
}

void CFileUploadAgent::HandleResponse()
{
    TRACE_FRAME("FUA::HR");
}

void CFileUploadAgent::ContinueHttpUpload()
{
    TRACE_FRAME("FUA::CHU");
}

bool CFileDownloadAgent::HandleFileBlock(int64_t, int32_t, const uint8_t*)
{
    TRACE_FRAME("FDA::HFB");
    return false;
}
