#pragma once
// The recordings that run (or are to be resumed), each by its channel
// identifier: which recording records which device's video and audio channel,
// and whether a user started it by hand. The settings document keeps the list
// as "kzt:MediaRecorderStatus"; a device status and maintenance messages
// carry the same "kzt:Recordings" element inside elements of their own.

#include "records/RecordConventions.h"

#include <cstdint>
#include <vector>

class CElementFields;

constexpr char16_t MEDIA_RECORDER_STATUS_ELEMENT[] = u"kzt:MediaRecorderStatus";
constexpr char16_t RECORDINGS_ELEMENT[] = u"kzt:Recordings";

struct SChannelIdentifier
{
    // Entries read from XML start from these values: a peer that leaves a
    // field out gets no channel rather than channel 0.
    int32_t Identifier = 0;
    int32_t DeviceID = 0;
    int32_t VideoChannel = -1;
    int32_t AudioChannel = -1;
    // Only manual recordings are resumed after a restart.
    bool Manual = false;

    bool operator==(const SChannelIdentifier&) const = default;
};

struct SMediaRecorderStatus
{
    void Append(const SChannelIdentifier& entry) { Recordings.push_back(entry); }

    // The Identifier of the first entry recording exactly that device and
    // channel pair (and, with bManualOnly, a manual one); -1 when none does.
    int32_t FindChannelIdentifier(int32_t iDeviceID, int32_t iVideoChannel, int32_t iAudioChannel,
                                  bool bManualOnly) const;
    // Keeps the manual entries, in their order.
    void RemoveAutomaticEntries();

    // The "kzt:Recordings" child of the parent: written (taken or added), or
    // read (not created; without it the list is empty).
    void SyncRecordings(CXMLElement parent, bool bWrite);
    // The same inside a record's own sync routine (the namespace is in scope).
    void SyncRecordings(CElementFields& parent);
    // Appends a new "kzt:MediaRecorderStatus" holding the recordings.
    void Write(CXMLElement parent);
    // Reads the recordings of a "kzt:MediaRecorderStatus" element.
    bool Read(CXMLElement element);

    bool operator==(const SMediaRecorderStatus&) const = default;

    std::vector<SChannelIdentifier> Recordings;
};
