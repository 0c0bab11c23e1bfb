#pragma once
// One binary messaging packet: "KZT", a type byte, version 2, then
// little-endian fields laid out by type and, for some types, a payload. The
// record both parses a received packet (pointing into the receive buffer,
// nothing copied) and composes an outgoing one into its own buffer, and it
// carries what a packet needs to live in the packet pool and to be handed to
// a transport without a copy.
//
// Everything that code outside this library uses to make, copy or read a
// record is defined in this header, so that such code needs no link with the
// library; parsing and composing are in BinaryPacketFields.cpp.

#include "foundation/ByteOrder.h"
#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/RefCounted.h"
#include "foundation/Streams.h"
#include "foundation/TraceFrame.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

enum EBinaryPacketType : uint32_t
{
    bptUndefined = 0,
    bptVideo = 1,
    bptAudio = 2,
    // Types 4, 5, 8 and 40 are carried between peers as they are; nothing in
    // this server builds them.
    bptPlainValue = 4,
    bptSecondPlainValue = 5,
    bptPlaybackVideo = 6,
    bptPlaybackAudio = 7,
    bptFlagsAndWords = 8,
    bptKeepAlive = 9,
    bptConnectionToken = 10,
    bptKeepAliveRequest = 11,
    bptMessagePacket = 13,
    bptNodeFileBlock = 14,
    bptDeviceFileBlock = 15,
    bptProbe = 16,
    bptProbeReply = 17,
    bptDatagramMessage = 18,
    bptLocation = 19,
    bptDeviceByteValue = 20,
    bptAudioOut = 21,
    bptDownloadAgentPacket = 22,
    bptSecondDownloadAgentPacket = 23,
    bptDownloadAgentToken = 24,
    bptPing = 25,
    bptPong = 26,
    bptDeviceValue = 27,
    bptDeviceStatusValue = 28,
    bptTimedLocation = 29,
    bptSecondDeviceValue = 31,
    bptPlaybackList = 32,
    bptFileBlockRequest = 33,
    // A device reports the current frame rate and bitrate of one video encoder.
    bptDeviceChannelValues = 34,
    bptTimedLocationWithValue = 35,
    bptDeviceRecord = 36,
    bptFileBlockAcknowledgement = 37,
    bptPlaybackEndOfStream = 38,
    bptECGStream = 39,
    bptChannelSequence = 40,
    bptResendRequest = 41,
    bptDiagnosticStream = 42,
    bptDeviceNotice = 43,
    // The reliable packet stream's own packets.
    bptStreamData = 44,
    bptStreamAcknowledgement = 45,
    bptStreamReset = 46,
    bptStreamClientStart = 47,
    bptStreamServerStart = 48,
    bptStreamEnd = 49,
    bptVideoOut = 50,
    bptDeviceChannelPair = 51,
    bptTemperature = 52,
    bptStreamMultiAcknowledgement = 53,
    bptStreamFeatures = 54,
    bptFileBlockMultiAcknowledgement = 55,
    bptStreamAlive = 62,
    bptSerialPort = 63,
    bptSerialPortOut = 64,
    bptDataToDevice = 65,
    bptDataToMonitors = 66,
    bptEthernet = 68,
};

// The highest type number with a layout.
constexpr uint32_t MAX_BINARY_PACKET_TYPE = 68;

// What a pool packet carries as its type between being taken and being parsed
// or built: the path that took it. None of them is a wire type.
enum EPacketAllocationCode : uint32_t
{
    pacConnectionToken = 4,
    pacDatagramEndpointBuffer = 56,
    pacVirtualDeviceBroadcast = 57,
    pacTcpFramePacket = 58,
    pacDatagram = 59,
    pacMaintenancePacket = 60,
    pacPlayback = 61,
    pacExternalMessage = 67,
};

// Where a record stands with the pool and the transports.
enum EBinaryPacketPoolStatus : uint32_t
{
    bpsAvail = 0,
    bpsLock = 1,
    // Given to transports; kept for resends once they are done.
    bpsSendResend = 2,
    // Given to transports; back to the pool once they are done.
    bpsSendOnce = 3,
    bpsReserved = 4,
};

// "Avail", "Lock", "Send Res.", "Send Once", "Reserved"; "?" for anything else.
inline const char* GetPacketPoolStatusText(uint32_t uiStatus)
{
    static const char* const aszNames[] = {"Avail", "Lock", "Send Res.", "Send Once", "Reserved"};
    return uiStatus < 5 ? aszNames[uiStatus] : "?";
}

