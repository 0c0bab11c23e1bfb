/*
 * Keeps the server settings as one XML document and moves them between files and live records.
 * Administrator settings and recorder status live in the store; recorder, software updates, access
 * and logging records belong to other objects and are reached through pointers that may be null.
 * Whatever has no owner is copied into m_KeptChildren and written back on save, so that a load
 * followed by a save loses no child. Public methods take m_Mutex and call the variants ending in
 * Locked, which expect it to be held. The file paths and record pointers have to be set before
 * Load.
 */
#include "web/admin/ServerParamsStorage.h"

#include "documents/XMLRecords.h"
#include "foundation/FileAccess.h"
#include "foundation/FileSaving.h"
#include "foundation/Logging.h"
#include "foundation/OSFunctions.h"
#include "foundation/TraceFrame.h"
#include "foundation/logging/LoggingParameters.h"
#include "records/AccessPermissionTables.h"
#include "records/RecordConventions.h"
#include "records/SoftwareUpdates.h"
#include "storage/config/MediaRecorderConfiguration.h"

#include <set>

namespace
{
constexpr char16_t kAccessPermissionTablesElement[] = u"kzt:AccessPermissionTables";
// Children the store writes always, in this order after the access tables
// and the logging parameters; their owners are kept as read until they are
// built.
constexpr const char16_t* kAlwaysWrittenLists[] = {
    u"kzt:SleepManagementActions", u"kzt:DeviceBackupSettings", u"kzt:GuestDevices",
    u"kzt:VirtualDevices",         u"kzt:VirtualNetworks",
};
// Root of a document that exists only in memory; just its children are copied into the settings
// file.
constexpr char16_t kKeptRootElement[] = u"kzt:KeptChildren";
// The array also holds the terminating zero, so the writers pass a length of 3 to get the byte
// order mark alone.
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

// Every child name the fixed order places.
bool IsPlacedChild(WideStringView wsvName)
{
    // Must name each child that WriteDocumentLocked places itself, apart from the lists below. A
    // kept child missing here would be written twice: once at its place and again with the
    // children of other names.
    static const WideStringView kPlaced[] = {
        SERVER_ADMIN_SETTINGS_ELEMENT,  MEDIA_RECORDER_CONFIG_ELEMENT, SOFTWARE_UPDATES_CONFIG_ELEMENT,
        MEDIA_RECORDER_STATUS_ELEMENT,  kAccessPermissionTablesElement, LOGGING_PARAMETERS_ELEMENT,
    };
    for (WideStringView wsvPlaced : kPlaced)
    {
        if (wsvName == wsvPlaced)
            return true;
    }
    // Read from the same array the writer uses, so a list added there counts as placed without a
    // change here. The comparison is by text, not by pointer, because one side is a view.
    for (const char16_t* wszList : kAlwaysWrittenLists)
    {
        if (wsvName == wszList)
            return true;
    }
    return false;
}
}  // namespace

CServerParamsStorage::CServerParamsStorage()
{
    TRACE_FRAME("SPS::SPS");
    // Created once here, since the keep, write and parse methods use the root without checking
    // that it exists.
    m_KeptChildren.CreateRoot(kKeptRootElement, XML_PRODUCT_NAMESPACE);
}

CServerParamsStorage::~CServerParamsStorage()
{
    TRACE_FRAME("SPS::~SPS");
}

// A copy is needed because the child belongs to the document being read, which in LoadLocked ends
// with the loop pass.
void CServerParamsStorage::KeepChild(CXMLElement child)
{
    TRACE_FRAME("SPS::KC");
    m_KeptChildren.GetRoot().AddChildCopy(child);
}

// With a name it copies all kept children of that name; with an empty name, those the fixed order
// does not place. So "kzt:GuestDevices" selects the guest lists, while an unknown "kzt:Other" goes
// out only with the empty name.
void CServerParamsStorage::WriteKeptChildren(CXMLElement root, std::u16string_view wsvName)
{
    TRACE_FRAME("SPS::WKC");
    for (CXMLElement kept = m_KeptChildren.GetRoot().GetFirstChild(); kept.IsValid(); kept = kept.GetNextSibling())
    {
        if (wsvName.empty() ? !IsPlacedChild(WideStringView(kept.GetNode()->m_wszName))
                            : IsElementNamed(kept, wsvName))
            root.AddChildCopy(kept);
    }
}

