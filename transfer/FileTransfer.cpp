/*
 * Gives the software update, download collection and download agent methods bodies that only open
 * a trace frame: both listing methods report zero entries without touching the caller's array, and
 * a file block is answered with false and not stored.
 */
#include "transfer/FileTransfer.h"

#include "foundation/TraceFrame.h"
#include "messaging/handlers/MessagingHub.h"

void CSoftwareUpdateProperties::Refresh()
{
    TRACE_FRAME("SUP::R");
}

int32_t CSoftwareUpdateProperties::GetFileEntries(SSoftwareUpdateFileEntry*, int32_t)
{
    TRACE_FRAME("SUP::GFE");
    return 0;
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

bool CFileDownloadAgent::HandleFileBlock(int64_t, int32_t, const uint8_t*)
{
    TRACE_FRAME("FDA::HFB");
    return false;
}