// Results of SBinaryPacketFields::ParsePacket.
enum EBinaryPacketParseResult : int
{
    bppComplete = 0,
    bppTooShort = 1,
    bppBadMagic = 2,
    bppBadVersion = 3,
    bppShorterThanHeader = 4,
    bppBadRoute = 5,
    bppUndefinedType = 6,
    bppLengthMismatch = 7,
    bppShorterThanRoutedHeader = 8,
};

constexpr int BINARY_PACKET_HEADER_SIZE = 5;
constexpr uint8_t BINARY_PACKET_VERSION = 2;
constexpr int MAX_PACKET_ROUTE_HOPS = 50;

// Media packet flags.
constexpr uint32_t MEDIA_FLAG_FIRST_FRAGMENT = 0x01;
constexpr uint32_t MEDIA_FLAG_LAST_FRAGMENT = 0x02;
constexpr uint32_t MEDIA_FLAG_KEY_FRAME = 0x08;
constexpr uint32_t MEDIA_FLAG_CODEC_CONFIGURATION = 0x10;
constexpr uint32_t MEDIA_FLAG_TO_DEVICE = 0x20;

// The flag the parser adds to a received type 19 location.
constexpr uint32_t LOCATION_FLAG_PLAIN_LOCATION = 0x08;

// Offers the blocks that follow a packet's own buffer on the wire: a sender
// asks for indexes 1, 2, ... until it gets false.
class ITrailingBuffersProvider
{
public:
    virtual bool GetTrailingBuffer(int iIndex, const void** ppData, int* piLength) = 0;

protected:
    ~ITrailingBuffersProvider() = default;
};

struct SBinaryPacketFields;

// The pool a record goes back to (CBinaryPacketsPool).
class IBinaryPacketsPool
{
public:
    virtual void ReturnPacket(SBinaryPacketFields* pPacket) = 0;

protected:
    ~IBinaryPacketsPool() = default;
};

// A media packet's fields (all media types: live, playback, output).
struct SMediaPacketInfo
{
    int32_t m_iDeviceID = 0;
    int32_t m_iChannelType = 0;
    int32_t m_iChannelIndex = 0;
    uint32_t m_uiSequence = 0;
    uint32_t m_uiFlags = 0;
    uint64_t m_ullTime = 0;
    const uint8_t* m_pPayload = nullptr;
    int32_t m_iPayloadLength = 0;
    uint32_t m_auiWords[2] = {0, 0};
};

// Types 6, 7 and 38.
struct SPlaybackPacketInfo : SMediaPacketInfo
{
    int32_t m_iRouteCount = 0;
    const uint32_t* m_puiRoute = nullptr;
    uint32_t m_uiPlaybackWord2 = 0;
    uint32_t m_uiPlaybackWord3 = 0;
    uint32_t m_uiPlaybackWord1 = 0;
    uint32_t m_uiPlaybackWord4 = 0;
    // 1 a device, 2 a peer server; not on the wire: the receiver sets it.
    uint8_t m_bySource = 0;
};

// Types 19, 29 and 35. Coordinates in degrees, altitude in metres.
struct SLocationFix
{
    int32_t m_iDeviceID = 0;
    uint32_t m_uiFlags = 0;
    // The value of types 29 and 35 (the second one of 35).
    uint32_t m_uiValue = 0;
    // The first value of type 35.
    uint32_t m_uiFirstValue = 0;
    double m_dLatitude = 0;
    double m_dLongitude = 0;
    double m_dAltitude = 0;
    uint64_t m_ullTime = 0;
    int32_t m_iIndex = -1;
    uint32_t m_uiWord = 0;
};

// Type 32; the two value fields of the fix carry nothing.
struct SPlaybackListInfo : SLocationFix
{
    int32_t m_iRouteCount = 0;
    const uint32_t* m_puiRoute = nullptr;
    int32_t m_iChannelIndex = 0;
    uint32_t m_uiListWord = 0;
    // 1 a device, 2 a peer server.
    int8_t m_cSource = 0;
};

// Type 28.
struct SDeviceStatusValue
{
    int32_t m_iDeviceID = 0;
    uint32_t m_uiFlags = 0;
    uint32_t m_uiValue = 0;
    double m_dValue1 = 0;
    double m_dValue2 = 0;
};

