/*
 * Carries out file commands on the server's storage: listing, renaming, deleting, sending and
 * cutting recordings, while recording and playback commands are passed on to the hub.
 * ExecuteServerFileCommand chooses the handler by type. The handlers first check the directory and
 * file names, then the rights of the link, and only then touch files; renaming and deleting end
 * with a fresh list for the viewer. A null connection context marks a request that came from no
 * link, and the rename, delete and send handlers skip their access checks for it. No state is kept
 * between commands: the configuration, the logger and the way to send replies come from the hub.
 */
#include "transfer/ServerFileCommands.h"

#include "documents/XMLRecords.h"
#include "foundation/DateTime.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TraceFrame.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "storage/MediaCatalogue.h"
#include "storage/MediaSection.h"
#include "storage/ServerFileNames.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{
constexpr int32_t STORAGE_SOURCE_RECORDING = 1;
constexpr int32_t STORAGE_SOURCE_SOFTWARE_UPDATE = 2;
constexpr int32_t STORAGE_SOURCE_DOWNLOADS = 3;
// DeleteDirectory compares levels with >=, so a higher number includes the rights of the lower
// ones.
constexpr int32_t LEVEL_ADMINISTRATIVE = 8;
constexpr int32_t LEVEL_ACTIVE = 6;
constexpr int32_t LEVEL_PASSIVE = 5;
// The thread yields before every this many descriptions of a listing.
constexpr size_t LIST_YIELD_EVERY = 8;

// One named parameter of a log record: a number or a text.
struct SLogParameter
{
    SLogParameter(const char16_t* wszName, int64_t llValue) : m_wszName(wszName), m_llValue(llValue) {}
    // Only the address of the text is kept, so the text must outlive the parameter. The braced
    // lists passed straight to LogRecord fulfil this.
    SLogParameter(const char16_t* wszName, const WideString& wsText) : m_wszName(wszName), m_pwsText(&wsText) {}
    const char16_t* m_wszName;
    int64_t m_llValue = 0;
    // Null marks a number; LogRecord chooses the kind of element by this pointer.
    const WideString* m_pwsText = nullptr;
};

void LogRecord(IServerFilesHub& hub, const char16_t* wszText, std::initializer_list<SLogParameter> parameters,
               CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("SFC::LR");
    IXMLLogger* pLogger = hub.GetServerFilesLogger();
    // Leaves before any XML is built when warnings are switched off.
    if (!IsLogLevelEnabled(pLogger, LOG_LEVEL_WARNING))
        return;
    SXMLLogMessage message;
    CreateTextLogMessage(message, wszText);
    for (const SLogParameter& parameter : parameters)
    {
        if (parameter.m_pwsText)
            AppendParameterElementWText(message, parameter.m_wszName, parameter.m_pwsText->c_str());
        else
            AppendParameterElementInt64(message, parameter.m_wszName, parameter.m_llValue);
    }
    std::string strAddress;
    // The address is left out for a request without a link, and when its text cannot be obtained.
    if (pContext && pContext->GetRemoteAddressText(strAddress))
        AppendParameterElementText(message, u"Remote Address", strAddress.c_str());
    LogXMLElement(&message.m_Document, pLogger, LOG_LEVEL_WARNING);
}

bool EndsWith(WideStringView wsvText, WideStringView wsvSuffix)
{
    // The length is compared first, because the subtraction would wrap around for a name shorter
    // than the suffix. Upper and lower case differ: "A.TXT" does not end with ".txt".
    return wsvText.size() >= wsvSuffix.size() && wsvText.substr(wsvText.size() - wsvSuffix.size()) == wsvSuffix;
}

