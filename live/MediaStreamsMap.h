#pragma once
// The server's live streams, one per device channel that somebody watches or
// records. A stream enters when its first target connects and leaves when
// its last target goes, its device disconnects or reports the channel off.
// The map lock comes before a stream's lock; packet handling looks a stream
// up under the map lock and works on its own reference after it.

#include "foundation/MutualExclusion.h"
#include "live/MediaStream.h"

#include <cstdint>
#include <map>
#include <vector>

class CCaptureDeviceChannelsMap;
class CCaptureDeviceStatus;
class IXMLLogger;
struct SCaptureDeviceCommand;
struct SCaptureDeviceEvent;

// The display name of a channel type; null for a type not listed (0..15).
const char16_t* GetChannelTypeName(int32_t iChannelType);

class CMediaStreamsMap
{
public:
    // The hub is not counted: it owns the map. Null leaves new streams
    // without a hub (tests of the map alone); SetProtocolManagement sets it.
    explicit CMediaStreamsMap(IMediaStreamHub* pHub = nullptr);
    ~CMediaStreamsMap();
    CMediaStreamsMap(const CMediaStreamsMap&) = delete;
    CMediaStreamsMap& operator=(const CMediaStreamsMap&) = delete;

    void SetProtocolManagement(IMediaStreamHub* pHub) { m_pHub = pHub; }

    // The stream of the key or null. *ppHolder takes a reference on it (none
    // when absent) and releases what it held.
    CMediaStream* GetMediaStream(const SMediaStreamKey& key, CMediaStream** ppHolder);
    // Finds or creates the stream and adds the target. *pbCreated: the stream
    // is new or had no target at all (the caller treats it as a start);
    // *pbFirstInSet: the target's set was empty. *ppHolder as above.
    CMediaStream* Connect(const SMediaStreamKey& key, const SMediaStreamTarget& target, bool* pbCreated,
                          bool* pbFirstInSet, IXMLLogger* pLogger, uint64_t ullLongDelayLimit,
                          CMediaStream** ppHolder);
    // Removes one target. *pbNoTargetsLeft: true when there is no such stream
    // or it lost its last target (it is then dropped and its kept packets
    // return to the pool at once); false when the target was not there or
    // others remain. *pbSetEmpty: the target's set is empty.
    void Disconnect(const SMediaStreamKey& key, const SMediaStreamTarget& target, bool* pbNoTargetsLeft,
                    bool* pbSetEmpty);
    // Removes the target from every stream (of one device); the streams left
    // without targets are dropped and their keys listed (the list is emptied
    // first).
    void DisconnectTarget(const SMediaStreamTarget& target, std::vector<SMediaStreamKey>& keys);
    void DisconnectTargetDevice(const SMediaStreamTarget& target, int32_t iDeviceID,
                                std::vector<SMediaStreamKey>& keys);
    // Drops every stream of the device.
    void DisconnectDevice(int32_t iDeviceID);
    // Drops every stream (the hub's stop): their packets go back after the
    // map lock is released.
    void ReleaseAllStreams();
    // A channel the device switched off loses its stream.
    void AcceptCaptureDeviceEvent(const SCaptureDeviceEvent& event);
    // Drops the streams of disabled channels and, with bRequestStreams, asks
    // the device (command 46) for every channel that still has a stream.
    void AcceptCaptureDeviceStatus(const CCaptureDeviceStatus& status, CCaptureDeviceChannelsMap* pChannels,
                                   bool bRequestStreams);
    // The part of AcceptCaptureDeviceStatus under the map lock: drops the
    // streams of disabled channels and fills the two command 46 requests
    // (video, audio) with the enabled channels that have a stream. False
    // when both lists are empty.
    bool CollectStreamRequests(const CCaptureDeviceStatus& status, bool bRequestStreams,
                               SCaptureDeviceCommand (&commands)[2]);
    // The keys of the device's streams in key order; their number.
    int32_t GetDeviceStreamsStatus(int32_t iDeviceID, std::vector<SMediaStreamKey>& keys);
    void HandlePerSecondCounters();
    uint32_t GetDeviceLastFullSecondCountSum(int32_t iDeviceID);
    // The status text of every stream, never past iSize characters with its
    // NUL; the characters written.
    int32_t ReportStatus(char* szBuffer, int32_t iSize);
    // The stream's decoder configuration record for the encoder; its length,
    // 0 without stream or record.
    int32_t CopyDecoderConfiguration(const SMediaStreamKey& key, int32_t iEncoder, std::vector<uint8_t>& buffer);
    int32_t GetCount();

private:
    // Erases the entry; the stream's resources go and the map's reference is
    // dropped. Under the map lock.
    void DropStream(std::map<SMediaStreamKey, CMediaStream*>::iterator it);
    // Removes the target from the entry's stream and drops the entry (its key
    // added to keys) when that was the stream's last target. Under the map
    // lock; the iterator is invalid afterwards.
    void DisconnectTargetAt(std::map<SMediaStreamKey, CMediaStream*>::iterator it, const SMediaStreamTarget& target,
                            std::vector<SMediaStreamKey>& keys);

    std::map<SMediaStreamKey, CMediaStream*> m_Streams; // counted
    CMutualExclusion m_Mutex;
    IMediaStreamHub* m_pHub;
};
