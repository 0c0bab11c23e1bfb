/*
 * Moves the recording settings between their fields and an XML element, and builds dated folder
 * paths from them. Write and Read both run Sync, whose bWrite flag sets the direction, so one list
 * of names serves both ways. Passwords and keys pass through the secret helpers, which protect
 * them on the way out and unprotect them on the way in. The folder methods only read the fields;
 * CreateRecordingFolderForTime lets GetRecordingFolderForTime work out the path and then makes the
 * directories.
 */
#include "storage/config/MediaRecorderConfiguration.h"

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/TraceFrame.h"
#include "records/RecordConventions.h"
#include "security/DataProtection.h"

namespace
{
// Passwords and keys are stored protected (security/DataProtection.h). A
// value read that is not one of ours is a plain one from an older file: it
// is taken as it is and protected at the next save. When it cannot be
// protected it is not written at all, never in the clear.
bool ToStoredSecret(const WideString& wsSecret, const char16_t* wszName, WideString& wsStored)
{
    // An empty secret counts as stored without being protected, so the callers write it as empty
    // and do not treat it as a failure.
    if (wsSecret.empty())
    {
        wsStored.clear();
        return true;
    }
    if (ProtectSecretText(wsSecret, wsStored))
        return true;
    // The log line names the setting and leaves out its value. The false return tells the caller
    // to leave the setting out of the document.
    LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "The %ls setting cannot be protected and is not saved",
                 wszName);
    return false;
}

void FromStoredSecret(const WideString& wsStored, WideString& wsSecret)
{
    if (!UnprotectSecretText(wsStored, wsSecret))
        wsSecret = wsStored;
}

// In the read direction a missing child leaves wsSecret as it was, so a document without the
// element does not wipe a secret already held.
void SyncSecretElement(CXMLElement parent, const char16_t* wszName, bool bWrite, WideString& wsSecret)
{
    WideString wsStored;
    if (bWrite)
    {
        if (ToStoredSecret(wsSecret, wszName, wsStored))
            XMLSyncElementValue(parent, wszName, true, wsStored);
        else
            parent.RemoveChildren(wszName);
    }
    else if (parent.GetChild(wszName).GetText(wsStored))
        FromStoredSecret(wsStored, wsSecret);
}

void SyncSecretAttribute(CXMLElement element, const char16_t* wszName, bool bWrite, WideString& wsSecret)
{
    WideString wsStored;
    if (bWrite)
    {
        if (ToStoredSecret(wsSecret, wszName, wsStored))
            XMLSyncAttributeValue(element, wszName, true, wsStored);
    }
    else if (element.GetAttribute(wszName, wsStored))
        FromStoredSecret(wsStored, wsSecret);
}

void SyncFormat(CXMLElement element, const char16_t* wszName, bool bWrite, int32_t& iFormat)
{
    XMLSyncEnumChild(element, wszName, MEDIA_FILE_FORMAT_NAMES, bWrite, iFormat);
}
}

void CMediaRecorderConfiguration::Write(CXMLElement parent)
{
    TRACE_FRAME("MRC::W");
    CXMLElement element = parent.AddChild(MEDIA_RECORDER_CONFIG_ELEMENT, XML_PRODUCT_NAMESPACE);
    if (element.IsValid())
        Sync(element, true);
}

bool CMediaRecorderConfiguration::Read(CXMLElement element)
{
    TRACE_FRAME("MRC::R");
    // An invalid element leaves every field untouched. A true result says only that the element
    // was there, not that it held any setting.
    if (!element.IsValid())
        return false;
    Sync(element, false);
    return true;
}

int32_t CMediaRecorderConfiguration::GetAttachedData(uint8_t**&)
{
    return 0;
}

int32_t CMediaRecorderConfiguration::GetKind()
{
    return rkMediaRecorderConfiguration;
}

