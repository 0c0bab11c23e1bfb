/*
 * Remembers the last configuration, status, fences and self image of devices by id, and keeps them
 * in one folder per device when files are on. Updates only replace the copy in memory and mark it
 * changed; the files are written when the entry leaves the map, by the delayed removal, a flush or
 * destruction. Most queries ask the live source first and then the stored entry, which loads a
 * missing item from its file. The map lock covers the entries and the counts of pending removals,
 * and an entry has its own lock; where both are held, the map lock is taken first.
 */
#include "records/exchange/CaptureDeviceInformationExchange.h"

#include "documents/XMLDocument.h"
#include "documents/XMLRecords.h"
#include "foundation/FileAccess.h"
#include "foundation/OSFunctions.h"
#include "foundation/Paths.h"
#include "foundation/RefCounted.h"
#include "foundation/SideBySide.h"
#include "foundation/TextEncodings.h"
#include "foundation/TraceFrame.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/MonitorMessage.h"
#include "security/Md5Hex.h"

#include <vector>

namespace
{
// Item states.
constexpr int32_t ITEM_NOTHING = 0;
// Memory holds something the file lacks; the save functions write an item in this state and no
// other.
constexpr int32_t ITEM_CHANGED = 1;
// Also set after a load, so an item that was merely read is not written back.
constexpr int32_t ITEM_SAVED = 2;
// Availability states, kept only to see changes.
constexpr int32_t AVAILABILITY_NEW = 0;
// Stands for a reported value of zero or less.
constexpr int32_t AVAILABILITY_FULL = 1;
// Set on a disconnect alone, so the next availability report counts as a change.
constexpr int32_t AVAILABILITY_DISCONNECTED = 2;
constexpr int32_t AVAILABILITY_LIMITED = 3;

// The one event type taken here; its value goes to ApplyAvailability.
constexpr int32_t EVENT_LIMITED_DEVICE_AVAILABILITY = 28;
// Used for received and for loaded images alike, so both hashes have the same form.
constexpr int MD5_UPPER_CASE = 1;
constexpr char REMOVE_TASK_NAME[] = "remove device info from map";
// Writers of the stop's flush, and the entries that make a second one
// worth its start: each file is synced before it replaces the old one, and
// on a disk whose sync takes milliseconds thousands of devices written one
// after another took minutes, past a service manager's stop time-out.
// Writers side by side share the syncs' waits.
constexpr size_t FLUSH_WRITERS = 8;
constexpr size_t FLUSH_ENTRIES_PER_WRITER = 64;
} // namespace

// What is held for one device. The map owns one reference and a user of the entry another, so an
// entry taken out of the map lives on until its last user lets go. An entry found marked as
// removed takes no more updates through UpdateEntry.
class CDeviceInformationEntry : public virtual ISticky
{
public:
    // Builds the path text and creates nothing on disk: root D:\info and id 42 give D:\info\42.
    // The root is copied here, so a later change of the exchange's root does not reach existing
    // entries.
    explicit CDeviceInformationEntry(int32_t iDeviceID, const WideString& wsRoot) : m_iDeviceID(iDeviceID)
    {
        m_wsFolder = wsRoot;
        AppendPathSeparator(m_wsFolder);
        m_wsFolder += ToUtf16(std::to_string(iDeviceID));
    }

    // Nothing known and nothing to write.
    bool IsEmpty() const
    {
        // A known availability is enough to keep an entry. The refresh flag does not count, as it
        // is already set in a fresh entry.
        return m_iConfigState == ITEM_NOTHING && m_iStatusState == ITEM_NOTHING && m_iFencesState == ITEM_NOTHING &&
               m_iSelfImageState == ITEM_NOTHING && m_iAvailability == AVAILABILITY_NEW;
    }

    WideString FilePath(const char16_t* wszName) const
    {
        WideString wsPath = m_wsFolder;
        AppendPathSeparator(wsPath);
        wsPath += wszName;
        return wsPath;
    }

    // Guards the changing members below. Code holding it must not take the exchange's map lock,
    // because DropIfEmpty takes the two the other way round and both threads would wait for ever.
    // The id is constant and may be read without it.
    CMutualExclusion m_Lock;
    const int32_t m_iDeviceID;
    // The items have separate states, so a query loads just the item it needs and a save writes
    // just those that changed.
    int32_t m_iConfigState = ITEM_NOTHING;
    int32_t m_iStatusState = ITEM_NOTHING;
    int32_t m_iFencesState = ITEM_NOTHING;
    int32_t m_iSelfImageState = ITEM_NOTHING;
    // Asks for one image refresh at the next image query. It starts set, is cleared when a query
    // takes it or the device becomes limited or disconnected, and is set again on a change to full
    // availability.
    bool m_bSelfImageRefreshPending = true;
    // Out of the map: updates go to a fresh entry instead.
    bool m_bRemoved = false;
    int32_t m_iAvailability = AVAILABILITY_NEW;
    CCaptureDeviceConfiguration m_Config;
    CCaptureDeviceStatus m_Status;
    FencesList m_Fences;
    std::string m_SelfImage;
    WideString m_wsFolder;
    // Includes the leading dot when loaded from a file. A received one is kept as it came and
    // checked before it goes into a path.
    WideString m_wsSelfImageExtension;
    // Empty when the image is empty.
    std::string m_strSelfImageHash;
};

