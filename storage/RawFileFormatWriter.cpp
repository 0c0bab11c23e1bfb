#include "storage/RawFileFormatWriter.h"

#include "foundation/TraceFrame.h"

int CRawFileFormatWriter::Write(const void* pData, int iLength)
{
    TRACE_FRAME("RFFW::Wr");
    if (iLength < 0)
        return 0;
    if (m_bFirstPacket)
    {
        m_bFirstPacket = false;
        m_llStartTime = m_llCurrentTime;
    }
    WriteIndexRecord(m_iCurrentChannelType, m_uiCurrentFlags, 0, m_llCurrentTime, static_cast<uint32_t>(iLength));
    int32_t iWritten = WriteMediaFile(pData, iLength);
    ++m_iPacketsWritten;
    return iWritten;
}

bool CRawFileFormatWriter::WriteFileHeader()
{
    TRACE_FRAME("RFFW::WFH");
    return true;
}

void CRawFileFormatWriter::Close()
{
    TRACE_FRAME("RFFW::Cl");
    CFileFormatStreamWriter::Close();
    m_bFirstPacket = true;
}