// The order of the child elements in the written document is the order of the calls here, and the
// tests compare that document as text. A setting added or moved here changes the expected text
// there.
void CMediaRecorderConfiguration::Sync(CXMLElement element, bool bWrite)
{
    TRACE_FRAME("MRC::Sync");
    TRACE_WATCH(bWrite);
    XMLSyncElementValue(element, u"kzt:RootDirectory", bWrite, m_wsRootDirectory);
    XMLSyncElementValue(element, u"kzt:FileSizeSplitThreshold", bWrite, m_llFileSizeSplitThreshold);
    XMLSyncElementValue(element, u"kzt:FileTimeSplitThreshold", bWrite, m_iFileTimeSplitThreshold);
    XMLSyncElementValue(element, u"kzt:BufferSize", bWrite, m_iBufferSize);
    XMLSyncElementValue(element, u"kzt:EnableFileSystemOptimizations", bWrite, m_bEnableFileSystemOptimizations);
    XMLSyncElementValue(element, u"kzt:VerifyWrites", bWrite, m_bVerifyWrites);
    XMLSyncElementValue(element, u"kzt:RecordIfMotionDetected", bWrite, m_bRecordIfMotionDetected);
    XMLSyncElementValue(element, u"kzt:DeleteOldFiles", bWrite, m_bDeleteOldFiles);
    XMLSyncElementValue(element, u"kzt:SignFiles", bWrite, m_bSignFiles);
    XMLSyncElementValue(element, u"kzt:RecordLocations", bWrite, m_bRecordLocations);
    XMLSyncElementValue(element, u"kzt:RecordEvents", bWrite, m_bRecordEvents);
    XMLSyncElementValue(element, u"kzt:RecordVideoOnAlarm", bWrite, m_bRecordVideoOnAlarm);
    XMLSyncElementValue(element, u"kzt:RecordAudioOnAlarm", bWrite, m_bRecordAudioOnAlarm);
    XMLSyncElementValue(element, u"kzt:RecordingEventTime", bWrite, m_iRecordingEventTime);
    XMLSyncElementValue(element, u"kzt:UseNamesInFiles", bWrite, m_bUseNamesInFiles);
    XMLSyncElementValue(element, u"kzt:RecordMediaTraffic", bWrite, m_bRecordMediaTraffic);
    SyncFormat(element, u"kzt:AudioFileFormat", bWrite, m_iAudioFileFormat);
    SyncFormat(element, u"kzt:VideoFileFormat", bWrite, m_iVideoFileFormat);
    SyncFormat(element, u"kzt:AudioVideoFileFormat", bWrite, m_iAudioVideoFileFormat);

    CXMLElement encryption = SyncChild(element, u"kzt:Encryption", bWrite);
    if (encryption.IsValid())
    {
        // Enable has to be synced before the key, because the test below uses the value just read.
        // With encryption off the key is neither written nor read, so the field keeps its value in
        // memory but the saved document loses it.
        XMLSyncAttributeValue(encryption, u"kzt:Enable", bWrite, m_bEncryptionEnable);
        if (m_bEncryptionEnable)
            SyncSecretAttribute(encryption, u"kzt:Key", bWrite, m_wsEncryptionKey);
    }

    CXMLElement remote = SyncChild(element, u"kzt:RemoteFileSystem", bWrite);
    if (remote.IsValid())
    {
        // The type comes first for the same reason: it decides whether the details are handled at
        // all. With rfsNone the address, user name and password fields stay as they are, whatever
        // the element holds.
        XMLSyncEnumChild(remote, u"kzt:RemoteFileSystemType", REMOTE_FILE_SYSTEM_TYPE_NAMES, bWrite,
                         m_RemoteFileSystem.m_iType);
        if (m_RemoteFileSystem.m_iType != rfsNone)
        {
            XMLSyncElementValue(remote, u"kzt:Address", bWrite, m_RemoteFileSystem.m_wsAddress);
            XMLSyncElementValue(remote, u"kzt:UserName", bWrite, m_RemoteFileSystem.m_wsUserName);
            SyncSecretElement(remote, u"kzt:Password", bWrite, m_RemoteFileSystem.m_wsPassword);
        }
    }

    // This is an attribute of the main element, so it appears in the start tag although it is
    // synced after the children.
    XMLSyncAttributeValue(element, u"kzt:SeparateDeviceFolders", bWrite, m_bSeparateDeviceFolders);

    CXMLElement downloads = SyncChild(element, u"kzt:Downloads", bWrite);
    if (downloads.IsValid())
    {
        XMLSyncAttributeValue(downloads, u"kzt:RootDirectory", bWrite, m_wsDownloadsRootDirectory);
        XMLSyncAttributeValue(downloads, u"kzt:SeparateDeviceFolders", bWrite, m_bDownloadsSeparateDeviceFolders);
    }
}