namespace
{
// Holds one counted reference for a scope.
class CEntryHold
{
public:
    // Takes over a reference the caller already has, as FindEntry and GetOrCreateEntry return it,
    // and adds none. Null is allowed. Declare the hold before a lock on the entry: the lock then
    // goes first, and the entry cannot be destroyed while its own lock is held.
    explicit CEntryHold(CDeviceInformationEntry* pEntry) : m_pEntry(pEntry) {}
    ~CEntryHold()
    {
        if (m_pEntry)
            m_pEntry->Release();
    }
    // A copy would release the same reference twice.
    CEntryHold(const CEntryHold&) = delete;
    CEntryHold& operator=(const CEntryHold&) = delete;
    CDeviceInformationEntry* operator->() const { return m_pEntry; }
    CDeviceInformationEntry* Get() const { return m_pEntry; }
    explicit operator bool() const { return m_pEntry != nullptr; }

private:
    CDeviceInformationEntry* m_pEntry;
};

// Called once there is something to write, so a device that was merely asked about leaves no
// folder behind.
bool MakeFolder(const CDeviceInformationEntry& entry)
{
    return CreateDirectoryPath(entry.m_wsFolder);
}

// A record inside a "kzt:Message" document.
bool SaveRecord(IXMLAble& record, const WideString& wsPath)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    record.Write(root);
    return document.SaveToFile(wsPath);
}

// Expects the layout SaveRecord makes, with the record's element as a child of the root. On false
// the caller leaves the item's state at nothing, so a later query tries the file again.
bool LoadRecord(IXMLAble& record, const WideString& wsPath, const char16_t* wszElement)
{
    if (!FileExists(wsPath))
        return false;
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(wsPath);
    if (!root.IsValid())
        return false;
    CXMLElement element = root.GetChild(wszElement);
    if (!element.IsValid())
        return false;
    record.Read(element);
    return true;
}

// Needs the entry's lock, like the other save functions. The passwords are taken out of a copy, so
// saving does not alter the record in memory. The state moves to saved only when the file was
// written.
void SaveConfig(CDeviceInformationEntry& entry)
{
    if (entry.m_iConfigState != ITEM_CHANGED || !MakeFolder(entry))
        return;
    // The folder keeps no device secret.
    CCaptureDeviceConfiguration copy = entry.m_Config;
    copy.RemovePasswords();
    copy.ConfigPassword.clear();
    if (SaveRecord(copy, entry.FilePath(DEVICE_CONFIG_FILE_NAME)))
        entry.m_iConfigState = ITEM_SAVED;
}

void SaveStatus(CDeviceInformationEntry& entry)
{
    if (entry.m_iStatusState != ITEM_CHANGED || !MakeFolder(entry))
        return;
    if (SaveRecord(entry.m_Status, entry.FilePath(DEVICE_STATUS_FILE_NAME)))
        entry.m_iStatusState = ITEM_SAVED;
}

// Here the list's own element is the root, without the message element around it, and LoadFences
// reads it back the same way. The last argument of SyncFencesList chooses writing (true) or
// reading (false).
void SaveFences(CDeviceInformationEntry& entry)
{
    if (entry.m_iFencesState != ITEM_CHANGED || !MakeFolder(entry))
        return;
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(FENCES_ELEMENT, XML_PRODUCT_NAMESPACE);
    SyncFencesList(entry.m_Fences, root, true);
    if (document.SaveToFile(entry.FilePath(DEVICE_FENCES_FILE_NAME)))
        entry.m_iFencesState = ITEM_SAVED;
}

void SaveSelfImage(CDeviceInformationEntry& entry)
{
    if (entry.m_iSelfImageState != ITEM_CHANGED)
        return;
    // The extension becomes part of a path: an unsafe one writes nothing.
    if (!CCaptureDeviceInformationExchange::IsSafeImageExtension(entry.m_wsSelfImageExtension) || !MakeFolder(entry))
        return;
    const WideString wsPath = entry.FilePath((WideString(DEVICE_SELF_IMAGE_FILE_NAME) + entry.m_wsSelfImageExtension).c_str());
    bool bDone = false;
    // A write that stores fewer bytes than the image has does not count as done. An empty image is
    // kept as the absence of a file: the old one is deleted, and one already missing is fine.
    if (!entry.m_SelfImage.empty())
        bDone = CFileAccess::WriteWholeFile(wsPath, entry.m_SelfImage.data(),
                                            static_cast<int64_t>(entry.m_SelfImage.size())) ==
                static_cast<int64_t>(entry.m_SelfImage.size());
    else
        bDone = !FileExists(wsPath) || DeleteFileLogged(wsPath);
    if (bDone)
        entry.m_iSelfImageState = ITEM_SAVED;
}