// For callers that bring their own root element; the lock keeps a load or save from changing the
// records halfway through.
bool CServerParamsStorage::WriteDocument(CXMLElement root)
{
    TRACE_FRAME("SPS::WD");
    CMutualExclusionLock lock(m_Mutex);
    return WriteDocumentLocked(root);
}

// Writes the children in a fixed order, whatever order they were read in. The caller holds
// m_Mutex. On false the root may already hold some children and should not be used.
bool CServerParamsStorage::WriteDocumentLocked(CXMLElement root)
{
    TRACE_FRAME("SPS::WDL");
    if (!root.IsValid())
        return false;
    if (!m_AdminSettings.Exchange(root.AddChild(SERVER_ADMIN_SETTINGS_ELEMENT, nullptr), true))
        return false;
    // The owner's live record wins; without an owner the child is written as it was read. This
    // lets a store with no hub attached change the password and save without losing the recorder
    // settings. The same pattern repeats for the other borrowed records.
    if (m_pRecorderConfiguration)
        m_pRecorderConfiguration->Write(root);
    else
        WriteKeptChildren(root, MEDIA_RECORDER_CONFIG_ELEMENT);
    if (m_pSoftwareUpdatesConfiguration)
        m_pSoftwareUpdatesConfiguration->Write(root);
    else
        WriteKeptChildren(root, SOFTWARE_UPDATES_CONFIG_ELEMENT);
    // Has no second branch, because the status is a member of the store and is always there.
    m_RecorderStatus.Write(root);
    if (m_pAccessPermissionTables)
        m_pAccessPermissionTables->ToXML(root);
    else
        WriteKeptChildren(root, kAccessPermissionTablesElement);
    if (m_pLoggingParameters)
        m_pLoggingParameters->Write(root);
    else
        WriteKeptChildren(root, LOGGING_PARAMETERS_ELEMENT);
    CXMLElement keptRoot = m_KeptChildren.GetRoot();
    for (const char16_t* wszList : kAlwaysWrittenLists)
    {
        // A list that was never read is still written, as an empty element.
        if (keptRoot.GetChild(wszList).IsValid())
            WriteKeptChildren(root, wszList);
        else
            root.AddChild(wszList, nullptr);
    }
    // Children of any other name, in the order they were read.
    WriteKeptChildren(root, WideStringView());
    return true;
}

bool CServerParamsStorage::SaveToText(std::string& sText)
{
    TRACE_FRAME("SPS::STT");
    CMutualExclusionLock lock(m_Mutex);
    return SaveToTextLocked(sText);
}

// Builds a new document on each call, so nothing from an earlier save remains in it. The text
// carries the XML declaration but no byte order mark, which SaveLocked adds.
bool CServerParamsStorage::SaveToTextLocked(std::string& sText)
{
    TRACE_FRAME("SPS::STTL");
    CXMLDocument document;
    document.SetWriteDeclaration(true);
    CXMLElement root = document.CreateRoot(SERVER_PARAMETERS_ELEMENT, XML_PRODUCT_NAMESPACE);
    if (!WriteDocumentLocked(root))
        return false;
    return document.SaveToUtf8Text(sText);
}

bool CServerParamsStorage::Save()
{
    TRACE_FRAME("SPS::Save");
    CMutualExclusionLock lock(m_Mutex);
    return SaveLocked();
}

