#pragma once
// The settings document "ServerParameters.xml" (root "kzt:ServerParameters")
// in the data folder: the administrator's server-wide settings, the records
// other parts own and the document carries, one backup generation beside it.
//
// Saving never truncates the file in place: the whole document goes to a
// temporary file that replaces the main file only once it is complete on
// disk (foundation/FileSaving.h), the previous main file becoming the backup.
// A main file that does not load is set aside as "<main>.corrupt" so that a
// later save never rotates a good backup away. Children whose owners are not
// present (records built later, or a store used without the hub) are kept as
// they were read and written back unchanged. The file is readable by the
// service's account only; the private key is kept protected under the
// machine's secret (security/DataProtection.h).

#include "documents/XMLDocument.h"
#include "foundation/MutualExclusion.h"
#include "foundation/WideText.h"
#include "records/MediaRecorderStatus.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

class CAccessPermissionTables;
class CMediaRecorderConfiguration;
class CSoftwareUpdatesConfiguration;
struct SLoggingParameters;

constexpr char16_t SERVER_PARAMETERS_ELEMENT[] = u"kzt:ServerParameters";
constexpr char16_t SERVER_ADMIN_SETTINGS_ELEMENT[] = u"kzt:ServerAdminSettings";
constexpr char16_t SERVER_LIMITS_ELEMENT[] = u"kzt:Limits";
constexpr char16_t SERVER_PARAMETERS_FILE_NAME[] = u"ServerParameters.xml";
constexpr char16_t SERVER_PARAMETERS_BACKUP_FILE_NAME[] = u"ServerParameters.bak";
// Appended to the main file's name when it is set aside unreadable.
constexpr char16_t SERVER_PARAMETERS_CORRUPT_SUFFIX[] = u".corrupt";

// Something whose state is written to disk on request (the settings store).
class ISaveable
{
public:
    virtual bool Save() = 0;

protected:
    ~ISaveable() = default;
};

// Limits on what peers may send, under "kzt:ServerAdminSettings/kzt:Limits".
// Each is read by the connection code on many threads while the pages may
// change it: relaxed atomics. A value missing from the document keeps its
// default; one outside its field's range is refused with a warning and the
// current value stays.
struct SServerLimits
{
    SServerLimits() = default;
    SServerLimits(const SServerLimits& other) { *this = other; }
    SServerLimits& operator=(const SServerLimits& other);