// The entry leaves the map: its changes are written (with files) and later
// updates find it marked.
void SaveAndMarkRemoved(CDeviceInformationEntry& entry, bool bFiles)
{
    // The mark and the writing share one hold of the lock. An update that was waiting for it sees
    // the mark afterwards and goes to a fresh entry; otherwise it could change this one after its
    // files were written and be lost. The mark is set with files off too, for the same reason.
    CMutualExclusionLock lock(&entry.m_Lock);
    entry.m_bRemoved = true;
    if (!bFiles)
        return;
    SaveConfig(entry);
    SaveStatus(entry);
    SaveFences(entry);
    SaveSelfImage(entry);
}

// Reads the file only while nothing is known, so an older file cannot replace an update already
// received.
void LoadConfig(CDeviceInformationEntry& entry)
{
    if (entry.m_iConfigState == ITEM_NOTHING &&
        LoadRecord(entry.m_Config, entry.FilePath(DEVICE_CONFIG_FILE_NAME), CAPTURE_DEVICE_CONFIG_ELEMENT))
        entry.m_iConfigState = ITEM_SAVED;
}

void LoadStatus(CDeviceInformationEntry& entry)
{
    if (entry.m_iStatusState == ITEM_NOTHING &&
        LoadRecord(entry.m_Status, entry.FilePath(DEVICE_STATUS_FILE_NAME), CAPTURE_DEVICE_STATUS_ELEMENT))
        entry.m_iStatusState = ITEM_SAVED;
}

// A file with a valid root counts as loaded even when it lists no fences; the query is then
// answered with an empty list.
void LoadFences(CDeviceInformationEntry& entry)
{
    if (entry.m_iFencesState != ITEM_NOTHING)
        return;
    const WideString wsPath = entry.FilePath(DEVICE_FENCES_FILE_NAME);
    if (!FileExists(wsPath))
        return;
    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(wsPath);
    if (!root.IsValid())
        return;
    SyncFencesList(entry.m_Fences, root, false);
    entry.m_iFencesState = ITEM_SAVED;
}

// The extension is stored nowhere but in the file's name, so the folder is searched for it. The
// first file with the right prefix and an acceptable extension ends the search.
void LoadSelfImage(CDeviceInformationEntry& entry)
{
    if (entry.m_iSelfImageState != ITEM_NOTHING)
        return;
    std::vector<WideString> names;
    if (ListFiles(entry.m_wsFolder, u"*", names) <= 0)
        return;
    const WideString wsPrefix = WideString(DEVICE_SELF_IMAGE_FILE_NAME) + u".";
    for (const WideString& wsName : names)
    {
        if (wsName.size() < 11 || wsName.compare(0, wsPrefix.size(), wsPrefix) != 0)
            continue;
        // Starts one character before the prefix's end to keep the dot: a name ending in .jpg
        // gives ".jpg", the form IsSafeImageExtension and the save expect.
        const WideString wsExtension = wsName.substr(wsPrefix.size() - 1);
        if (!CCaptureDeviceInformationExchange::IsSafeImageExtension(wsExtension))
            continue;
        CMemBlockPtr block;
        // A result of zero or less gives an empty image, and the hash then stays empty as well.
        // The hash is not stored on disk, so it is worked out again from the bytes.
        const int64_t llRead = CFileAccess::ReadWholeFile(entry.FilePath(wsName.c_str()), block);
        entry.m_SelfImage.assign(reinterpret_cast<const char*>(block.GetData()),
                                 llRead > 0 ? static_cast<size_t>(llRead) : 0);
        entry.m_wsSelfImageExtension = wsExtension;
        entry.m_strSelfImageHash.clear();
        if (!entry.m_SelfImage.empty())
            Md5HexDigest(entry.m_SelfImage.data(), static_cast<int32_t>(entry.m_SelfImage.size()), MD5_UPPER_CASE,
                         entry.m_strSelfImageHash);
        entry.m_iSelfImageState = ITEM_SAVED;
        return;
    }
}
} // namespace

CCaptureDeviceInformationExchange::CCaptureDeviceInformationExchange()
{
    TRACE_FRAME("CDIE::CDIE");
}

CCaptureDeviceInformationExchange::~CCaptureDeviceInformationExchange()
{
    TRACE_FRAME("CDIE::~CDIE");
    WithdrawRemovals();
    if (m_bFilesEnabled)
        SaveAllAndClear();
    CMutualExclusionLock lock(&m_MapLock);
    // With files on, the map is already empty here. This gives back the map's references when the
    // exchange worked in memory only.
    for (auto& [iDeviceID, pEntry] : m_Entries)
        pEntry->Release();
    m_Entries.clear();
    lock.Unlock();
    ReleaseSticky(&m_pScheduler);
    m_pScheduler = nullptr;
}

// Call it before entries are made, since they copy the root folder when created. An empty folder
// name turns files off. Without a hub no scheduler is set here, and a disconnect then removes the
// entry at once unless SetScheduler supplied one.
void CCaptureDeviceInformationExchange::Init(const WideString& wsFolder)
{
    TRACE_FRAME("CDIE::Init");
    IMessagingHub* pHub = GetProtocolManagement();
    if (pHub)
        SetScheduler(pHub->GetStorageScheduler());
    CMutualExclusionLock lock(&m_MapLock);
    m_wsRootFolder = wsFolder;
    m_bFilesEnabled = !wsFolder.empty();
}