// Type 41.
struct SResendRequest
{
    int32_t m_iDeviceID = 0;
    int32_t m_iChannelType = 0;
    int32_t m_iChannelIndex = 0;
    uint32_t m_uiFirstSequence = 0;
    uint32_t m_uiCount = 0;
};

// Type 36, read only.
struct SDeviceRecordInfo
{
    int32_t m_iDeviceID = 0;
    uint32_t m_uiFlags = 0;
    uint32_t m_uiWord = 0;
    // The four single bytes in the order wire byte 1, 3, 2, 4.
    uint8_t m_abyBytes[4] = {0, 0, 0, 0};
    int32_t m_iPayloadLength = 0;
    const uint8_t* m_pPayload = nullptr;
};

// Type 51, read only.
struct SDeviceChannelPair
{
    int32_t m_iDeviceID = 0;
    int32_t m_iChannelIndex = 0;
    uint32_t m_uiSecondValue = 0;
    uint32_t m_uiWord = 1;
};

// The hop ids a relayed packet carries, at most 50; kept inside the record so
// routes never allocate.
struct SPacketRoute
{
    int32_t GetCount() const { return m_iCount; }
    const uint32_t* GetValues() const { return m_auiHops; }
    uint32_t operator[](int32_t i) const { return m_auiHops[i]; }
    void Clear() { m_iCount = 0; }
    // False when the route is full.
    bool Push(uint32_t uiHop)
    {
        if (m_iCount >= MAX_PACKET_ROUTE_HOPS)
            return false;
        m_auiHops[m_iCount++] = uiHop;
        return true;
    }
    // The last hop; false when the route is empty.
    bool Pop(uint32_t* puiHop)
    {
        if (m_iCount <= 0)
            return false;
        *puiHop = m_auiHops[--m_iCount];
        return true;
    }
    // False (route unchanged) for more than 50 hops or a negative count.
    bool Assign(const uint32_t* puiHops, int32_t iCount)
    {
        if (iCount < 0 || iCount > MAX_PACKET_ROUTE_HOPS || (iCount > 0 && !puiHops))
            return false;
        for (int32_t i = 0; i < iCount; ++i)
            m_auiHops[i] = puiHops[i];
        m_iCount = iCount;
        return true;
    }

    // The wire form: iCount little-endian u32 values (the caller checked
    // the count and the bytes).
    void ReadWire(const uint8_t* pWire, int32_t iCount)
    {
        for (int32_t i = 0; i < iCount; ++i)
            m_auiHops[i] = ReadUInt32LE(pWire + 4 * i);
        m_iCount = iCount;
    }
    void WriteWire(uint8_t* pWire) const
    {
        for (int32_t i = 0; i < m_iCount; ++i)
            WriteUInt32LE(m_auiHops[i], pWire + 4 * i);
    }

    SPacketRoute() = default;
    SPacketRoute(const SPacketRoute& other) { Assign(other.m_auiHops, other.m_iCount); }
    SPacketRoute& operator=(const SPacketRoute& other)
    {
        if (this != &other)
            Assign(other.m_auiHops, other.m_iCount);
        return *this;
    }

private:
    int32_t m_iCount = 0;
    uint32_t m_auiHops[MAX_PACKET_ROUTE_HOPS];
};

// The values a packet carries on the wire. Fields of the same name in several
// types share a member; the table of types is in BinaryPacketFields.cpp.
struct SBinaryPacketWireFields
{
    uint32_t m_bptPacketType = 0;
    uint8_t m_byVersion = BINARY_PACKET_VERSION;

    SPacketRoute m_Route;