// The whole text is built before any file is touched, so a failure while collecting the records
// leaves the files on disk as they were.
bool CServerParamsStorage::SaveLocked()
{
    TRACE_FRAME("SPS::SaveL");
    // The path stays empty until the owner sets the data folder; until then there is nowhere to
    // save.
    if (m_wsMainFile.empty())
        return false;
    std::string sText;
    if (!SaveToTextLocked(sText))
    {
        LogText(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Settings could not be written");
        return false;
    }
    // The mark and the text go in as two pieces, without joining them first. The backup path lets
    // the former main file become the backup.
    return SaveFileAtomically(m_wsMainFile, {std::string_view(kUtf8Bom, 3), sText}, m_wsBackupFile);
}

// True means that the file existed, not that it was good: the caller has to look at root as well.
// The document comes from the caller because root points into it and must not outlive it.
bool CServerParamsStorage::LoadFile(const WideString& wsPath, CXMLDocument& document, CXMLElement& root,
                                    bool bMainFile)
{
    TRACE_FRAME("SPS::LF");
    const char16_t* wszPath = wsPath.c_str();
    TRACE_WATCH(wszPath);
    root.Reset();
    if (!FileExists(wsPath))
        return false;
    // Cleared as soon as one file exists, readable or not, so that a damaged file is not taken for
    // a first start and replaced by defaults.
    m_bFoundNoFile = false;
    root = document.LoadFromFile(wsPath);
    // A well-formed document with a foreign root counts as bad here and is logged, but root stays
    // valid, which LoadLocked uses to end its search.
    bool bGood = root.IsValid() && IsElementNamed(root, SERVER_PARAMETERS_ELEMENT);
    if (!bGood)
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Settings file %ls could not be loaded", wszPath);
    if (!bGood && bMainFile)
    {
        // Kept aside, not rotated into the backup by the next save: the
        // backup may be the last good copy.
        WideString wsCorrupt = wsPath + SERVER_PARAMETERS_CORRUPT_SUFFIX;
        // An earlier kept copy gives way, so only the latest unreadable file remains under that
        // name.
        if (FileExists(wsCorrupt))
            DeleteFileLogged(wsCorrupt);
        if (MoveFileLogged(wsPath, wsCorrupt))
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "Unreadable settings file kept as %ls",
                         wsCorrupt.c_str());
    }
    return true;
}

bool CServerParamsStorage::Load()
{
    TRACE_FRAME("SPS::Load");
    CMutualExclusionLock lock(m_Mutex);
    return LoadLocked();
}

// Tries the files in order and takes the first that parses as XML. The caller holds m_Mutex. False
// covers several cases; m_bFoundNoFile tells whether there was no file at all.
bool CServerParamsStorage::LoadLocked()
{
    TRACE_FRAME("SPS::LoadL");
    if (m_wsMainFile.empty())
        return false;
    RemoveLeftoverSaveFiles(m_wsMainFile, m_wsBackupFile);
    // The flags describe this load alone, so they are reset before the first file is tried.
    m_bFoundNoFile = true;
    m_bLoadedMainFile = false;
    m_bLoadedRecorderConfiguration = false;
    m_bLoadedSoftwareUpdatesConfiguration = false;
    // The order is the priority, and index 0 has a meaning of its own: only the main file is moved
    // aside when bad, and only it sets m_bLoadedMainFile.
    const WideString* files[] = {&m_wsMainFile, &m_wsBackupFile, &m_wsOldMainFile, &m_wsOldBackupFile};
    for (size_t i = 0; i < std::size(files); ++i)
    {
        // Without a previous data folder the third path is empty, so the search ends after the
        // main file and the backup.
        if (files[i]->empty())
            return false;
        CXMLDocument document;
        CXMLElement root;
        if (!LoadFile(*files[i], document, root, i == 0))
            continue;
        // The file was there but is not readable XML: the next one gets its turn.
        if (!root.IsValid())
            continue;
        // A document with another root ends the search.
        m_bLoaded = ParseDocumentLocked(root);
        if (m_bLoaded)
        {
            m_bLoadedMainFile = i == 0;
            // Asked of the document and not of the record pointers, because a child that went to
            // the kept children counts as loaded too. The owner adds defaults for what these flags
            // report as missing.
            m_bLoadedRecorderConfiguration = root.GetChild(MEDIA_RECORDER_CONFIG_ELEMENT).IsValid();
            m_bLoadedSoftwareUpdatesConfiguration = root.GetChild(SOFTWARE_UPDATES_CONFIG_ELEMENT).IsValid();
        }
        return m_bLoaded;
    }
    return false;
}