void CCaptureDeviceInformationExchange::SetScheduler(IScheduler* pScheduler)
{
    TRACE_FRAME("CDIE::SS");
    // Must come before the pointer changes: waiting tasks are found through the old scheduler, and
    // each holds a reference to this exchange.
    WithdrawRemovals();
    AssignSticky(&m_pScheduler, pScheduler);
}

int32_t CCaptureDeviceInformationExchange::GetEntryCount()
{
    TRACE_FRAME("CDIE::GEC");
    CMutualExclusionLock lock(&m_MapLock);
    return static_cast<int32_t>(m_Entries.size());
}

void CCaptureDeviceInformationExchange::Flush()
{
    TRACE_FRAME("CDIE::Fl");
    // No removal may run on the exchange after this: the entries are written
    // here and now.
    WithdrawRemovals();
    // With files off the entries stay in the map and go on answering.
    if (m_bFilesEnabled)
        SaveAllAndClear();
}

// Accepts a dot followed by one to eight ASCII letters or digits: ".jpg" passes, "." is too short,
// and ".tar.gz" fails at its second dot. No path separator or further dot can therefore get into
// the file name.
bool CCaptureDeviceInformationExchange::IsSafeImageExtension(WideStringView wsvExtension)
{
    if (wsvExtension.size() < 2 || wsvExtension.size() > 9 || wsvExtension[0] != u'.')
        return false;
    for (size_t i = 1; i < wsvExtension.size(); ++i)
    {
        const char16_t c = wsvExtension[i];
        const bool bAlnum = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        if (!bAlnum)
            return false;
    }
    return true;
}

// Gives null for an unknown device, otherwise a reference the caller must release. It is added
// under the map lock, so a removal cannot free the entry between the lookup and the AddRef.
CDeviceInformationEntry* CCaptureDeviceInformationExchange::FindEntry(int32_t iDeviceID)
{
    TRACE_FRAME("CDIE::FE");
    CMutualExclusionLock lock(&m_MapLock);
    auto it = m_Entries.find(iDeviceID);
    if (it == m_Entries.end())
        return nullptr;
    it->second->AddRef();
    return it->second;
}

CDeviceInformationEntry* CCaptureDeviceInformationExchange::GetOrCreateEntry(int32_t iDeviceID)
{
    TRACE_FRAME("CDIE::GOCE");
    CMutualExclusionLock lock(&m_MapLock);
    auto it = m_Entries.find(iDeviceID);
    if (it == m_Entries.end())
    {
        CDeviceInformationEntry* pEntry =
            new AutoDeleteThreadObjectImpl<CDeviceInformationEntry>(iDeviceID, m_wsRootFolder);
        pEntry->AddRef(); // the map's
        it = m_Entries.emplace(iDeviceID, pEntry).first;
    }
    // The caller's reference. A new entry leaves here with two, the map's and this one.
    it->second->AddRef();
    return it->second;
}

// A query with files on makes an entry for whatever id it is given; this takes it out again when
// nothing was found, so that ids without data do not pile up. The caller must still hold its own
// reference.
void CCaptureDeviceInformationExchange::DropIfEmpty(CDeviceInformationEntry* pEntry)
{
    TRACE_FRAME("CDIE::DIE");
    CDeviceInformationEntry* pDropped = nullptr;
    {
        CMutualExclusionLock lock(&m_MapLock);
        auto it = m_Entries.find(pEntry->m_iDeviceID);
        // The id may be gone or belong to a newer entry by now, and that one must stay.
        if (it == m_Entries.end() || it->second != pEntry)
            return;
        // With both locks held, no update can fill the entry between the test and the erase. One
        // already waiting for the entry's lock finds the mark and starts again.
        CMutualExclusionLock entryLock(&pEntry->m_Lock);
        if (!pEntry->IsEmpty())
            return;
        pEntry->m_bRemoved = true;
        m_Entries.erase(it);
        pDropped = pEntry;
    }
    // Gives back the map's reference once both locks are free, so the entry is not destroyed with
    // its lock held.
    pDropped->Release();
}

// Null when there is no hub, when the hub does not offer these queries, or when it is this very
// object; the stored entry then has to answer.
IHasLastDeviceStatus* CCaptureDeviceInformationExchange::GetLiveSource()
{
    IMessagingHub* pHub = GetProtocolManagement();
    if (!pHub)
        return nullptr;
    IHasLastDeviceStatus* pLive = dynamic_cast<IHasLastDeviceStatus*>(pHub);
    // The hub hands its questions on to its provider, which may be this
    // exchange: never ask ourselves.
    return pLive == static_cast<IHasLastDeviceStatus*>(this) ? nullptr : pLive;
}

namespace
{
// Live queries under way on this thread.
thread_local int t_iLiveQueries = 0;
} // namespace

// Breaks the circle between hub and provider. A status query raises the count to 1 and asks the
// hub; if the hub passes it back here on the same thread, the inner call sees 1, returns false and
// answers from the entry. The count is per thread, so queries on other threads still reach the
// live source.
template <typename F>
bool CCaptureDeviceInformationExchange::AskLive(F&& ask)
{
    IHasLastDeviceStatus* pLive = GetLiveSource();
    // A hub that hands its questions back to its provider (this exchange)
    // must not send them round again.
    if (!pLive || t_iLiveQueries > 0)
        return false;
    ++t_iLiveQueries;
    const bool bAnswered = ask(*pLive);
    --t_iLiveQueries;
    return bAnswered;
}

