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