// The storage folder of the command when its directory is a safe relative
// path and, for a request from a link, the folder really lies under the
// root (a link inside the storage may point anywhere).
bool ResolveCommandFolder(IServerFilesHub& hub, int32_t iStorageSource, const WideString& wsDirectory,
                          CMessagingConnectionContext* pContext, WideString& wsFolder)
{
    TRACE_FRAME("SFC::RCF");
    // The text is checked before a folder is built from it; the check on the real path further
    // down needs a finished folder.
    if (!IsSafeRelativePath(wsDirectory))
        return false;
    CMediaRecorderConfiguration* pConfiguration = hub.GetServerFilesConfiguration();
    if (!GetStorageFolder(pConfiguration, iStorageSource, wsDirectory, wsFolder))
        return false;
    // An empty directory is the root itself, so there is nothing to compare.
    if (!pContext || wsDirectory.empty())
        return true;
    WideString wsRoot;
    // An empty directory yields the root of the same storage source, against which the folder is
    // measured.
    GetStorageFolder(pConfiguration, iStorageSource, u"", wsRoot);
    return IsRealPathUnderRoot(wsRoot, wsFolder);
}

// Rename and delete requests for software updates are checked as if they were for recordings: 2
// becomes 1, other sources stay as they are. IsFileContentRequestAllowed passes its source on
// unchanged.
int32_t SourceForChecks(int32_t iStorageSource)
{
    TRACE_FRAME("SFC::SFC");
    return iStorageSource == STORAGE_SOURCE_SOFTWARE_UPDATE ? STORAGE_SOURCE_RECORDING : iStorageSource;
}

// Last write time as "YYYY/MM/DD hh:mm:ss" UTC, empty when unreadable.
WideString LastWriteText(const WideString& wsPath)
{
    TRACE_FRAME("SFC::LWT");
    uint64_t ullLastWrite = 0;
    SDateTime time;
    WideString wsText;
    // Both steps must succeed, otherwise the text stays empty and the entry is still listed, just
    // without a time.
    if (GetFileTimes(wsPath, nullptr, nullptr, &ullLastWrite) && FileTimeToDateTime(ullLastWrite, time))
        time.ToWideString(wsText);
    return wsText;
}

// The device of the first "Device <n>" component of a relative path, 0 when
// it does not begin with one.
int32_t DeviceOfRelativeFolder(const WideString& wsDirectory)
{
    TRACE_FRAME("SFC::DORF");
    WideStringView wsvFirst(wsDirectory);
    // Cuts the path at its first separator: "Device 12/2024" leaves "Device 12".
    for (size_t i = 0; i < wsvFirst.size(); ++i)
    {
        if (IsPathSeparator(wsvFirst[i]))
        {
            wsvFirst = wsvFirst.substr(0, i);
            break;
        }
    }
    constexpr WideStringView wsvPrefix = u"Device ";
    // At least one character must follow the prefix, so "Device " alone gives 0, as does a folder
    // with any other beginning.
    if (wsvFirst.size() <= wsvPrefix.size() || wsvFirst.substr(0, wsvPrefix.size()) != wsvPrefix)
        return 0;
    const int32_t iDevice = ReadFileNameNumber(wsvFirst.substr(wsvPrefix.size()));
    // Values below 1 become 0, so a caller needs to test only for a device above zero.
    return iDevice > 0 ? iDevice : 0;
}

// Lets ExportMediaSection ask about a recording's device without knowing the hub or the link.
// Cutting takes the same right as renaming or deleting. The hub and the context are only borrowed,
// so an object may not outlive the command it was made for.
class CSectionAccess : public IMediaSectionAccess
{
public:
    CSectionAccess(IServerFilesHub& hub, CMessagingConnectionContext* pContext) : m_Hub(hub), m_pContext(pContext) {}
    bool MayCutRecordingOf(int32_t iDeviceID) override
    {
        TRACE_FRAME("SA::MCRO");
        return VerifyFileCommandPermission(m_Hub, iDeviceID, FILE_OPERATION_RENAME_DELETE, m_pContext);
    }

private:
    IServerFilesHub& m_Hub;
    CMessagingConnectionContext* m_pContext;
};
} // namespace