void CCaptureDeviceInformationExchange::ScheduleRemoval(int32_t iDeviceID)
{
    TRACE_FRAME("CDIE::SR");
    IScheduler* pScheduler = m_pScheduler;
    if (!pScheduler)
        return;
    // Takes back a removal already waiting for this device, so the delay starts anew: with 60 s,
    // queries at 0 s and 50 s lead to a removal at 110 s. Without a scheduler nothing is armed and
    // the entry stays until something else removes it.
    pScheduler->RemoveTasks(nullptr, &CCaptureDeviceInformationExchange::TaskRemoveDeviceInfo, this, iDeviceID);
    // Each waiting task holds the exchange; the run or the abort drops it.
    AddRef();
    // The reference and the count come before Schedule, because the task may run, and give both
    // back, before that call returns.
    CountRemoval(iDeviceID, 1);
    pScheduler->Schedule(DEVICE_INFO_KEEP_MICROSECONDS, REMOVE_TASK_NAME, nullptr,
                         &CCaptureDeviceInformationExchange::TaskRemoveDeviceInfo,
                         &CCaptureDeviceInformationExchange::AbortRemoveDeviceInfo, this, iDeviceID);
}

// The id stays counted until the entry has been written, so WithdrawRemovals still lists it
// meanwhile. The release comes last because it may destroy the exchange.
void CCaptureDeviceInformationExchange::TaskRemoveDeviceInfo(IScheduler*, void* pParameter, int32_t iValue, bool*)
{
    TRACE_FRAME("CDIE::TRDI");
    auto* pExchange = static_cast<CCaptureDeviceInformationExchange*>(pParameter);
    pExchange->RemoveEntry(iValue);
    pExchange->CountRemoval(iValue, -1);
    pExchange->Release();
}

// For a task that will not run: gives back its count and reference and leaves the entry alone.
void CCaptureDeviceInformationExchange::AbortRemoveDeviceInfo(IScheduler*, void* pParameter, int32_t iValue)
{
    TRACE_FRAME("CDIE::ARDI");
    auto* pExchange = static_cast<CCaptureDeviceInformationExchange*>(pParameter);
    pExchange->CountRemoval(iValue, -1);
    pExchange->Release();
}

void CCaptureDeviceInformationExchange::WithdrawRemovals()
{
    TRACE_FRAME("CDIE::WR");
    IScheduler* pScheduler = m_pScheduler;
    if (!pScheduler)
        return;
    // Only this exchange's tasks, by device id: others may share the
    // scheduler. Each removal aborts the task, which drops its count.
    std::vector<int32_t> ids;
    {
        // The ids are copied first. An aborted task calls CountRemoval, which takes this lock and
        // erases from the very map being walked.
        CMutualExclusionLock lock(&m_MapLock);
        for (const auto& [iDeviceID, iCount] : m_PendingRemovals)
            ids.push_back(iDeviceID);
    }
    // Repeated until nothing is found. Taking back and scheduling are two steps in
    // ScheduleRemoval, so two threads may have left more than one task for the same id.
    for (int32_t iDeviceID : ids)
        while (pScheduler->RemoveTasks(nullptr, &CCaptureDeviceInformationExchange::TaskRemoveDeviceInfo, this,
                                       iDeviceID))
        {
        }
}

// An id is listed only while its count is above zero. Arming again takes it from 1 to 0, which
// erases it, and then back to 1 as a new element. The reference iCount is dead after the erase.
void CCaptureDeviceInformationExchange::CountRemoval(int32_t iDeviceID, int32_t iChange)
{
    CMutualExclusionLock lock(&m_MapLock);
    int32_t& iCount = m_PendingRemovals[iDeviceID];
    iCount += iChange;
    if (iCount <= 0)
        m_PendingRemovals.erase(iDeviceID);
}

// Takes over the map's reference and saves outside the map lock, so slow file writing does not
// hold up other devices. An id without an entry is ignored, as a removal may be armed for a device
// nothing is known of.
void CCaptureDeviceInformationExchange::RemoveEntry(int32_t iDeviceID)
{
    TRACE_FRAME("CDIE::RE");
    CDeviceInformationEntry* pEntry = nullptr;
    {
        CMutualExclusionLock lock(&m_MapLock);
        auto it = m_Entries.find(iDeviceID);
        if (it == m_Entries.end())
            return;
        pEntry = it->second;
        m_Entries.erase(it);
    }
    SaveAndMarkRemoved(*pEntry, m_bFilesEnabled);
    pEntry->Release();
}