    // Largest body of one TCP frame (bytes): "kzt:FrameBodyBytes".
    std::atomic<int32_t> m_iFrameBodyBytes{16 * 1024 * 1024};
    // Largest XML text after inflating a compressed frame: "kzt:InflatedXMLBytes".
    std::atomic<int32_t> m_iInflatedXMLBytes{16 * 1024 * 1024};
    // Largest XML text message on a text link: "kzt:XMLTextMessageBytes".
    std::atomic<int32_t> m_iXMLTextMessageBytes{1024 * 1024};
    // Links of one remote address that have not yet identified themselves:
    // "kzt:UnfinishedLinksPerAddress".
    std::atomic<int32_t> m_iUnfinishedLinksPerAddress{64};
    // Connections the system holds for the TCP servers until they are
    // accepted: "kzt:ListenBacklog" (the system caps it at its maximum).
    std::atomic<int32_t> m_iListenBacklog{4096};
    // Seconds a link may stay silent before it is dropped: "kzt:DisconnectionSeconds".
    std::atomic<int32_t> m_iDisconnectionSeconds{60};
    // Bytes per disconnection time below which a link that completes no
    // frame or message counts as silent (a trickle): "kzt:MinTrickleBytes".
    std::atomic<int32_t> m_iMinTrickleBytes{1024};
    // Replies to one unknown datagram sender address per second:
    // "kzt:UnknownSenderRepliesPerSecond", to all of them together:
    // "kzt:UnknownSenderRepliesInAllPerSecond"; "Invalid packet received"
    // records per second (those beyond are counted):
    // "kzt:InvalidPacketLogsPerSecond".
    std::atomic<int32_t> m_iUnknownSenderRepliesPerSecond{20};
    std::atomic<int32_t> m_iUnknownSenderRepliesInAllPerSecond{1000};
    std::atomic<int32_t> m_iInvalidPacketLogsPerSecond{10};
    // Records of each kind about datagram sessions the peer has not
    // confirmed (their beginning and their end) per second, those beyond
    // counted: "kzt:UnconfirmedSessionLogsPerSecond".
    std::atomic<int32_t> m_iUnconfirmedSessionLogsPerSecond{10};
    // A datagram message's parts joined, and inflated: "kzt:MaxDatagramMessage",
    // "kzt:MaxDatagramInflated".
    std::atomic<int32_t> m_iMaxDatagramMessage{1 << 20};
    std::atomic<int32_t> m_iMaxDatagramInflated{8 << 20};
    // Links made for datagram senders that the peer has not confirmed yet, in
    // all: "kzt:MaxUnconfirmedDatagramSessions"; from one source address:
    // "kzt:MaxUnconfirmedDatagramSessionsPerAddress".
    std::atomic<int32_t> m_iMaxUnconfirmedDatagramSessions{1024};
    std::atomic<int32_t> m_iMaxUnconfirmedDatagramSessionsPerAddress{16};
    // Failed logins from one address within a minute before it is locked
    // out: "kzt:LoginFailureLimit"; the lockout: "kzt:LoginLockoutSeconds".
    std::atomic<int32_t> m_iLoginFailureLimit{5};
    std::atomic<int32_t> m_iLoginLockoutSeconds{60};
    // Monitor ids in one "kzt:MonitorsChain": "kzt:MaxMonitorsChain".
    std::atomic<int32_t> m_iMaxMonitorsChain{64};
    // Bytes attached to one command or monitor message: "kzt:MaxAttachedDataSize".
    std::atomic<int32_t> m_iMaxAttachedDataSize{8 * 1024 * 1024};
    // Bytes one live media frame may grow to while its pieces are joined:
    // "kzt:MaxAssembledFrameSize"; a longer frame is dropped as lost.
    std::atomic<int32_t> m_iMaxAssembledFrameSize{8 * 1024 * 1024};
    // HTTP on the messaging port (web pages, logins):
    // body bytes taken without asking a web extension: "kzt:HttpBodyBytes";
    std::atomic<int32_t> m_iHttpBodyBytes{4096};
    // header lines of one request: "kzt:HttpHeaderLines";
    std::atomic<int32_t> m_iHttpHeaderLines{100};
    // seconds from a request's first byte to its end of header: "kzt:HttpHeaderSeconds";
    std::atomic<int32_t> m_iHttpHeaderSeconds{10};
    // seconds a request body may go without a byte: "kzt:HttpBodyIdleSeconds";
    std::atomic<int32_t> m_iHttpBodyIdleSeconds{30};
    // sessions kept per session map (least recently used go): "kzt:WebSessions";
    std::atomic<int32_t> m_iWebSessions{10000};
    // 1 opens "/queries/threadstacks" and "/debug/binarypacketspool": "kzt:DebugPages".
    std::atomic<int32_t> m_iDebugPages{0};
    // Entries of the day the events history keeps for the latest-events page: "kzt:MaxKeptEvents".
    std::atomic<int32_t> m_iMaxKeptEvents{100000};
    // Recordings kept at once (each a device's channels): "kzt:MaxRecorders".
    std::atomic<int32_t> m_iMaxRecorders{1000};
    // Milliseconds one channel of a recording may wait behind the other
    // before it is written anyway: "kzt:RecordingInterleaveMs".
    std::atomic<int32_t> m_iRecordingInterleaveMs{2000};
    // Server commands waiting on one connection: "kzt:MaxQueuedServerCommands".
    std::atomic<int32_t> m_iMaxQueuedServerCommands{1000};
    // Commands kept for one device reached only by push until it connects:
    // "kzt:MaxQueuedDeviceCommands".
    std::atomic<int32_t> m_iMaxQueuedDeviceCommands{64};
    // Playbacks and file uploads served at once: "kzt:MaxPlaybackAgents",
    // "kzt:MaxUploadAgents".
    std::atomic<int32_t> m_iMaxPlaybackAgents{1000};
    std::atomic<int32_t> m_iMaxUploadAgents{1000};
    // Administrator password hashes (a tenth of a second and 32 MiB each)
    // computed at once, each on a thread of its own, never on a polling
    // thread: "kzt:MaxPasswordChecksInFlight" (half the cores, 1 to 4);
    // logins and password changes waiting for one of them:
    // "kzt:MaxPasswordChecksWaiting"; past that they are answered 503.
    std::atomic<int32_t> m_iMaxPasswordChecksInFlight{DefaultPasswordChecksInFlight()};
    std::atomic<int32_t> m_iMaxPasswordChecksWaiting{1024};