// Lists the same types as the switch in ExecuteServerFileCommand. The two must change together: a
// type added only here would be recognised and then dropped without a word by the default branch
// there.
bool IsServerFileCommandType(int32_t iType)
{
    TRACE_FRAME("ISFCT");
    switch (iType)
    {
    case 13: case 14: case 35: case 36: case 37: case 38: case 39: case 40: case 41: case 42: case 43: case 44:
    case 45: case 57: case 59: case 72: case 93: case 96: case 99: case 101: case 103:
        return true;
    default:
        return false;
    }
}

// The handlers' results are not passed on. A viewer learns of success from the reply that a
// handler sends, while refusals of names and directories go to the log.
void ExecuteServerFileCommand(IServerFilesHub& hub, SCaptureDeviceCommand& command,
                              CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::ELSC");
    const int32_t iType = command.Type;
    TRACE_WATCH(iType);
    switch (iType)
    {
    case 13:
        hub.StartRecordingByCommand(command);
        break;
    case 14:
        hub.StopRecordingByCommand(command.Index);
        break;
    case 35:
        SendRecordingsList(hub, command, pContext);
        break;
    case 36: case 37: case 38: case 39: case 40: case 41: case 42: case 43: case 72: case 93: case 96: case 99:
    case 103:
        hub.HandlePlaybackCommand(command, pContext);
        break;
    case 44:
        RenameRecording(hub, command, pContext);
        break;
    case 45:
        DeleteRecording(hub, command, pContext);
        break;
    case 57:
        DeleteDirectory(hub, command, pContext);
        break;
    case 59:
        SendFileContent(hub, command, pContext);
        break;
    case 101:
        CloneMediaSection(hub, command, pContext);
        break;
    default:
        break;
    }
}

