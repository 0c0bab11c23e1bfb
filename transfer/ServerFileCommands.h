#pragma once
// The commands viewers address to the server's own storage: list a storage
// folder, rename, delete and fetch recordings, delete whole folders, cut a
// section out of a recording, start and stop recordings and play recordings
// back. The hub has already checked the level the command type requires;
// what is checked here is the file: every command that comes on a connection
// gets the per-file checks, whatever its machine role. Replies are monitor
// messages along the command's monitors chain; refusals are logged at level
// 2 and not answered.

#include "foundation/WideText.h"
#include "transfer/FileOperationAccess.h"

#include <cstdint>

class CMessagingConnectionContext;
class CMediaRecorderConfiguration;
class IXMLLogger;
struct SCaptureDeviceCommand;
struct SMonitorMessage;

// What the commands need of the hub; the hub implements it.
class IServerFilesHub : public IFileAccessLevels
{
public:
    virtual IXMLLogger* GetServerFilesLogger() = 0;
    // Null without a recorders collection.
    virtual CMediaRecorderConfiguration* GetServerFilesConfiguration() = 0;
    // Along the message's monitors chain.
    virtual void SendServerFileReply(SMonitorMessage& message) = 0;
    // 13: the recorders collection's SetRecording(command, manual).
    virtual void StartRecordingByCommand(SCaptureDeviceCommand& command) = 0;
    // 14: StopRecording of that recorder id.
    virtual void StopRecordingByCommand(int32_t iRecordingID) = 0;
    // Everything below root + directory (the whole root's contents for an
    // empty one): the number of files and folders deleted.
    virtual int32_t RemoveAllServerFiles(const WideString& wsDirectory, int32_t iStorageSource) = 0;
    // 36-43, 72, 93, 96, 99, 103.
    virtual void HandlePlaybackCommand(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext) = 0;
    // Send file after its checks: finds or makes the upload agent of the
    // requester and starts it; false (the requester told with the file error
    // packet) when it cannot start.
    virtual bool StartFileUpload(SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext) = 0;

protected:
    ~IServerFilesHub() override = default;
};

// Runs the command of a type of the table; any other type does nothing.
void ExecuteServerFileCommand(IServerFilesHub& hub, SCaptureDeviceCommand& command,
                              CMessagingConnectionContext* pContext);

// The "Media Files List" of the command's folder (the reply is filled, not
// sent): false, logged, when the directory is refused.
bool BuildRecordingsList(IServerFilesHub& hub, const SCaptureDeviceCommand& command,
                         CMessagingConnectionContext* pContext, SMonitorMessage& reply);
// Builds and sends it.
bool SendRecordingsList(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
bool RenameRecording(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
bool DeleteRecording(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
bool DeleteDirectory(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
// The checks of a file fetch: a safe folder of the storage source, a plain
// name and, on a link, the viewer's access to the file. Refusals are logged.
bool IsFileContentRequestAllowed(IServerFilesHub& hub, int32_t iStorageSource, const WideString& wsDirectory,
                                 const WideString& wsName, CMessagingConnectionContext* pContext);
bool SendFileContent(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);
bool CloneMediaSection(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext);

// The types ExecuteServerFileCommand runs.
bool IsServerFileCommandType(int32_t iType);