void CCaptureDeviceInformationExchange::SaveAllAndClear()
{
    TRACE_FRAME("CDIE::SAAC");
    std::vector<CDeviceInformationEntry*> entries;
    {
        // Out of the map first: an update meanwhile makes a fresh entry, as
        // it would after the flush.
        CMutualExclusionLock lock(&m_MapLock);
        entries.reserve(m_Entries.size());
        // The map's references move into the list without an AddRef and are released at the end.
        for (auto& [iDeviceID, pEntry] : m_Entries)
            entries.push_back(pEntry);
        m_Entries.clear();
    }
    // Ids are unique in the map, so no two writers of one flush share a folder. The writers use
    // the local list by reference, and the releases below rely on their having finished when the
    // call returns.
    RunSideBySide(entries.size(), FLUSH_WRITERS, FLUSH_ENTRIES_PER_WRITER,
                  [&entries](size_t i) { SaveAndMarkRemoved(*entries[i], true); });
    for (CDeviceInformationEntry* pEntry : entries)
        pEntry->Release();
}

template <typename F>
void CCaptureDeviceInformationExchange::UpdateEntry(int32_t iDeviceID, F&& update)
{
    // An entry taken out of the map meanwhile (dropped, or removed and
    // written) is not written to: the update goes to the fresh one.
    for (;;)
    {
        // A marked entry is not found again here: RemoveEntry and SaveAllAndClear take it out of
        // the map before marking it, and DropIfEmpty does both under the map lock. The next round
        // therefore gets a fresh one. The update runs under the entry's lock and must not call
        // anything that takes the map lock.
        CEntryHold entry(GetOrCreateEntry(iDeviceID));
        CMutualExclusionLock lock(&entry->m_Lock);
        if (entry->m_bRemoved)
            continue;
        update(*entry.Get());
        return;
    }
}

// Replaces the whole record in memory. However many updates arrive while the entry is in the map,
// the file is written once, when it leaves.
void CCaptureDeviceInformationExchange::AcceptCaptureDeviceConfig(const CCaptureDeviceConfiguration& config)
{
    TRACE_FRAME("CDIE::ACDC");
    UpdateEntry(config.DeviceID, [&](CDeviceInformationEntry& entry) {
        entry.m_Config = config;
        // The device's passwords are never kept here, in memory or on disk.
        entry.m_Config.RemovePasswords();
        entry.m_iConfigState = ITEM_CHANGED;
    });
}

void CCaptureDeviceInformationExchange::AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status)
{
    TRACE_FRAME("CDIE::ACDS");
    UpdateEntry(status.DeviceID, [&](CDeviceInformationEntry& entry) {
        entry.m_Status = status;
        entry.m_iStatusState = ITEM_CHANGED;
    });
}

// Zero or less means full and anything above limited: 0 gives full, 5 gives limited. A device
// without an entry gets none, since availability alone is nothing to answer a query with.
void CCaptureDeviceInformationExchange::ApplyAvailability(int32_t iDeviceID, int64_t llValue)
{
    TRACE_FRAME("CDIE::AA");
    CEntryHold entry(FindEntry(iDeviceID));
    if (!entry)
        return;
    const int32_t iState = llValue <= 0 ? AVAILABILITY_FULL : AVAILABILITY_LIMITED;
    CMutualExclusionLock lock(&entry->m_Lock);
    // A repeated report leaves the refresh flag alone, so a device that keeps reporting full
    // availability is not asked for its image again and again.
    if (iState == entry->m_iAvailability)
        return;
    entry->m_iAvailability = iState;
    entry->m_bSelfImageRefreshPending = iState == AVAILABILITY_FULL;
}

void CCaptureDeviceInformationExchange::AcceptCaptureDeviceStatusExtension(
    const CCaptureDeviceStatusExtension& extension)
{
    TRACE_FRAME("CDIE::ACDSE");
    ApplyAvailability(extension.DeviceID, extension.GetOnline());
}

void CCaptureDeviceInformationExchange::HandleDeviceEvent(const SCaptureDeviceEvent& event)
{
    TRACE_FRAME("CDIE::HDE");
    if (event.Type == EVENT_LIMITED_DEVICE_AVAILABILITY)
        ApplyAvailability(event.DeviceID, event.Value);
}

void CCaptureDeviceInformationExchange::HandleDeviceDisconnected(int32_t iDeviceID)
{
    TRACE_FRAME("CDIE::HDD");
    // With no scheduler there can be no later removal, so the entry is written and dropped now.
    if (!m_pScheduler)
    {
        RemoveEntry(iDeviceID);
        return;
    }
    {
        // The scope ends the entry's lock before ScheduleRemoval, which takes the map lock.
        CEntryHold entry(FindEntry(iDeviceID));
        if (entry)
        {
            CMutualExclusionLock lock(&entry->m_Lock);
            if (entry->m_iAvailability != AVAILABILITY_DISCONNECTED)
            {
                entry->m_bSelfImageRefreshPending = false;
                entry->m_iAvailability = AVAILABILITY_DISCONNECTED;
            }
        }
    }
    ScheduleRemoval(iDeviceID);
}

void CCaptureDeviceInformationExchange::HandleDeviceGeofences(int32_t iDeviceID, const FencesList& fences)
{
    TRACE_FRAME("CDIE::HDG");
    UpdateEntry(iDeviceID, [&](CDeviceInformationEntry& entry) {
        entry.m_Fences = fences;
        entry.m_iFencesState = ITEM_CHANGED;
    });
}