    static int32_t DefaultPasswordChecksInFlight();

    // The "kzt:Limits" element (created in write direction).
    void Exchange(CXMLElement limits, bool bWrite);
};

// "kzt:ServerAdminSettings", the document's first child. Plain fields, read
// and set directly by start-up and the administration pages.
struct SServerAdminSettings
{
    bool m_bConnectPeers = false;                // kzt:ConnectPeers
    bool m_bCertificateEnabled = false;          // kzt:Certificate @kzt:Enable
    bool m_bPrivateKeyEnabled = false;           // kzt:PrivateKey @kzt:Enable
    bool m_bInsecureConnectionsAllowed = true;   // kzt:Connections/kzt:Insecure @kzt:Enable
    bool m_bSecureConnectionsAllowed = true;     // kzt:Connections/kzt:Secure @kzt:Enable
    // kzt:AdminPasswordHash: a salted slow hash (AdminPassword.h); empty
    // keeps the administration pages closed.
    WideString m_wsAdminPasswordHash;
    WideString m_wsCertificate;                  // PEM
    // PEM, in the clear in memory only; the document holds it protected.
    WideString m_wsPrivateKey;
    WideString m_wsUsersRootDirectory;           // kzt:Users @kzt:RootDirectory
    WideString m_wsDevicesRootDirectory;         // kzt:Devices @kzt:RootDirectory
    WideString m_wsLowestClientVersion;          // kzt:ClientVersionLimits @kzt:Min
    WideString m_wsHighestClientVersion;         // kzt:ClientVersionLimits @kzt:Max
    // kzt:SNTPServer: the time server, "host[:port]" (port 123 when none);
    // empty asks nobody.
    WideString m_wsSNTPServer = u"pool.ntp.org";
    int32_t m_iPacketsPoolSize = 10000;          // kzt:PacketsPool @kzt:Size
    int32_t m_iConnectionPacketsPoolSize = 512;  // kzt:PacketsPool/kzt:ConnectionPacketsPool @kzt:Size
    int32_t m_iInputThreads = 1;                 // kzt:Threads/kzt:Input: "KZT Polling" threads
    SServerLimits m_Limits;                      // kzt:Limits

    // Both directions over the "kzt:ServerAdminSettings" element. Reading
    // leaves fields whose element or attribute is missing unchanged; counts
    // outside their sane range are refused with a warning. Writing fails
    // (false) only when the private key cannot be protected, so that it is
    // never written in the clear.
    bool Exchange(CXMLElement element, bool bWrite);

    // The administrator password (AdminPassword.cpp): stores a new salted
    // hash (false when no random salt could be had or the text is empty);
    // checks a password against the stored hash (always false without one).
    bool SetAdminPassword(std::string_view svPassword);
    bool CheckAdminPassword(std::string_view svPassword) const;
    // The same check against a copy of the stored hash (taken under the
    // store's lock, so that a password change on another thread is safe).
    static bool CheckAdminPasswordHash(const WideString& wsStoredHash, std::string_view svPassword);
    // The stored form of a new password (wsStoredHash untouched on failure),
    // made without the store's lock: the hash is slow on purpose.
    static bool HashAdminPassword(std::string_view svPassword, WideString& wsStoredHash);
    bool HasAdminPassword() const { return !m_wsAdminPasswordHash.empty(); }
    // The stored hash is the unsalted MD5 text of an older file (still
    // accepted, but cheap to attack: set the password again).
    bool HasLegacyAdminPasswordHash() const;
};