    int32_t m_iDeviceID = 0;
    // 32 bits also where the wire has 8 or 16; the 8-bit ones of types 40 and
    // 41 read as signed bytes.
    int32_t m_iChannelIndex = 0;
    int32_t m_iChannelType = 0;
    // Type 34: the encoder (0 live, 1 recording) and its rates as the device
    // reports them.
    int32_t m_iStreamIndex = 0;
    int32_t m_iFrameRate = 0;
    int32_t m_iBitrate = 0;
    // Sequence of media and types 40 and 41, serial number of types 18, 44
    // and 45.
    uint32_t m_uiSequence = 0;
    uint32_t m_uiFlags = 0;
    uint32_t m_uiToken = 0;
    uint32_t m_uiConnectionToken = 0;
    uint32_t m_uiCRC32 = 0;
    uint32_t m_uiAcknowledgeNumber = 0;
    // The value of types 4, 5, 27, 28, 29, 31 and the second one of 35.
    uint32_t m_uiValue = 0;
    // The first value of type 35.
    uint32_t m_uiFirstValue = 0;
    // The words of type 8; the word of types 32 and 36 is the first.
    uint32_t m_auiWords[3] = {0, 0, 0};
    uint32_t m_auiPlaybackWords[4] = {0, 0, 0, 0};
    // Type 41's count, and the entries of types 53 and 55.
    uint32_t m_uiCount = 0;
    uint32_t m_uiFeatureBits = 0;
    // Types 47 and 48: the sender's window and largest payload.
    uint16_t m_usFrames = 0;
    uint16_t m_usFrameSize = 0;
    // Type 51's second 16-bit value.
    uint16_t m_usPairValue = 0;
    uint64_t m_ullTime = 0;
    uint64_t m_ullOffset = 0;
    uint64_t m_ullFileSize = 0;
    // The unnamed 64-bit values of types 8 (three), 33 (two) and 37 (one).
    uint64_t m_aullLongValues[3] = {0, 0, 0};
    double m_dLatitude = 0;
    double m_dLongitude = 0;
    double m_dAltitude = 0;
    // Type 28: value 1 and value 2 as the device means them (wire / 100 and
    // wire / 10000).
    double m_dValue1 = 0;
    double m_dValue2 = 0;
    // Type 53: the first serial number (u32 each), type 55: the first u64,
    // both little-endian at unaligned addresses; m_uiCount of them.
    const uint8_t* m_pCountedEntries = nullptr;
    uint8_t m_bySession = 0;
    // Type 20.
    uint8_t m_byValue = 0;
    // Type 36, in wire order.
    uint8_t m_abyBytes[4] = {0, 0, 0, 0};
    // Type 32's final byte.
    int8_t m_cSource = 0;

    uint8_t* m_pPacketBuffer = nullptr;
    int32_t m_iPacketLength = 0;
    uint8_t* m_pPayloadPtr = nullptr;
    int32_t m_iPayloadLength = 0;

    // Entry i of type 53 (serial numbers) or type 55 (64-bit values); the
    // caller keeps i below m_uiCount.
    uint32_t GetCountedSerial(uint32_t i) const { return ReadUInt32LE(m_pCountedEntries + 4 * size_t(i)); }
    uint64_t GetCountedLongValue(uint32_t i) const { return ReadUInt64LE(m_pCountedEntries + 8 * size_t(i)); }
};

