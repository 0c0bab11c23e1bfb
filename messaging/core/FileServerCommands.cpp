// Server-side file commands: storage state, file blocks, publishing and the
// client software upgrade.
// Operations whose collections are not part of this build yet answer their
// nothing-to-do case.

#include "messaging/core/MessagingProtocolManagement.h"

#include "foundation/FileAccess.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TraceFrame.h"
#include "storage/config/MediaRecorderConfiguration.h"

namespace
{
// Storage functional states.
constexpr int32_t STORAGE_OK = 1;
constexpr int32_t STORAGE_READ_ONLY = 2;
constexpr int32_t STORAGE_FULL = 3;
constexpr int32_t STORAGE_LIMITED = 4;
constexpr int32_t STORAGE_FAULTY = 5;
constexpr int32_t STORAGE_MISSING = 6;
// Volumes smaller than this work, but only as "Limited".
constexpr uint64_t FULL_SIZE_VOLUME_BYTES = 1073741824;
constexpr char TEST_FILE_TEXT[] = "Hello Storage.\r\n";
constexpr int TEST_FILE_SIZE = sizeof(TEST_FILE_TEXT) - 1;
} // namespace

void CMessagingProtocolManagement::AssessStorageFunctionalState()
{
    TRACE_FRAME("MPM::ASFS");
    CMediaRecorderConfiguration* pConfiguration = GetRecorderConfiguration();
    const WideString wsRoot = pConfiguration ? pConfiguration->GetRootDirectory(RECORDING_FOLDER_KIND_RECORDINGS) : WideString();
    uint64_t ullTotal = 0;
    uint64_t ullFree = 0;
    int32_t iState = STORAGE_MISSING;
    if (!wsRoot.empty() && GetDiskFreeSpace(wsRoot, ullTotal, ullFree))
    {
        if (ullFree < (ullTotal >> 8))
            iState = STORAGE_FULL;
        else
        {
            // Free space says little about whether a file can be written
            // there: a test file is written and deleted again.
            iState = ullTotal < FULL_SIZE_VOLUME_BYTES ? STORAGE_LIMITED : STORAGE_OK;
            WideString wsTestFile = wsRoot;
            AppendPathSeparator(wsTestFile);
            wsTestFile += u"TestFile.tmp";
            CFileAccess file;
            if (!file.Open(wsTestFile, FILE_MODE_CREATE, false))
                iState = STORAGE_READ_ONLY;
            else
            {
                const int iWritten = file.Write(TEST_FILE_TEXT, TEST_FILE_SIZE);
                file.Close();
                if (!DeleteFileLogged(wsTestFile) || iWritten < TEST_FILE_SIZE)
                    iState = STORAGE_FAULTY;
            }
        }
    }
    SetStorageFunctionalState(iState);
}

bool CMessagingProtocolManagement::HandleDownloadFileBlockRequestPacket(SBinaryPacketFields*, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::HDFBRP");
    return false;
}

bool CMessagingProtocolManagement::ProcessClientSoftwareUpgrade(CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::PCSU");
    return false;
}

bool CMessagingProtocolManagement::PublishFile(CMessagingConnectionContext*, SMaintenanceMessage&)
{
    TRACE_FRAME("MPM::PF");
    return false;
}

bool CMessagingProtocolManagement::SetDeviceInterface(SMaintenanceMessage&, CMessagingConnectionContext*)
{
    TRACE_FRAME("MPM::SDI");
    return false;
}