class CServerParamsStorage : public ISaveable
{
public:
    CServerParamsStorage();
    virtual ~CServerParamsStorage();
    CServerParamsStorage(const CServerParamsStorage&) = delete;
    CServerParamsStorage& operator=(const CServerParamsStorage&) = delete;

    // The whole document, the main file replaced safely and the previous one
    // kept as the backup file. False without a main file name, or when the
    // new document could not be written completely (the old file stays).
    bool Save() override;
    // Reads the first of main, backup, old main, old backup that gives a root
    // element, and parses it. A main file that exists but gives no
    // "kzt:ServerParameters" root is set aside as "<main>.corrupt".
    bool Load();
    // Hands each known child of a "kzt:ServerParameters" root to its owner;
    // the others are kept for writing back. False for another root.
    bool ParseDocument(CXMLElement root);
    // The whole document as UTF-8 XML text. False when it cannot be written.
    bool SaveToText(std::string& sText);
    // Appends the children in their fixed order to the root.
    bool WriteDocument(CXMLElement root);

    // Whether the last Load found none of its files at all (a first start).
    bool FoundNoSettingsFile() const { return m_bFoundNoFile; }
    // Whether the document the last Load read came from the main file, and
    // whether it held the recorder's and the software updates' settings. A
    // start always writes both: a document without them was written before
    // any start (the administrator password set first, a seed), and the
    // start adds the defaults the first start gives.
    bool LoadedMainFile() const { return m_bLoadedMainFile; }
    bool LoadedRecorderConfiguration() const { return m_bLoadedRecorderConfiguration; }
    bool LoadedSoftwareUpdatesConfiguration() const { return m_bLoadedSoftwareUpdatesConfiguration; }
    // --set-admin-password: loads the document when it was not loaded yet,
    // stores the new password's hash and saves. False when the password is
    // empty or the save fails (logged).
    bool SetAdminPasswordAndSave(std::string_view svPassword);

    // --settings: the given document becomes the first main file when there
    // is none yet (copied as it is, private, replaced safely), or when the
    // main file was never written by a start (it holds no recorder settings:
    // only the administrator password was set); that file's password hash is
    // then kept in the seed and the file becomes the backup. False, with
    // nothing written, when a main file a start wrote exists, the main file
    // name is empty, or the source is not a settings document.
    bool SeedMainFile(WideStringView wsvSource);

    // Set by the administration extension before Load.
    WideString m_wsMainFile;
    WideString m_wsBackupFile;
    WideString m_wsOldMainFile;
    WideString m_wsOldBackupFile;

    SServerAdminSettings m_AdminSettings;
    // Records owned elsewhere; a null one is neither written nor read.
    CMediaRecorderConfiguration* m_pRecorderConfiguration = nullptr;
    CSoftwareUpdatesConfiguration* m_pSoftwareUpdatesConfiguration = nullptr;
    SMediaRecorderStatus m_RecorderStatus;
    CAccessPermissionTables* m_pAccessPermissionTables = nullptr;
    SLoggingParameters* m_pLoggingParameters = nullptr;

    // Taken once by each public operation above (Save holds it for the whole
    // file work). Pages that change several fields take it around the change,
    // and let it go before they call Save, so that a save in between never
    // writes half of the change.
    CMutualExclusion m_Mutex;

private:
    // The operations above with the store's lock held by the caller (the
    // lock is taken once per public call: a relock is reported as an error).
    bool SaveLocked();
    bool LoadLocked();
    bool ParseDocumentLocked(CXMLElement root);
    bool SaveToTextLocked(std::string& sText);
    bool WriteDocumentLocked(CXMLElement root);
    // A copy of a child no owner took, to write back in its place.
    void KeepChild(CXMLElement child);
    void WriteKeptChildren(CXMLElement root, std::u16string_view wsvName);
    bool LoadFile(const WideString& wsPath, CXMLDocument& document, CXMLElement& root, bool bMainFile);

    // Children no owner took, under a root of their own, in document order.
    CXMLDocument m_KeptChildren;
    bool m_bFoundNoFile = false;
    bool m_bLoaded = false;
    bool m_bLoadedMainFile = false;
    bool m_bLoadedRecorderConfiguration = false;
    bool m_bLoadedSoftwareUpdatesConfiguration = false;
};