// Fills the reply in a fixed order: subfolders, text logs, images, diagnostic files, then
// recordings. False is returned only when the directory cannot be resolved; a folder with nothing
// to show still gives true and an empty list. Files that the link may not see are left out and do
// not make the whole list fail.
bool BuildRecordingsList(IServerFilesHub& hub, const SCaptureDeviceCommand& command,
                         CMessagingConnectionContext* pContext, SMonitorMessage& reply)
{
    TRACE_FRAME("MPM::SRL");
    WideString wsFolder;
    if (!ResolveCommandFolder(hub, command.StorageSource, command.Directory, pContext, wsFolder))
    {
        LogRecord(hub, u"Send recordings list - invalid relative directory", {{u"Directory", command.Directory}},
                  pContext);
        return false;
    }
    // Starts from an empty reply, so that nothing from an earlier use remains. The fields copied
    // from the command let the viewer match the list to its request.
    reply = SMonitorMessage();
    reply.Type = mmtMediaFilesList;
    reply.DeviceID = command.DeviceID;
    reply.MonitorsChain = command.MonitorsChain;
    reply.Directory = command.Directory;
    reply.ReceiveToken = command.ReceiveToken;
    reply.StorageHostType = command.GetMachineRole();
    reply.StorageSource = command.StorageSource;
    WideString wsRoot;
    GetStorageFolder(hub.GetServerFilesConfiguration(), command.StorageSource, u"", wsRoot);
    uint64_t ullTotal = 0;
    uint64_t ullFree = 0;
    // Bytes are turned into megabytes by the shift: 5368709120 free bytes give 5120. The value is
    // capped before the cast so that a huge disk cannot turn negative, and it is 0 when the disk
    // cannot be read.
    reply.FreeSpaceMBytes = GetDiskFreeSpace(wsRoot, ullTotal, ullFree)
                                ? static_cast<int32_t>(std::min<uint64_t>(ullFree >> 20, INT32_MAX))
                                : 0;

    std::vector<SMediaFileEntry>& entries = reply.MediaFiles;
    std::vector<WideString> names;
    ListSubfolders(wsFolder, names);
    for (const WideString& wsName : names)
    {
        SMediaFileEntry entry;
        entry.MediaType = mftFilesFolder;
        entry.Name = wsName;
        entries.push_back(std::move(entry));
    }

    // One pass over the folder's files (sorted by name) sorts them into the
    // groups of the list, each in name order: a folder of thousands of
    // recordings is read once, not once per group.
    std::vector<WideString> files;
    ListFiles(wsFolder, u"", files);
    // These groups point into the files vector, which must therefore stay unchanged until the
    // loops below are done.
    std::vector<const WideString*> texts;
    std::vector<const WideString*> images;
    std::vector<const WideString*> diagnostics;
    // Held the subfolders until now; from here on it takes the descriptions of recordings.
    names.clear();
    for (const WideString& wsName : files)
    {
        // Each file goes into at most one group, and a file with any other ending does not appear
        // in the list.
        if (EndsWith(wsName, u".txt"))
            texts.push_back(&wsName);
        else if (EndsWith(wsName, u".jpg"))
            images.push_back(&wsName);
        else if (EndsWith(wsName, u".log") || EndsWith(wsName, u".bin") || EndsWith(wsName, u".dml"))
            diagnostics.push_back(&wsName);
        else if (EndsWith(wsName, u".mfd"))
            names.push_back(wsName);
    }

    for (const WideString* pwsName : texts)
    {
        const WideString& wsName = *pwsName;
        int32_t iDeviceID = 0;
        int32_t iType = 0;
        int32_t iFeature = 0;
        // The form of the name decides the entry type, the device and the right that is asked for.
        // The first match wins, and a text file that fits none of the forms is not listed.
        if (IsLocationsFileName(wsName, iDeviceID))
            iType = mftLocationsLog, iFeature = FILE_OPERATION_LOCATIONS_LOG;
        else if (IsEventsFileName(wsName, iDeviceID))
            iType = mftEventsLog, iFeature = FILE_OPERATION_EVENTS_LOG;
        else if (IsLogFileName(wsName, iDeviceID))
            iType = mftDebugLog, iFeature = FILE_OPERATION_DEBUG_LOG;
        else if (IsTransfersListFileName(wsName, iDeviceID))
            iType = mftTransfersList, iFeature = FILE_OPERATION_TRANSFERS_LIST;
        else
            continue;
        if (!VerifyFileCommandPermission(hub, iDeviceID, iFeature, pContext))
            continue;
        SMediaFileEntry entry;
        entry.MediaType = iType;
        entry.Name = wsName;
        const WideString wsPath = wsFolder + wsName;
        entry.EndingTime = LastWriteText(wsPath);
        entry.Size = static_cast<int64_t>(GetFileSizeByPath(wsPath));
        entries.push_back(std::move(entry));
    }

    for (const WideString* pwsName : images)
    {
        int32_t iDeviceID = 0;
        // Images need the same right as the events log of their device; a name that gives no
        // device is passed over.
        if (!GetMediaFileDeviceId(*pwsName, iDeviceID) ||
            !VerifyFileCommandPermission(hub, iDeviceID, FILE_OPERATION_EVENTS_LOG, pContext))
            continue;
        SMediaFileEntry entry;
        entry.MediaType = mftJPEGImageFile;
        entry.Name = *pwsName;
        entries.push_back(std::move(entry));
    }

    // The question is put for device 0 and not for a device of the file, so one answer serves all
    // diagnostic files and is obtained before the loop.
    const bool bDiagnosticAllowed = VerifyFileCommandPermission(hub, 0, FILE_OPERATION_DEBUG_LOG, pContext);
    for (const WideString* pwsName : diagnostics)
    {
        if (!bDiagnosticAllowed || !IsDiagnosticFileName(*pwsName))
            continue;
        SMediaFileEntry entry;
        entry.MediaType = mftModemDiagnosticLog;
        entry.Name = *pwsName;
        entries.push_back(std::move(entry));
    }

    // As the search for descriptions counts: -1 when none was found.
    const int iDescriptions = names.empty() ? -1 : static_cast<int>(names.size());
    bool bRecordings = false;
    for (size_t i = 0; i < names.size(); ++i)
    {
        // With a step of 8 the thread yields before the indexes 7, 15, 23 and so on, so that a
        // long listing lets other threads run.
        if (i > 0 && i % LIST_YIELD_EVERY == LIST_YIELD_EVERY - 1)
            YieldThread();
        const WideString& wsFile = names[i];
        if (!EndsWith(wsFile, u".mfd"))
            continue;
        // Recordings are listed without their extension: "clip.mfd" is shown as "clip".
        const WideString wsName = wsFile.substr(0, wsFile.size() - 4);
        SMediaFileSummary summary;
        // An unusable description costs only its own entry; it is logged and the listing goes on.
        if (!GetMediaFileSummary(wsFolder + wsName, summary, hub.GetServerFilesLogger()))
        {
            LogRecord(hub, u"Media file with bad status rejected from list", {{u"Directory", wsFolder}, {u"File", wsFile}},
                      pContext);
            continue;
        }
        // Can only follow the reading of the description, as the device is taken from there and
        // not from the file name.
        if (!VerifyFileCommandPermission(hub, summary.m_iDeviceID, FILE_OPERATION_RECORDING, pContext))
        {
            LogRecord(hub, u"Media file with no permission rejected from list",
                      {{u"Directory", wsFolder}, {u"File", wsFile}}, pContext);
            continue;
        }
        SMediaFileEntry entry;
        entry.MediaType = summary.m_iMediaFileType;
        entry.Name = wsName;
        entry.StartingTime = summary.m_wsStartingTime;
        entry.EndingTime = summary.m_wsEndingTime;
        entry.Duration = summary.m_iDuration;
        entry.MediaFileExtension = summary.m_wsExtension;
        entry.DeviceID = summary.m_iDeviceID;
        entry.VideoChannel = summary.m_iVideoChannel;
        entry.AudioChannel = summary.m_iAudioChannel;
        entries.push_back(std::move(entry));
        bRecordings = true;
    }
    // The count of -1 passes this test too, so the record is written both for a folder without
    // descriptions and for one whose descriptions were all rejected.
    if (iDescriptions != 0 && !bRecordings)
        LogRecord(hub, u"No media files confirmed.", {{u"Directory", wsFolder}}, pContext);
    else if (iDescriptions == 0 && entries.empty())
        LogRecord(hub, u"Empty directory items list.", {{u"Directory", wsFolder}}, pContext);
    return true;
}