bool CServerParamsStorage::ParseDocument(CXMLElement root)
{
    TRACE_FRAME("SPS::PD");
    CMutualExclusionLock lock(m_Mutex);
    return ParseDocumentLocked(root);
}

// Merges and does not reset: a record whose child is absent from the document keeps its present
// values. The root name is checked first, so a foreign document changes nothing.
bool CServerParamsStorage::ParseDocumentLocked(CXMLElement root)
{
    TRACE_FRAME("SPS::PDL");
    if (!IsElementNamed(root, SERVER_PARAMETERS_ELEMENT))
        return false;
    // Kept children of a name the new document carries are replaced; the
    // others stay (an upload of one child changes only that child).
    std::set<WideString> replacedNames;
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
    {
        WideStringView wsvName(child.GetNode()->m_wszName);
        if (wsvName == SERVER_ADMIN_SETTINGS_ELEMENT)
        {
            m_AdminSettings.Exchange(child, false);
            if (m_AdminSettings.HasLegacyAdminPasswordHash())
                LogText(g_pServiceTextLogger, LOG_LEVEL_WARNING,
                        "The administrator password is stored as an unsalted hash: set it again with "
                        "--set-admin-password");
            continue;
        }
        if (wsvName == MEDIA_RECORDER_STATUS_ELEMENT)
        {
            m_RecorderStatus.Read(child);
            continue;
        }
        // The pointer is part of the condition. Without an owner the child falls through to the
        // end of the loop and is kept as XML; the three cases below work alike.
        if (wsvName == MEDIA_RECORDER_CONFIG_ELEMENT && m_pRecorderConfiguration)
        {
            m_pRecorderConfiguration->Read(child);
            continue;
        }
        if (wsvName == SOFTWARE_UPDATES_CONFIG_ELEMENT && m_pSoftwareUpdatesConfiguration)
        {
            m_pSoftwareUpdatesConfiguration->Read(child);
            continue;
        }
        if (wsvName == LOGGING_PARAMETERS_ELEMENT && m_pLoggingParameters)
        {
            m_pLoggingParameters->Read(child);
            continue;
        }
        if (wsvName == kAccessPermissionTablesElement && m_pAccessPermissionTables)
        {
            m_pAccessPermissionTables->FromXML(child);
            // Open access is the administrator's explicit choice: obeyed,
            // and said so.
            if (m_pAccessPermissionTables->AllowUnlistedUsers.load())
                LogText(g_pServiceTextLogger, LOG_LEVEL_WARNING,
                        "Settings allow unlisted users (AllowUnlistedUsers is on)");
            if (m_pAccessPermissionTables->AllowUnlistedDevices.load())
                LogText(g_pServiceTextLogger, LOG_LEVEL_WARNING,
                        "Settings allow unlisted devices (AllowUnlistedDevices is on)");
            continue;
        }
        WideString wsName(wsvName);
        // Old children are removed only when a name turns up for the first time. If one X is kept
        // and the document brings X1 and X2 under that name, X1 clears the old one and X2 is added
        // beside X1. Removing each time would leave X2 alone.
        if (replacedNames.insert(wsName).second)
            m_KeptChildren.GetRoot().RemoveChildren(wsName);
        KeepChild(child);
    }
    return true;
}

namespace
{
// The text of "kzt:ServerAdminSettings/kzt:AdminPasswordHash" of a settings root.
WideString ReadAdminPasswordHash(CXMLElement root)
{
    WideString wsHash;
    CXMLElement hash = root.GetChild(SERVER_ADMIN_SETTINGS_ELEMENT).GetChild(u"kzt:AdminPasswordHash");
    // A missing element leaves the text empty, which SeedMainFile takes as no password to carry
    // over.
    if (hash.IsValid())
        hash.GetText(wsHash);
    return wsHash;
}
}  // namespace