struct SBinaryPacketFields : public IDataTransportHandler,
                             public ITrailingBuffersProvider,
                             public IReturnablePacket,
                             public SBinaryPacketWireFields
{
    SBinaryPacketFields() = default;
    // A copy is a free-standing record with the same fields: a packet held in
    // the source's own buffer is copied into the copy's own buffer; one that
    // points into a foreign buffer keeps pointing there. Pool and transport
    // bookkeeping is not copied.
    SBinaryPacketFields(const SBinaryPacketFields& other)
        : IDataTransportHandler(), ITrailingBuffersProvider(), IReturnablePacket(), SBinaryPacketWireFields(other),
          m_bComplete(other.m_bComplete), m_bPayloadInPacket(other.m_bPayloadInPacket)
    {
        TakeBufferOf(other);
    }
    SBinaryPacketFields& operator=(const SBinaryPacketFields& other)
    {
        if (this != &other)
        {
            static_cast<SBinaryPacketWireFields&>(*this) = other;
            m_bComplete = other.m_bComplete;
            m_bPayloadInPacket = other.m_bPayloadInPacket;
            TakeBufferOf(other);
        }
        return *this;
    }
    virtual ~SBinaryPacketFields() = default;

    // Parses length bytes at the buffer into the record, which then points
    // into the buffer. An EBinaryPacketParseResult; only 0 sets complete.
    int ParsePacket(const void* pBuffer, int iLength);
    // Everything before the payload for the current type, route and counts;
    // 5 for a type without a layout.
    int GetHeaderSize() const;
    // m_iPacketLength := header size, plus the payload when it is in the packet.
    void ComputePacketLength();
    // Writes header and fields (and, when the payload is in the packet and
    // bCopyPayload is set, the payload unless it is already in place) to the
    // packet buffer, which must hold m_iPacketLength bytes. True when exactly
    // m_iPacketLength bytes resulted; nothing is written when the fields
    // would not give that length or cannot be represented.
    bool WritePacket(bool bCopyPayload);
    // Composes the packet into the own buffer (grown when needed), payload
    // copied; sets and returns complete.
    bool CreatePacketFromInfo();
    // Copies a parsed packet out of a foreign buffer into the own buffer.
    bool MakeBufferOwned();

    // What a record taken from the pool starts with.
    void ResetState()
    {
        m_bComplete = false;
        m_bCompletionAfterTransport = false;
        m_iPayloadLength = 0;
        m_pCompletionHandler = nullptr;
        m_bPayloadInPacket = true;
    }
    // Every field 0, version 2, empty route, own buffer released.
    void Reset();

    // Builders: set the type and fields, then CreatePacketFromInfo. False
    // when the packet cannot be composed (a channel type without a packet
    // type leaves the type 0).
    bool SetFromMediaPacketInfo(const SMediaPacketInfo& info);
    bool SetFromPlaybackPacketInfo(const SPlaybackPacketInfo& info);
    bool SetFromLocationFix(const SLocationFix& fix);
    bool SetFromPlaybackListInfo(const SPlaybackListInfo& info);
    bool SetFromDeviceStatusValue(const SDeviceStatusValue& value);
    bool SetFromResendRequest(const SResendRequest& request);
    bool SetConnectionToken(uint32_t uiToken);
    bool SetMessagePacket(const void* pPayload, int iLength);
    bool SetDatagramMessage(const void* pPayload, int iLength, uint32_t uiFlags, uint32_t uiSerialNumber,
                            uint32_t uiAcknowledgeNumber);
    bool SetDeviceByteValue(int32_t iDeviceID, uint8_t byValue);
    bool SetDeviceValue(int32_t iDeviceID, uint32_t uiValue);
    bool SetSecondDeviceValue(int32_t iDeviceID, uint32_t uiValue);

    // Extractors: false when the packet's type is not theirs (the media and
    // playback ones then set the descriptor's channel type to 0).
    bool GetMediaPacketInfo(SMediaPacketInfo& info) const;
    bool GetPlaybackPacketInfo(SPlaybackPacketInfo& info) const;
    bool GetPlaybackListInfo(SPlaybackListInfo& info) const;
    bool GetDeviceStatusValue(SDeviceStatusValue& value) const;
    bool GetResendRequest(SResendRequest& request) const;
    bool GetDeviceRecordInfo(SDeviceRecordInfo& info) const;
    bool GetDeviceChannelPair(SDeviceChannelPair& pair) const;
    // Used for types 19, 29 and 35; the type is not checked. Inline: a copy
    // of fields, made for every fix a device sends.
    void GetLocationFix(SLocationFix& fix) const
    {
        fix.m_iDeviceID = m_iDeviceID;
        fix.m_uiFlags = m_uiFlags;
        fix.m_uiValue = m_uiValue;
        fix.m_uiFirstValue = m_uiFirstValue;
        fix.m_dLatitude = m_dLatitude;
        fix.m_dLongitude = m_dLongitude;
        fix.m_dAltitude = m_dAltitude;
        fix.m_ullTime = m_ullTime;
        fix.m_iIndex = -1;
        fix.m_uiWord = 0;
    }

    // IDataTransportHandler: one transport is done with the packet. The last
    // one tells the completion handler and moves the pool status on ("Send
    // Res." to "Reserved"; "Send Once" back to the pool). False while other
    // transports still hold the packet.
    bool HandleData(const void* pData, int iLength, int iCompletionCode) override
    {
        TRACE_FRAME("BPF::HD");
        const int32_t iBefore = m_iPendingTransports.fetch_sub(1, std::memory_order_acq_rel);
        m_iLastTransportResult.store(iCompletionCode, std::memory_order_relaxed);
        if (iBefore != 1)
            return false;
        m_bSending.store(false, std::memory_order_release);
        if (m_pCompletionHandler)
            m_pCompletionHandler->HandleData(pData, iLength, iCompletionCode);
        bool bReturn = false;
        {
            CMutualExclusionLock lock(m_mxRecord);
            const uint32_t uiStatus = m_uiPoolStatus.load(std::memory_order_relaxed);
            if (uiStatus == bpsSendResend)
                m_uiPoolStatus.store(bpsReserved, std::memory_order_relaxed);
            else if (uiStatus == bpsSendOnce)
                bReturn = true;
        }
        // Outside the record's mutex and last: the return may rebuild the
        // pool, which destroys this record.
        if (bReturn)
            Return();
        return true;
    }

    // ITrailingBuffersProvider: index 1 is the payload when it is not in the
    // packet buffer.
    bool GetTrailingBuffer(int iIndex, const void** ppData, int* piLength) override
    {
        if (m_bPayloadInPacket || iIndex != 1)
            return false;
        *ppData = m_pPayloadPtr;
        *piLength = m_iPayloadLength;
        return true;
    }

    // IReturnablePacket: back to the owning pool; a free-standing record
    // ignores it.
    void Return() override
    {
        if (m_pOwningPool)
            m_pOwningPool->ReturnPacket(this);
    }

    // EBinaryPacketPoolStatus. Read by the pool without the record's mutex.
    std::atomic<uint32_t> m_uiPoolStatus{bpsAvail};
    bool m_bComplete = false;
    bool m_bPayloadInPacket = true;
    std::atomic<bool> m_bSending{false};
    bool m_bCompletionAfterTransport = false;
    // Told when the last transport is done with the packet (not owned).
    IDataTransportHandler* m_pCompletionHandler = nullptr;
    CMutualExclusion m_mxRecord;
    // Where composed packets are written: a pool record's 1600-byte slice of
    // the pool's block until a packet needs more, then a heap block it keeps.
    CMemBlockPtr m_OwnBuffer;
    // Set by a sender to the number of transports it hands the packet to.
    std::atomic<int32_t> m_iPendingTransports{0};
    std::atomic<int32_t> m_iLastTransportResult{0};
    IBinaryPacketsPool* m_pOwningPool = nullptr;

private:
    void TakeBufferOf(const SBinaryPacketFields& other)
    {
        const uint8_t* pOtherOwn = other.m_OwnBuffer.GetData();
        if (!pOtherOwn || other.m_pPacketBuffer != pOtherOwn || other.m_iPacketLength <= 0 ||
            static_cast<uint64_t>(other.m_iPacketLength) > other.m_OwnBuffer.GetSize())
            return;
        // The source's bytes are its own: the copy gets its own bytes too, and
        // the pointers into them move along.
        if (!m_OwnBuffer.Reserve(static_cast<uint64_t>(other.m_iPacketLength)))
        {
            m_pPacketBuffer = nullptr;
            m_iPacketLength = 0;
            m_pPayloadPtr = nullptr;
            m_pCountedEntries = nullptr;
            m_bComplete = false;
            return;
        }
        uint8_t* pOwn = m_OwnBuffer.GetData();
        for (int32_t i = 0; i < other.m_iPacketLength; ++i)
            pOwn[i] = pOtherOwn[i];
        auto Move = [&](auto* pPointer) -> decltype(pPointer)
        {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(pPointer);
            if (p >= pOtherOwn && p <= pOtherOwn + other.m_iPacketLength)
                return reinterpret_cast<decltype(pPointer)>(pOwn + (p - pOtherOwn));
            return pPointer;
        };
        m_pPacketBuffer = pOwn;
        m_pPayloadPtr = Move(m_pPayloadPtr);
        m_pCountedEntries = Move(m_pCountedEntries);
    }
};