bool SendRecordingsList(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::SRL2");
    SMonitorMessage reply;
    // Nothing is sent when the directory was refused; the reason is already in the log.
    if (!BuildRecordingsList(hub, command, pContext, reply))
        return false;
    hub.SendServerFileReply(reply);
    return true;
}

// Checks run from the cheapest to the dearest: directory, both names, then the rights of the link.
// Files are renamed only after all of them, and a failure at any step returns false without
// sending a list.
bool RenameRecording(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::RR");
    // The upload agent finds the software updates folder itself.
    WideString wsFolder;
    if (command.StorageSource == STORAGE_SOURCE_SOFTWARE_UPDATE
            ? !IsSafeRelativePath(command.Directory)
            : !ResolveCommandFolder(hub, command.StorageSource, command.Directory, pContext, wsFolder))
    {
        LogRecord(hub, u"Rename recording invalid relative directory", {{u"Directory", command.Directory}}, pContext);
        return false;
    }
    if (!IsPlainFileName(command.Name))
    {
        LogRecord(hub, u"Rename recording invalid file name", {{u"Filename", command.Name}}, pContext);
        return false;
    }
    // The new name is held to the same rule as the old one, since a path in it could move the
    // recording out of its folder.
    if (!IsPlainFileName(command.NewName))
    {
        LogRecord(hub, u"Rename recording invalid new file name", {{u"Filename", command.NewName}}, pContext);
        return false;
    }
    // Asked only for requests from a link; a command from the server itself goes straight to the
    // renaming.
    if (pContext && !IsLocalServerFileAccessAllowed(hub, hub.GetServerFilesConfiguration(), hub.GetServerFilesLogger(),
                                                    pContext, SourceForChecks(command.StorageSource), command.Directory,
                                                    command.Name, u"Rename File", FILE_OPERATION_RENAME_DELETE,
                                                    LEVEL_ACTIVE))
        return false;
    if (!RenameMediaFiles(wsFolder, command.Name, command.NewName))
        return false;
    // Shows the viewer the folder with the new name. Its result is not used: the renaming counts
    // as done even when no list could be sent.
    SendRecordingsList(hub, command, pContext);
    return true;
}

