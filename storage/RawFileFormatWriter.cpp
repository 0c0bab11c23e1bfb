/*
 * Puts an index record ahead of each payload, both under the inherited current time, type and
 * flags; a refused packet returns 0 and leaves no trace in either file.
 */
#include "storage/RawFileFormatWriter.h"

#include "foundation/TraceFrame.h"

int CRawFileFormatWriter::Write(const void* pData, int iLength)
{
    TRACE_FRAME("RFFW::Wr");
    // An end-of-stream kind inside the index would end every reader's walk
    // there.
    if (iLength < 0 || m_iCurrentChannelType == MEDIA_CHANNEL_END_OF_STREAM)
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
    // Lets the first packet after a reopen set the start time again.
    m_bFirstPacket = true;
}