// The result refers to the field itself, so it follows later changes to the configuration and must
// not outlive it.
const WideString& CMediaRecorderConfiguration::GetRootDirectory(int32_t iFolderKind) const
{
    if (iFolderKind == RECORDING_FOLDER_KIND_DOWNLOADS && !m_wsDownloadsRootDirectory.empty())
        return m_wsDownloadsRootDirectory;
    return m_wsRootDirectory;
}

bool CMediaRecorderConfiguration::HasSeparateDownloadsDirectory() const
{
    // The roots are compared as text: "/rec" and "/rec/" count as separate directories, and so do
    // names that differ only in case.
    return !m_wsDownloadsRootDirectory.empty() && m_wsDownloadsRootDirectory != m_wsRootDirectory;
}

WideString CMediaRecorderConfiguration::GetDownloadsDeviceFolderName(int32_t iDeviceID) const
{
    TRACE_FRAME("MRC::GDDFN");
    TRACE_WATCH(iDeviceID);
    WideString wsName;
    if (m_bDownloadsSeparateDeviceFolders && iDeviceID >= 1)
    {
        char16_t wszName[40];
        // The longest result is "Device ", ten digits and a separator, 18 units, so 40 leaves
        // ample room. With '/' as separator, id 5 gives "Device 5/".
        if (FormatWideText(wszName, 40, u"Device %d%lc", iDeviceID, GetPathSeparator()) > 0)
            wsName = wszName;
    }
    return wsName;
}

bool CMediaRecorderConfiguration::GetRecordingFolderForTime(int32_t iFolderKind, const SDateTime& date,
                                                            int32_t iDeviceID, WideString& wsRelativeFolder,
                                                            WideString& wsFullFolder) const
{
    TRACE_FRAME("MRC::GRFT");
    TRACE_WATCH(iFolderKind);
    TRACE_WATCH(iDeviceID);
    // The full folder is overwritten even when the call then fails for an empty root; the relative
    // folder is not touched in that case.
    wsFullFolder = GetRootDirectory(iFolderKind);
    if (wsFullFolder.empty())
        return false;
    // Makes a root given as "/r" and one given as "/r/" lead to the same path.
    AppendPathSeparator(wsFullFolder);
    const char16_t wcSeparator = GetPathSeparator();
    char16_t wszPart[80];
    if (iFolderKind == RECORDING_FOLDER_KIND_RECORDINGS || iFolderKind == RECORDING_FOLDER_KIND_DOWNLOADS)
    {
        // The downloads flag applies to downloads even when their own root is empty and
        // GetRootDirectory has fallen back to the recordings root.
        const bool bSeparate = iFolderKind == RECORDING_FOLDER_KIND_RECORDINGS ? m_bSeparateDeviceFolders
                                                                               : m_bDownloadsSeparateDeviceFolders;
        // Clearing lets a caller reuse the string for these two kinds. For other kinds the dated
        // part is appended to whatever is there, so the caller has to set the string again before
        // each call.
        wsRelativeFolder.clear();
        if (bSeparate && iDeviceID >= 1 && FormatWideText(wszPart, 80, u"Device %d%lc", iDeviceID, wcSeparator) > 0)
            wsRelativeFolder = wszPart;
    }
    // The month name is at most 9 units, so the dated part always fits.
    if (FormatWideText(wszPart, 80, u"%04d%lc%02d %ls%lc%02d", date.m_iYear, wcSeparator, date.m_iMonth,
                       GetMonthName(date.m_iMonth), wcSeparator, date.m_iDay) < 0)
        return false;
    // The relative part is completed first and then added whole to the root. Root "/r", device 7
    // and 5 March 2024 give "Device 7/2024/03 March/05" and "/r/Device 7/2024/03 March/05".
    wsRelativeFolder += wszPart;
    wsFullFolder += wsRelativeFolder;
    return true;
}

bool CMediaRecorderConfiguration::CreateRecordingFolderForTime(int32_t iFolderKind, const SDateTime& date,
                                                               int32_t iDeviceID, WideString& wsRelativeFolder,
                                                               WideString& wsFullFolder) const
{
    TRACE_FRAME("MRC::CRFT");
    if (!GetRecordingFolderForTime(iFolderKind, date, iDeviceID, wsRelativeFolder, wsFullFolder))
        return false;
    // Both strings are already filled here, so a false result from this step still leaves the
    // caller with the path that could not be created.
    return CreateDirectoryPath(wsFullFolder);
}