// Follows the same steps as RenameRecording, with only one name to check.
bool DeleteRecording(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::DR");
    // The upload agent finds the software updates folder itself.
    WideString wsFolder;
    if (command.StorageSource == STORAGE_SOURCE_SOFTWARE_UPDATE
            ? !IsSafeRelativePath(command.Directory)
            : !ResolveCommandFolder(hub, command.StorageSource, command.Directory, pContext, wsFolder))
    {
        LogRecord(hub, u"Delete recording invalid relative directory", {{u"Directory", command.Directory}}, pContext);
        return false;
    }
    if (!IsPlainFileName(command.Name))
    {
        LogRecord(hub, u"Delete recording invalid file name", {{u"Filename", command.Name}}, pContext);
        return false;
    }
    // Written before the rights are checked, so the log also holds attempts that are then refused.
    LogRecord(hub, u"Delete Recording Manually", {{u"Directory", wsFolder}, {u"File", command.Name}}, pContext);
    if (pContext && !IsLocalServerFileAccessAllowed(hub, hub.GetServerFilesConfiguration(), hub.GetServerFilesLogger(),
                                                    pContext, SourceForChecks(command.StorageSource), command.Directory,
                                                    command.Name, u"Delete File", FILE_OPERATION_RENAME_DELETE,
                                                    LEVEL_ACTIVE))
        return false;
    if (!DeleteMediaFiles(wsFolder, command.Name))
        return false;
    SendRecordingsList(hub, command, pContext);
    return true;
}

// Deletes a whole folder tree of the storage and then lists the folder above it. The resolved
// folder serves only as a check here, since RemoveAllServerFiles is given the relative directory
// and the storage source.
bool DeleteDirectory(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::DD");
    WideString wsFolder;
    if (!ResolveCommandFolder(hub, command.StorageSource, command.Directory, pContext, wsFolder))
    {
        LogRecord(hub, u"Delete directory invalid relative directory", {{u"Directory", command.Directory}}, pContext);
        return false;
    }
    LogRecord(hub, u"Delete Recording Directory Manually", {{u"Directory", command.Directory}}, pContext);
    if (pContext)
    {
        // The whole storage takes the administrator; a device's own folder
        // takes the right to delete that device's recordings.
        WideString wsRelative = command.Directory;
        RemoveTrailingPathSeparator(wsRelative);
        const int32_t iDevice = DeviceOfRelativeFolder(wsRelative);
        // The access level is always needed. A path such as "Device 12/2024" also takes the right
        // for device 12, while a folder that does not begin with a device is decided by the level
        // alone.
        bool bAllowed = hub.GetFileDefaultAccessLevel(pContext) >=
                        (wsRelative.empty() ? LEVEL_ADMINISTRATIVE : command.GetRequiredAccessLevel());
        if (bAllowed && iDevice > 0)
            bAllowed = VerifyFileCommandPermission(hub, iDevice, FILE_OPERATION_RENAME_DELETE, pContext);
        if (!bAllowed)
        {
            LogRecord(hub, u"Delete directory permission denied", {{u"Directory", command.Directory}}, pContext);
            return false;
        }
    }
    WideString wsRelative = command.Directory;
    RemoveTrailingPathSeparator(wsRelative);
    // Zero or less is treated as nothing removed, and no list is sent.
    if (hub.RemoveAllServerFiles(wsRelative, command.StorageSource) <= 0)
        return false;
    // The deleted folder can no longer be listed, so a copy of the command is pointed at its
    // parent: after "Device 12/2024" the viewer gets the list of "Device 12". The caller's command
    // stays unchanged.
    SCaptureDeviceCommand parent = command;
    WideString wsName;
    SplitFileNameFromPath(wsRelative, wsName);
    RemoveTrailingPathSeparator(wsRelative);
    parent.Directory = wsRelative;
    SendRecordingsList(hub, parent, pContext);
    return true;
}