void CCaptureDeviceInformationExchange::HandleSelfImageUpdate(SMonitorMessage& message)
{
    TRACE_FRAME("CDIE::HSIU");
    // Missing data or a size not above zero counts as an empty image. It is still marked as a
    // change, so the save can delete the stored file.
    const size_t uiSize = message.Data && message.DataSize > 0 ? static_cast<size_t>(message.DataSize) : 0;
    std::string strHash;
    // Hashed before the entry is locked, so queries for this device do not wait for it.
    if (uiSize > 0)
        Md5HexDigest(message.Data, static_cast<int32_t>(uiSize), MD5_UPPER_CASE, strHash);
    UpdateEntry(message.DeviceID, [&](CDeviceInformationEntry& entry) {
        entry.m_SelfImage.assign(reinterpret_cast<const char*>(message.Data), uiSize);
        entry.m_strSelfImageHash = strHash;
        entry.m_wsSelfImageExtension = message.MediaFileExtension;
        entry.m_iSelfImageState = ITEM_CHANGED;
    });
}

// The stored side of a query: the entry answers after loading its item when
// files are on. Then the 60 s removal is armed again for the queries that
// count (configuration, name, status), and an entry that turned out to hold
// nothing leaves the map.
template <typename F>
bool CCaptureDeviceInformationExchange::AnswerFromEntry(int32_t iDeviceID, bool bArmsRemoval, F&& answer)
{
    // With files on an entry is needed to load into, even for an id not seen before. With files
    // off an unknown device has nothing to offer, and no entry is made.
    CEntryHold entry(m_bFilesEnabled ? GetOrCreateEntry(iDeviceID) : FindEntry(iDeviceID));
    if (!entry)
        return false;
    bool bAnswered = false;
    {
        CMutualExclusionLock lock(&entry->m_Lock);
        bAnswered = answer(*entry.Get(), m_bFilesEnabled);
    }
    // Done after the entry's lock is gone, since arming takes the map lock. A query without an
    // answer does not prolong the entry's stay.
    if (bAnswered && bArmsRemoval)
        ScheduleRemoval(iDeviceID);
    DropIfEmpty(entry.Get());
    return bAnswered;
}

// The item's state after the load decides. When the stored side has nothing, it returns false and
// leaves the output as it was.
bool CCaptureDeviceInformationExchange::GetLastDeviceConfig(int32_t iDeviceID, CCaptureDeviceConfiguration& config)
{
    TRACE_FRAME("CDIE::GLDC");
    if (AskLive([&](IHasLastDeviceStatus& live) { return live.GetLastDeviceConfig(iDeviceID, config); }))
        return true;
    return AnswerFromEntry(iDeviceID, true, [&](CDeviceInformationEntry& entry, bool bLoad) {
        if (bLoad)
            LoadConfig(entry);
        if (entry.m_iConfigState == ITEM_NOTHING)
            return false;
        config = entry.m_Config;
        return true;
    });
}

// Passes false for arming: a fence query neither starts nor extends the removal delay.
bool CCaptureDeviceInformationExchange::GetLastDeviceFences(int32_t iDeviceID, std::vector<SFence>& fences)
{
    TRACE_FRAME("CDIE::GLDF");
    if (AskLive([&](IHasLastDeviceStatus& live) { return live.GetLastDeviceFences(iDeviceID, fences); }))
        return true;
    return AnswerFromEntry(iDeviceID, false, [&](CDeviceInformationEntry& entry, bool bLoad) {
        if (bLoad)
            LoadFences(entry);
        if (entry.m_iFencesState == ITEM_NOTHING)
            return false;
        fences = entry.m_Fences;
        return true;
    });
}

// The name is part of the status record, so the status file is what gets loaded.
bool CCaptureDeviceInformationExchange::GetLastDeviceName(int32_t iDeviceID, WideString& wsName)
{
    TRACE_FRAME("CDIE::GLDN");
    if (AskLive([&](IHasLastDeviceStatus& live) { return live.GetLastDeviceName(iDeviceID, wsName); }))
        return true;
    return AnswerFromEntry(iDeviceID, true, [&](CDeviceInformationEntry& entry, bool bLoad) {
        if (bLoad)
            LoadStatus(entry);
        if (entry.m_iStatusState == ITEM_NOTHING)
            return false;
        wsName = entry.m_Status.Name;
        return true;
    });
}

bool CCaptureDeviceInformationExchange::GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status)
{
    TRACE_FRAME("CDIE::GLDS");
    if (AskLive([&](IHasLastDeviceStatus& live) { return live.GetLastDeviceStatus(iDeviceID, status); }))
        return true;
    return AnswerFromEntry(iDeviceID, true, [&](CDeviceInformationEntry& entry, bool bLoad) {
        if (bLoad)
            LoadStatus(entry);
        if (entry.m_iStatusState == ITEM_NOTHING)
            return false;
        status = entry.m_Status;
        return true;
    });
}

