#include "storage/RecordingStorage.h"

#include "foundation/TraceFrame.h"

void CMediaRecordersCollection::CloseAllFiles(bool)
{
    TRACE_FRAME("MRC::CAF");
}

void CMediaRecordersCollection::HandleConfigurationChange()
{
    TRACE_FRAME("MRC::HCC");
}

void CMediaRecordersCollection::ReleaseAllResources()
{
    TRACE_FRAME("MRC::RAR");
    ReleaseProtocolManagement();
}

bool CMediaRecordersCollection::GetStatus(SMediaRecorderStatus&)
{
    TRACE_FRAME("MRC::GS");
    return false;
}

int32_t CMediaRecordersCollection::SetRecording(SCaptureDeviceCommand&, uint32_t)
{
    TRACE_FRAME("MRC::SR");
    return -1;
}

bool CMediaRecordersCollection::StopRecording(int32_t, int32_t, uint32_t)
{
    TRACE_FRAME("MRC::StR");
    return false;
}

void CMediaRecordersCollection::RemoveOldFilesIfNeeded()
{
    TRACE_FRAME("MRC::ROFIN");
}

void CMediaRecordersCollection::SetRecordingBuffer()
{
    TRACE_FRAME("MRC::SRB");
}

void CMediaRecordersCollection::StartRecordingsFromSavedStatus(const SMediaRecorderStatus&)
{
    TRACE_FRAME("MRC::SRFSS");
}

bool CMediaRecordersCollection::IsWritingFile(const WideString&, const WideString&)
{
    TRACE_FRAME("MRC::IWF");
    return false;
}

int32_t CMediaRecordersCollection::WriteRecordersText(char* szBuffer, int32_t iSize)
{
    TRACE_FRAME("MRC::WRT");
    if (szBuffer && iSize > 0)
        szBuffer[0] = '\0';
    return 0;
}

int32_t CDeviceLocationsHistory::LogLocation(const SLocationFix&, bool)
{
    TRACE_FRAME("DLH::LL");
    return 0;
}

void CDeviceLocationsHistory::WriteMissingLocationsToFile(bool)
{
    TRACE_FRAME("DLH::WMLTF");
}

void CDeviceLocationsHistory::CloseFile()
{
    TRACE_FRAME("DLH::CF");
}

void CDeviceLocationsHistory::HandleConfigurationChange()
{
    TRACE_FRAME("DLH::HCC");
}

void CDeviceEventsHistory::LogEvent(const SCaptureDeviceEvent&, bool)
{
    TRACE_FRAME("DEH::LE");
}

void CDeviceEventsHistory::WriteMissingEventsToFile(bool)
{
    TRACE_FRAME("DEH::WMETF");
}

void CDeviceEventsHistory::CloseFile()
{
    TRACE_FRAME("DEH::CF");
}

void CDeviceEventsHistory::HandleConfigurationChange()
{
    TRACE_FRAME("DEH::HCC");
}
