/*
 * Lets an open file stand in for a connection by mapping sends, receives and queue queries onto
 * file writes, reads and the distance from position to end.
 */
#include "net/FileConnection.h"

#include "foundation/TraceFrame.h"

int CFileConnection::Send(const void* pData, int iSize, IDataTransportHandler* pCompletion)
{
    TRACE_FRAME("FC::Send");
    TRACE_WATCH(iSize);
    if (!m_pFile)
        return -1;
    const int iWritten = m_pFile->Write(pData, iSize);
    // The completion is called before Send returns, with the full requested size even after a
    // short write; without a file it is not called at all.
    if (pCompletion)
        pCompletion->HandleData(pData, iSize, iWritten != iSize ? SEND_COMPLETION_SHORT_FILE_WRITE : SEND_COMPLETION_OK);
    return iWritten;
}

int CFileConnection::Receive(void* pBuffer, int iSize)
{
    TRACE_FRAME("FC::Recv");
    if (!m_pFile)
        return -1;
    return m_pFile->Read(pBuffer, iSize);
}

int CFileConnection::GetConnectionStatus()
{
    return IsAttached() ? CONNECTION_STATUS_CONNECTED : CONNECTION_STATUS_CLOSED;
}

int CFileConnection::GetReadQueueState()
{
    if (!IsAttached())
        return READ_QUEUE_CLOSED;
    // At the end of the file the queue counts as open without input, not as closed.
    return m_pFile->GetPosition() < m_pFile->GetSize() ? READ_QUEUE_INPUT_SIGNALLED : READ_QUEUE_OPEN;
}

int CFileConnection::GetAvailableReadQueueLength()
{
    if (!IsAttached())
        return 0;
    const uint64_t ullSize = m_pFile->GetSize();
    const uint64_t ullPosition = m_pFile->GetPosition();
    if (ullPosition >= ullSize)
        return 0;
    const uint64_t ullLeft = ullSize - ullPosition;
    // A file beyond 2 GiB reports what one int can say.
    return ullLeft > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ullLeft);
}