// Works on files only and leaves the records in memory alone, so a Load has to follow for the seed
// to take effect. True means that the main file was written.
bool CServerParamsStorage::SeedMainFile(WideStringView wsvSource)
{
    TRACE_FRAME("SPS::SMF");
    CMutualExclusionLock lock(m_Mutex);
    if (m_wsMainFile.empty())
        return false;
    // A main file that no start wrote (no recorder settings in it) holds
    // only what --set-admin-password stored: the seed still applies to it.
    WideString wsKeptHash;
    const bool bMainExists = FileExists(m_wsMainFile);
    if (bMainExists)
    {
        CXMLDocument existing;
        CXMLElement existingRoot = existing.LoadFromFile(m_wsMainFile);
        // An existing file is left alone when its root is not the settings root, or when it
        // already has recorder settings.
        if (!IsElementNamed(existingRoot, SERVER_PARAMETERS_ELEMENT) ||
            existingRoot.GetChild(MEDIA_RECORDER_CONFIG_ELEMENT).IsValid())
        {
            LogFormatted(g_pServiceTextLogger, LOG_LEVEL_STATUS, "Settings file %ls exists: the seed is not used",
                         m_wsMainFile.c_str());
            return false;
        }
        wsKeptHash = ReadAdminPasswordHash(existingRoot);
    }
    CMemBlockPtr block;
    // An empty source and a failed read both end here, before the main file is touched.
    int64_t llSize = CFileAccess::ReadWholeFile(wsvSource, block);
    if (llSize <= 0)
        return false;
    const std::string_view svText(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(llSize));
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(wsvSource);
    // The source is parsed even when its bytes are copied unchanged below, so that a file of
    // another kind never becomes the main file.
    if (!IsElementNamed(root, SERVER_PARAMETERS_ELEMENT))
    {
        WideString wsSource(wsvSource);
        LogFormatted(g_pServiceTextLogger, LOG_LEVEL_ERROR, "%ls is not a settings file", wsSource.c_str());
        return false;
    }
    // With nothing to merge the seed is written byte for byte, keeping its own layout and
    // encoding, and there is no former file to back up.
    if (!bMainExists)
        return SaveFileAtomically(m_wsMainFile, {svText});
    // The password set for this folder wins over one the seed may carry.
    if (!wsKeptHash.empty())
    {
        CXMLElement admin = root.GetOrAddChild(SERVER_ADMIN_SETTINGS_ELEMENT, nullptr, true);
        // Removing first leaves exactly one hash element, even if the seed brought its own.
        admin.RemoveChildren(u"kzt:AdminPasswordHash");
        admin.AddChild(u"kzt:AdminPasswordHash", nullptr).SetText(wsKeptHash);
    }
    std::string sText;
    document.SetWriteDeclaration(true);
    if (!document.SaveToUtf8Text(sText))
        return false;
    // The former main file, which holds only the password so far, goes to the backup path.
    if (!SaveFileAtomically(m_wsMainFile, {std::string_view(kUtf8Bom, 3), sText}, m_wsBackupFile))
        return false;
    WideString wsSource(wsvSource);
    LogFormatted(g_pServiceTextLogger, LOG_LEVEL_STATUS, "Settings file %ls seeded from %ls, its administrator "
                 "password kept", m_wsMainFile.c_str(), wsSource.c_str());
    return true;
}

// Works with or without an earlier Load. An empty password is refused before the lock is taken or
// a file is read.
bool CServerParamsStorage::SetAdminPasswordAndSave(std::string_view svPassword)
{
    TRACE_FRAME("SPS::SAPAS");
    if (svPassword.empty())
        return false;
    CMutualExclusionLock lock(m_Mutex);
    // The order of the tests counts: m_bFoundNoFile says something only after LoadLocked has run.
    // With no file at all the password goes into a new document; with a bad main file and a good
    // backup, the backup's settings are loaded and saved with the new password.
    if (!m_bLoaded && !LoadLocked() && !m_bFoundNoFile)
    {
        // Something is there but unreadable: writing now would replace it
        // with defaults.
        LogText(g_pServiceTextLogger, LOG_LEVEL_ERROR,
                "Administrator password not set: the settings file could not be loaded");
        return false;
    }
    if (!m_AdminSettings.SetAdminPassword(svPassword))
        return false;
    // The lock is already held here, so this is the Locked variant and not Save.
    return SaveLocked();
}
