#pragma once
// An open file used where a connection is expected, chiefly as the source of
// the buffered line reader. The connection does not own the file: its owner
// opens it, attaches it, reads through the connection and closes it.

#include "foundation/FileAccess.h"
#include "net/ConnectionInterfaces.h"

// Made as AutoDeleteSimpleObjectImpl<CFileConnection>.
class CFileConnection : public IConnection
{
public:
    CFileConnection() = default;
    ~CFileConnection() override = default;

    // Replaces a previous file, which is not closed.
    void AttachFile(CFileAccess* pFile) { m_pFile = pFile; }

    void Disconnect() override { m_pFile = nullptr; }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void* pData, int iSize, IDataTransportHandler* pCompletion) override;
    int Receive(void* pBuffer, int iSize) override;
    int GetConnectionStatus() override;
    int Reconnect() override { return RECONNECT_NOT_POSSIBLE; }
    int GetReadQueueState() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override { return IsAttached() ? -1 : 0; }
    int GetMaxWriteQueueLength() override { return IsAttached() ? -1 : 0; }
    int64_t GetOutputQueueDelayTime() override { return 0; }

private:
    bool IsAttached() const { return m_pFile && m_pFile->IsOpen(); }

    CFileAccess* m_pFile = nullptr;
};