// Cuts an H.264 or HEVC access unit in Annex B form (a 4-byte start code
// 00 00 00 01 before every unit) into its NAL units; each unit includes its
// own start code.
struct SNalUnitParser
{
    void Clear()
    {
        m_pBuffer = nullptr;
        m_iLength = 0;
        m_iPosition = 0;
        m_pUnit = nullptr;
        m_iUnitLength = 0;
        m_byHeader = 0;
        m_bDone = false;
    }
    void Init(const void* pBuffer, int iLength)
    {
        Clear();
        m_pBuffer = static_cast<const uint8_t*>(pBuffer);
        m_iLength = pBuffer && iLength > 0 ? iLength : 0;
    }
    // Moves to the next unit; false when there is none. A tail too short for
    // a start code and a header byte is given as one last unit of kind 0.
    bool GetNextUnit();
    // For caH264 or caHEVC: 4 key frame, 1 video, 2 sequence, 3 picture
    // parameter set, 0 anything else (and any other algorithm).
    int GetUnitKind(int iCompressionAlgorithm) const;

    const uint8_t* m_pBuffer = nullptr;
    int m_iLength = 0;
    int m_iPosition = 0;
    const uint8_t* m_pUnit = nullptr;
    int m_iUnitLength = 0;
    uint8_t m_byHeader = 0;
    bool m_bDone = false;
};