// Makes all the checks for sending a file without starting anything; SendFileContent calls it
// before the upload.
bool IsFileContentRequestAllowed(IServerFilesHub& hub, int32_t iStorageSource, const WideString& wsDirectory,
                                 const WideString& wsName, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::IFCRA");
    // The upload agent finds the software updates folder itself.
    WideString wsFolder;
    if (iStorageSource == STORAGE_SOURCE_SOFTWARE_UPDATE
            ? !IsSafeRelativePath(wsDirectory)
            : !ResolveCommandFolder(hub, iStorageSource, wsDirectory, pContext, wsFolder))
    {
        LogRecord(hub, u"Send file invalid relative directory", {{u"Directory", wsDirectory}}, pContext);
        return false;
    }
    if (!IsPlainFileName(wsName))
    {
        LogRecord(hub, u"Send file invalid file name", {{u"Filename", wsName}}, pContext);
        return false;
    }
    // Reading asks for LEVEL_PASSIVE, one step below the LEVEL_ACTIVE needed to rename or delete.
    if (pContext && !IsLocalServerFileAccessAllowed(hub, hub.GetServerFilesConfiguration(), hub.GetServerFilesLogger(),
                                                    pContext, iStorageSource, wsDirectory, wsName, u"KZT Download", 0,
                                                    LEVEL_PASSIVE))
    {
        LogRecord(hub, u"File access for upload was not allowed at server side",
                  {{u"Directory", wsDirectory}, {u"Filename", wsName}}, pContext);
        return false;
    }
    return true;
}

bool SendFileContent(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::SFC");
    if (!IsFileContentRequestAllowed(hub, command.StorageSource, command.Directory, command.Name, pContext))
        return false;
    // The hub does the upload, so true means that it was started, not that the file has arrived.
    return hub.StartFileUpload(command, pContext);
}

// Cuts a section out of a recording. The directory, source and name are checked here, while the
// right to the recording's device is asked through CSectionAccess during the export.
bool CloneMediaSection(IServerFilesHub& hub, SCaptureDeviceCommand& command, CMessagingConnectionContext* pContext)
{
    TRACE_FRAME("MPM::CMS");
    // The section is written beside its source: the folder and name of the
    // command must stay inside the recordings or downloads root.
    if (!IsSafeRelativePath(command.Directory) ||
        (command.StorageSource != STORAGE_SOURCE_RECORDING && command.StorageSource != STORAGE_SOURCE_DOWNLOADS))
    {
        LogRecord(hub, u"Clone media section invalid relative directory", {{u"Directory", command.Directory}},
                  pContext);
        return false;
    }
    // An empty name is let through here, unlike in the rename and delete handlers; any other must
    // be plain.
    if (!command.Name.empty() && !IsPlainFileName(command.Name))
    {
        LogRecord(hub, u"Clone media section invalid file name", {{u"Filename", command.Name}}, pContext);
        return false;
    }
    WideString wsFolder;
    // Called for its verdict on the real path only; the folder it returns is not used. An empty
    // directory means the root itself and needs no such check.
    if (pContext && !command.Directory.empty() &&
        !ResolveCommandFolder(hub, command.StorageSource, command.Directory, pContext, wsFolder))
    {
        LogRecord(hub, u"Clone media section invalid relative directory", {{u"Directory", command.Directory}},
                  pContext);
        return false;
    }
    // Lives on the stack, so the pointer passed to ExportMediaSection is valid only during that
    // call.
    CSectionAccess access(hub, pContext);
    SMonitorMessage reply;
    // The export fills the reply itself; when it fails, nothing is sent to the viewer.
    if (!ExportMediaSection(command, hub.GetServerFilesConfiguration(), reply, &access))
        return false;
    hub.SendServerFileReply(reply);
    return true;
}