bool CCaptureDeviceInformationExchange::GetDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, WideString& wsName)
{
    TRACE_FRAME("CDIE::GDFN");
    if (AskLive([&](IHasLastDeviceStatus& live) { return live.GetDeviceFenceName(iDeviceID, iFenceIndex, wsName); }))
        return true;
    return AnswerFromEntry(iDeviceID, false, [&](CDeviceInformationEntry& entry, bool bLoad) {
        if (bLoad)
            LoadFences(entry);
        if (entry.m_iFencesState == ITEM_NOTHING)
            return false;
        // Fences may be known and the index still not be among them; the result is then that of
        // the name lookup.
        return GetFenceName(entry.m_Fences, iFenceIndex, wsName);
    });
}

// Answers from the stored entry without asking the live source, and may ask the device for a newer
// image. The caller gets the image held now; a newer one arrives later through
// HandleSelfImageUpdate.
bool CCaptureDeviceInformationExchange::GetLastDeviceSelfImageWithHash(int32_t iDeviceID, std::string& image,
                                                                       WideString& wsExtension, std::string& strHash)
{
    TRACE_FRAME("CDIE::GLDSI");
    CEntryHold entry(m_bFilesEnabled ? GetOrCreateEntry(iDeviceID) : FindEntry(iDeviceID));
    if (!entry)
        return false;
    bool bAnswered = false;
    bool bRefresh = false;
    {
        CMutualExclusionLock lock(&entry->m_Lock);
        if (m_bFilesEnabled)
            LoadSelfImage(*entry.Get());
        if (entry->m_iSelfImageState != ITEM_NOTHING)
        {
            image = entry->m_SelfImage;
            wsExtension = entry->m_wsSelfImageExtension;
            strHash = entry->m_strSelfImageHash;
            bAnswered = true;
        }
        // A device the exchange knows nothing of is not asked: the id may
        // come from any outside request.
        if (m_bFilesEnabled && !entry->IsEmpty())
        {
            // Taken and cleared under the lock, so of several queries at once only one sends the
            // command. The first query for a known device sends it and the second does not; after
            // a change to limited and back to full, the next one sends it again. This does not
            // depend on an image being held.
            bRefresh = entry->m_bSelfImageRefreshPending;
            entry->m_bSelfImageRefreshPending = false;
        }
    }
    DropIfEmpty(entry.Get());
    if (bRefresh)
    {
        // The device sends a newer image when the hash differs.
        SCaptureDeviceCommand command;
        command.Type = COMMAND_GET_SELF_IMAGE_UPDATE;
        command.DeviceID = iDeviceID;
        command.Hash = strHash;
        SendDeviceCommand(command, true);
    }
    return bAnswered;
}

// The name is the fixed base name plus the extension, as in the device's folder, but without a
// path.
bool CCaptureDeviceInformationExchange::GetLastDeviceSelfImage(int32_t iDeviceID, std::string& image,
                                                               WideString& wsName, WideString& wsExtension)
{
    TRACE_FRAME("CDIE::GLDSI2");
    std::string strHash;
    if (!GetLastDeviceSelfImageWithHash(iDeviceID, image, wsExtension, strHash))
        return false;
    wsName = WideString(DEVICE_SELF_IMAGE_FILE_NAME) + wsExtension;
    return true;
}

// Gives null when the folder name is empty or the folder cannot be made. Otherwise the caller owns
// one reference, which StopDeviceInformationExchange gives back.
CCaptureDeviceInformationExchange* CreateDeviceInformationExchange(IMessagingHub* pHub, const WideString& wsFolder)
{
    TRACE_FRAME("CDIE::Create");
    if (wsFolder.empty() || !CreateDirectoryLogged(wsFolder))
        return nullptr;
    CCaptureDeviceInformationExchange* pExchange =
        new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>();
    pExchange->AddRef();
    // Must precede Init, which gets the scheduler from the hub set here. Registering comes last,
    // so the first message finds folder and scheduler in place.
    pExchange->SetProtocolManagement(pHub);
    pExchange->Init(wsFolder);
    if (pHub)
        pHub->RegisterMonitorHandler(pExchange);
    return pExchange;
}

// A step apart from creation: a registered exchange already collects updates, and from here on the
// hub also turns to it for stored answers.
void UseDeviceInformationExchange(IMessagingHub* pHub, CCaptureDeviceInformationExchange* pExchange)
{
    TRACE_FRAME("CDIE::Use");
    if (pHub && pExchange)
        pHub->SetLastDeviceStatusProvider(pExchange);
}

void StopDeviceInformationExchange(IMessagingHub* pHub, CCaptureDeviceInformationExchange*& pExchange)
{
    TRACE_FRAME("CDIE::Stop");
    if (!pExchange)
        return;
    // Comes first, making the hub its own provider again, so its queries no longer lead to the
    // exchange while that is being emptied.
    if (pHub)
        pHub->SetLastDeviceStatusProvider(dynamic_cast<IHasLastDeviceStatus*>(pHub));
    pExchange->Flush();
    // The hub keeps the handler registered until it goes: the exchange lets
    // go of the hub and its scheduler, so neither holds the other alive, and
    // anything arriving late is written at once.
    pExchange->SetScheduler(nullptr);
    pExchange->ReleaseProtocolManagement();
    // Gives back the reference from creation. The caller's pointer is cleared as well, so a second
    // stop does nothing.
    pExchange->Release();
    pExchange = nullptr;
}
