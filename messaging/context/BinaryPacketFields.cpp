/*
 * Converts packets between a flat byte image and the fields of one record, and splits an H.264 or
 * HEVC byte stream into its units. Each wire layout is spelled out once in SyncFields, which a
 * template flag turns into a reader or a writer, while a compile-time table supplies the sizes
 * that are checked before it runs. Parsing works in place, so payload and entry pointers refer to
 * the caller's buffer until MakeBufferOwned copies it. Composing runs the other way: a Set
 * function fills the fields and CreatePacketFromInfo sizes the packet, reserves the record's own
 * buffer and writes into it.
 */
#include "messaging/context/BinaryPacketFields.h"

#include "records/CompressionAlgorithms.h"
#include "records/RecordConventions.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace
{
// How a type declares its payload length.
enum EPayloadField : uint8_t
{
    pfNone = 0,
    pfU8,
    pfU16,
    pfU32,
};

struct STypeLayout
{
    // Everything before the payload with an empty route and no counted
    // entries; 0 for a type without a layout.
    uint16_t m_usHeader;
    // The route comes directly after the 5-byte header: a 4-byte hop count, then 4 bytes per hop.
    // The count is already part of m_usHeader, so only the hops are added to it later.
    bool m_bRouted;
    // Gives the width of the length field, not its place. SyncFields decides where it sits; in a
    // media header it comes before the time, not last.
    EPayloadField m_pfPayload;
};

// Each size is the sum of what SyncFields moves for the same type, plus the 5-byte header, so the
// two switches must change together. A playback packet has 5 for the header, 4 for the route
// count, 16 for four words and 28 for the media header, which makes 53. WritePacket returns false
// for a type whose sum does not match.
constexpr STypeLayout MakeLayoutTable(uint32_t uiType)
{
    switch (uiType)
    {
    case bptVideo:
    case bptAudio:
    case bptAudioOut:
    case bptECGStream:
    case bptDiagnosticStream:
    case bptVideoOut:
    case bptTemperature:
    case bptSerialPort:
    case bptSerialPortOut:
    case bptEthernet:
        return {33, false, pfU32};
    case bptPlainValue:
    case bptSecondPlainValue:
    case bptConnectionToken:
    case bptDownloadAgentToken:
    case bptDeviceNotice:
        return {9, false, pfNone};
    case bptPlaybackVideo:
    case bptPlaybackAudio:
    case bptPlaybackEndOfStream:
        return {53, true, pfU32};
    case bptFlagsAndWords:
        return {45, false, pfNone};
    case bptKeepAlive:
    case bptKeepAliveRequest:
    case bptProbe:
    case bptProbeReply:
        return {5, false, pfNone};
    case bptMessagePacket:
        return {7, false, pfU16};
    case bptNodeFileBlock:
        return {25, false, pfU32};
    case bptDeviceFileBlock:
        return {41, true, pfU32};
    case bptDatagramMessage:
        return {19, false, pfU16};
    case bptLocation:
    case bptDeviceStatusValue:
        return {25, false, pfNone};
    case bptDeviceByteValue:
        return {10, false, pfNone};
    case bptDownloadAgentPacket:
    case bptSecondDownloadAgentPacket:
        return {17, true, pfNone};
    case bptPing:
    case bptPong:
        return {13, false, pfU32};
    case bptDeviceValue:
    case bptSecondDeviceValue:
    case bptDeviceChannelPair:
        return {13, false, pfNone};
    case bptTimedLocation:
        return {37, false, pfNone};
    case bptPlaybackList:
        return {46, true, pfNone};
    case bptFileBlockRequest:
        return {33, true, pfNone};
    case bptDeviceChannelValues:
        return {29, false, pfNone};
    case bptTimedLocationWithValue:
        return {41, false, pfNone};
    case bptDeviceRecord:
        return {22, false, pfU8};
    case bptFileBlockAcknowledgement:
        return {25, true, pfNone};
    case bptChannelSequence:
        return {23, false, pfNone};
    case bptResendRequest:
        return {19, false, pfNone};
    case bptStreamData:
        return {12, false, pfU16};
    case bptStreamAcknowledgement:
    case bptStreamClientStart:
    case bptStreamServerStart:
    case bptStreamFeatures:
        return {10, false, pfNone};
    case bptStreamReset:
    case bptStreamEnd:
    case bptStreamAlive:
        return {6, false, pfNone};
    case bptStreamMultiAcknowledgement:
        return {8, false, pfNone};
    case bptFileBlockMultiAcknowledgement:
        // The 19 bytes are 5 for the header, 4 for the route count, 4 for the device, 4 for the
        // token and 2 for the entry count. Hops and 8-byte entries come on top.
        return {19, true, pfNone};
    case bptDataToDevice:
    case bptDataToMonitors:
        return {23, true, pfU32};
    default:
        return {0, false, pfNone};
    }
}

// Runs the switch for every type number during compilation, so that a lookup at run time is a
// bounds check and an array index.
struct SLayoutTable
{
    STypeLayout m_aLayouts[MAX_BINARY_PACKET_TYPE + 1];
    constexpr SLayoutTable() : m_aLayouts()
    {
        for (uint32_t i = 0; i <= MAX_BINARY_PACKET_TYPE; ++i)
            m_aLayouts[i] = MakeLayoutTable(i);
    }
};
constexpr SLayoutTable LAYOUTS;

// Null means the type has no layout, either because it lies beyond the table or because its entry
// has size 0. The range test must come first, as the type in a record is a 32-bit value that need
// not fit the table.
inline const STypeLayout* FindLayout(uint32_t uiType)
{
    if (uiType > MAX_BINARY_PACKET_TYPE || LAYOUTS.m_aLayouts[uiType].m_usHeader == 0)
        return nullptr;
    return &LAYOUTS.m_aLayouts[uiType];
}

// The largest signed 32-bit value, so both ends of a coordinate's range map to plus and minus the
// same number.
constexpr double COORDINATE_SCALE = 2147483647.0;

// Truncation toward zero into the signed range a coordinate can take; NaN is
// 0 and values beyond the range stay at its ends, so a bad fix never turns
// into an unrelated place.
int32_t SaturatingInt32(double dValue)
{
    if (std::isnan(dValue))
        return 0;
    // The limits are tested before the cast because converting a double that does not fit the
    // integer type is undefined behaviour in C++.
    if (dValue >= 2147483647.0)
        return INT32_MAX;
    // The lower end is -INT32_MAX and not INT32_MIN, which keeps the range symmetric: -90 degrees
    // of latitude is the exact negative of +90.
    if (dValue <= -2147483647.0)
        return -INT32_MAX;
    return static_cast<int32_t>(dValue);
}

// The unsigned counterpart for scaled fields: NaN and negative values become 0, large ones stop at
// UINT32_MAX, and a fraction is cut off.
uint32_t SaturatingUInt32(double dValue)
{
    if (std::isnan(dValue) || dValue <= 0)
        return 0;
    if (dValue >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(dValue);
}

// Reads or writes the fields in wire order: one description of every layout
// serves both directions.
template <bool bWrite>
class CFieldCursor
{
public:
    // Holds only a position and knows no end of the buffer, so none of the methods checks a bound.
    // Whoever creates a cursor must have made sure that all the fields fit.
    explicit CFieldCursor(uint8_t* p) : m_p(p) {}

    uint8_t* Position() const { return m_p; }

    void U32(uint32_t& uiValue)
    {
        if constexpr (bWrite)
            WriteUInt32LE(uiValue, m_p);
        else
            uiValue = ReadUInt32LE(m_p);
        m_p += 4;
    }
    // Goes through the unsigned form, which keeps the bit pattern, so negative values survive the
    // round trip.
    void I32(int32_t& iValue)
    {
        if constexpr (bWrite)
            WriteUInt32LE(static_cast<uint32_t>(iValue), m_p);
        else
            iValue = static_cast<int32_t>(ReadUInt32LE(m_p));
        m_p += 4;
    }
    void U64(uint64_t& ullValue)
    {
        if constexpr (bWrite)
            WriteUInt64LE(ullValue, m_p);
        else
            ullValue = ReadUInt64LE(m_p);
        m_p += 8;
    }
    void U16(uint16_t& usValue)
    {
        if constexpr (bWrite)
            WriteUInt16LE(usValue, m_p);
        else
            usValue = static_cast<uint16_t>(ReadUInt16LE(m_p));
        m_p += 2;
    }
    // A 16-bit wire field in a 32-bit member, zero-extended.
    void U16In32(int32_t& iValue)
    {
        if constexpr (bWrite)
            WriteUInt16LE(static_cast<uint32_t>(iValue), m_p);
        else
            iValue = static_cast<int32_t>(ReadUInt16LE(m_p));
        m_p += 2;
    }
    void U8(uint8_t& byValue)
    {
        if constexpr (bWrite)
            *m_p = byValue;
        else
            byValue = *m_p;
        m_p += 1;
    }
    // A byte read as signed into a 32-bit member.
    void S8In32(int32_t& iValue)
    {
        // Only the low byte is kept, so a value outside -128 to 127 comes back changed: 200 is
        // stored as 0xC8 and read as -56.
        if constexpr (bWrite)
            *m_p = static_cast<uint8_t>(iValue);
        else
            iValue = static_cast<int8_t>(*m_p);
        m_p += 1;
    }
    void S8(int8_t& cValue)
    {
        if constexpr (bWrite)
            *m_p = static_cast<uint8_t>(cValue);
        else
            cValue = static_cast<int8_t>(*m_p);
        m_p += 1;
    }
    // Degrees as a fraction of dRange in the full signed 32-bit range.
    void Coordinate(double& dValue, double dRange)
    {
        // A latitude of 45 with a range of 90 gives 0.5 * 2147483647 = 1073741823.5, stored as
        // 1073741823. Reading it back yields a value a tiny fraction below 45, so coordinates
        // should not be compared for equality after a round trip.
        if constexpr (bWrite)
            WriteUInt32LE(static_cast<uint32_t>(SaturatingInt32(dValue / dRange * COORDINATE_SCALE)), m_p);
        else
            dValue = static_cast<int32_t>(ReadUInt32LE(m_p)) / COORDINATE_SCALE * dRange;
        m_p += 4;
    }
    // Signed tenths: 12.34 is stored as 123 and read back as 12.3. The digits beyond the first
    // decimal are lost, and the value is cut toward zero, not rounded.
    void Altitude(double& dValue)
    {
        if constexpr (bWrite)
            WriteUInt32LE(static_cast<uint32_t>(SaturatingInt32(dValue * 10)), m_p);
        else
            dValue = static_cast<int32_t>(ReadUInt32LE(m_p)) / 10.0;
        m_p += 4;
    }
    // An unsigned field that carries the value times dFactor.
    void Scaled(double& dValue, double dFactor)
    {
        // With a factor of 100, 12.345 becomes 1234 and is read back as 12.34. Negative values
        // cannot be expressed and are written as 0.
        if constexpr (bWrite)
            WriteUInt32LE(SaturatingUInt32(dValue * dFactor), m_p);
        else
            dValue = ReadUInt32LE(m_p) / dFactor;
        m_p += 4;
    }
    // The declared payload length: written from the record, read into the
    // caller's value.
    void Payload(EPayloadField pfField, int32_t iPayloadLength, uint32_t& uiDeclared)
    {
        // Set before the switch so that every width writes the record's length. A reader leaves
        // uiDeclared alone for pfNone, and ParsePacket relies on the 0 it put there.
        if constexpr (bWrite)
            uiDeclared = static_cast<uint32_t>(iPayloadLength);
        switch (pfField)
        {
        case pfU8:
            // The narrowing cast loses nothing, because WritePacket has already refused lengths
            // above 255 for this width, as it has those above 65535 for the 16-bit one.
            if constexpr (bWrite)
                *m_p = static_cast<uint8_t>(uiDeclared);
            else
                uiDeclared = *m_p;
            m_p += 1;
            break;
        case pfU16:
            if constexpr (bWrite)
                WriteUInt16LE(uiDeclared, m_p);
            else
                uiDeclared = ReadUInt16LE(m_p);
            m_p += 2;
            break;
        case pfU32:
            U32(uiDeclared);
            break;
        case pfNone:
            break;
        }
    }
    // Count and values; a reader's count was checked before.
    void Route(SPacketRoute& route)
    {
        if constexpr (bWrite)
        {
            WriteUInt32LE(static_cast<uint32_t>(route.GetCount()), m_p);
            route.WriteWire(m_p + 4);
        }
        else
        {
            route.ReadWire(m_p + 4, static_cast<int32_t>(ReadUInt32LE(m_p)));
        }
        // Uses the route's own count, which on the reading side is only known once ReadWire has
        // run, so this step must stay behind it.
        m_p += 4 + 4 * route.GetCount();
    }
    // A 16-bit count and that many entries of iEntrySize bytes, kept in
    // place; a reader's entries were checked before.
    void CountedEntries(uint32_t& uiCount, const uint8_t*& pEntries, int iEntrySize)
    {
        if constexpr (bWrite)
        {
            WriteUInt16LE(uiCount, m_p);
            // Skips the copy when the entries already lie in place, and never touches the pointer
            // when the count is 0, since it may then be null. The move tolerates source and target
            // overlapping.
            if (uiCount > 0 && pEntries != m_p + 2)
                std::memmove(m_p + 2, pEntries, size_t(uiCount) * iEntrySize);
        }
        else
        {
            uiCount = ReadUInt16LE(m_p);
            // Nothing is copied out: the entries stay in wire byte order inside the packet and are
            // valid only as long as that buffer is.
            pEntries = m_p + 2;
        }
        m_p += 2 + size_t(uiCount) * iEntrySize;
    }

private:
    uint8_t* m_p;
};

// Inlined into the field switch, so that the cursor and the declared length
// stay in registers on the receive path.
#define PACKET_FIELDS_INLINE inline __attribute__((always_inline))

// The 28 bytes shared by live and playback media. ParsePacket also calls it directly for live
// types, so any change here affects MEDIA_PACKET_HEADER_SIZE and the sizes 33 and 53 in the layout
// table.
template <bool bWrite>
PACKET_FIELDS_INLINE void SyncMediaHeader(CFieldCursor<bWrite>& c, SBinaryPacketWireFields& f, uint32_t& uiDeclared)
{
    c.I32(f.m_iDeviceID);
    c.I32(f.m_iChannelIndex);
    c.U32(f.m_uiSequence);
    c.U32(f.m_uiFlags);
    c.Payload(pfU32, f.m_iPayloadLength, uiDeclared);
    c.U64(f.m_ullTime);
}

// The 20 bytes common to the three location types. Latitude is scaled by 90 and longitude by 180,
// so each uses the full 32-bit range.
template <bool bWrite>
PACKET_FIELDS_INLINE void SyncLocationBlock(CFieldCursor<bWrite>& c, SBinaryPacketWireFields& f)
{
    c.U32(f.m_uiFlags);
    c.I32(f.m_iDeviceID);
    c.Coordinate(f.m_dLatitude, 90.0);
    c.Coordinate(f.m_dLongitude, 180.0);
    c.Altitude(f.m_dAltitude);
}

// The fields after the 5-byte header; returns where they end. The type has a
// layout, and a reader's buffer holds the whole header (route and counted
// entries included).
template <bool bWrite>
PACKET_FIELDS_INLINE uint8_t* SyncFields(SBinaryPacketWireFields& f, uint8_t* pBody, uint32_t& uiDeclared)
{
    CFieldCursor<bWrite> c(pBody);
    // The order of calls in each case is the wire order, so swapping two lines changes the format
    // for reading and writing alike. Routed types must start with the route, because ParsePacket
    // reads the hop count at offset 5 before it gets here.
    switch (f.m_bptPacketType)
    {
    case bptVideo:
    case bptAudio:
    case bptAudioOut:
    case bptECGStream:
    case bptDiagnosticStream:
    case bptVideoOut:
    case bptTemperature:
    case bptSerialPort:
    case bptSerialPortOut:
    case bptEthernet:
        SyncMediaHeader(c, f, uiDeclared);
        break;
    case bptPlainValue:
    case bptSecondPlainValue:
        c.U32(f.m_uiValue);
        break;
    case bptPlaybackVideo:
    case bptPlaybackAudio:
    case bptPlaybackEndOfStream:
        c.Route(f.m_Route);
        for (uint32_t& uiWord : f.m_auiPlaybackWords)
            c.U32(uiWord);
        SyncMediaHeader(c, f, uiDeclared);
        break;
    case bptFlagsAndWords:
        c.U32(f.m_uiFlags);
        for (uint32_t& uiWord : f.m_auiWords)
            c.U32(uiWord);
        for (uint64_t& ullValue : f.m_aullLongValues)
            c.U64(ullValue);
        break;
    // These consist of the 5-byte header alone. The case is still listed, and the table gives them
    // size 5, so they count as known types.
    case bptKeepAlive:
    case bptKeepAliveRequest:
    case bptProbe:
    case bptProbeReply:
        break;
    case bptConnectionToken:
        c.U32(f.m_uiConnectionToken);
        break;
    case bptMessagePacket:
        c.Payload(pfU16, f.m_iPayloadLength, uiDeclared);
        break;
    case bptDeviceFileBlock:
        c.Route(f.m_Route);
        c.U64(f.m_ullFileSize);
        c.I32(f.m_iDeviceID);
        // A device file block is a node file block with 16 bytes put in front: route count, file
        // size and device. That is the difference between the sizes 41 and 25, so a field added
        // below lengthens both types.
        [[fallthrough]];
    case bptNodeFileBlock:
        c.U32(f.m_uiToken);
        c.U64(f.m_ullOffset);
        c.U32(f.m_uiCRC32);
        c.Payload(pfU32, f.m_iPayloadLength, uiDeclared);
        break;
    case bptDatagramMessage:
        c.U32(f.m_uiFlags);
        c.U32(f.m_uiSequence);
        c.U32(f.m_uiAcknowledgeNumber);
        c.Payload(pfU16, f.m_iPayloadLength, uiDeclared);
        break;
    case bptLocation:
        SyncLocationBlock(c, f);
        break;
    case bptDeviceByteValue:
        c.I32(f.m_iDeviceID);
        c.U8(f.m_byValue);
        break;
    case bptDownloadAgentPacket:
    case bptSecondDownloadAgentPacket:
        c.Route(f.m_Route);
        c.U32(f.m_uiToken);
        c.I32(f.m_iDeviceID);
        break;
    case bptDownloadAgentToken:
        c.U32(f.m_uiToken);
        break;
    case bptPing:
    case bptPong:
        c.U32(f.m_uiToken);
        c.Payload(pfU32, f.m_iPayloadLength, uiDeclared);
        break;
    case bptDeviceValue:
    case bptSecondDeviceValue:
        c.I32(f.m_iDeviceID);
        c.U32(f.m_uiValue);
        break;
    case bptDeviceStatusValue:
        c.I32(f.m_iDeviceID);
        c.U32(f.m_uiFlags);
        // Two fixed-point values with different precision: hundredths here and ten-thousandths in
        // the next, so 0.5 travels as 50 in the first and as 5000 in the second.
        c.Scaled(f.m_dValue1, 100.0);
        c.Scaled(f.m_dValue2, 10000.0);
        c.U32(f.m_uiValue);
        break;
    case bptTimedLocation:
        c.U64(f.m_ullTime);
        c.U32(f.m_uiValue);
        SyncLocationBlock(c, f);
        break;
    case bptPlaybackList:
        c.Route(f.m_Route);
        c.U64(f.m_ullTime);
        c.U32(f.m_uiFlags);
        c.I32(f.m_iDeviceID);
        c.Coordinate(f.m_dLatitude, 90.0);
        c.Coordinate(f.m_dLongitude, 180.0);
        c.Altitude(f.m_dAltitude);
        // Only the first word of the array travels in this type. The 4-byte channel index and a
        // single signed byte then end the fixed 46 bytes.
        c.U32(f.m_auiWords[0]);
        c.I32(f.m_iChannelIndex);
        c.S8(f.m_cSource);
        break;
    case bptFileBlockRequest:
        c.Route(f.m_Route);
        c.I32(f.m_iDeviceID);
        c.U32(f.m_uiToken);
        c.U64(f.m_aullLongValues[0]);
        c.U64(f.m_aullLongValues[1]);
        break;
    case bptDeviceChannelValues:
        c.I32(f.m_iDeviceID);
        c.I32(f.m_iChannelIndex);
        c.I32(f.m_iStreamIndex);
        c.I32(f.m_iBitrate);
        c.I32(f.m_iFrameRate);
        c.U32(f.m_uiFlags);
        break;
    case bptTimedLocationWithValue:
        c.U32(f.m_uiFirstValue);
        c.U64(f.m_ullTime);
        c.U32(f.m_uiValue);
        SyncLocationBlock(c, f);
        break;
    case bptDeviceRecord:
        c.I32(f.m_iDeviceID);
        c.U32(f.m_uiFlags);
        c.U32(f.m_auiWords[0]);
        for (uint8_t& byValue : f.m_abyBytes)
            c.U8(byValue);
        c.Payload(pfU8, f.m_iPayloadLength, uiDeclared);
        break;
    case bptFileBlockAcknowledgement:
        c.Route(f.m_Route);
        c.I32(f.m_iDeviceID);
        c.U32(f.m_uiToken);
        c.U64(f.m_aullLongValues[0]);
        break;
    case bptChannelSequence:
        c.I32(f.m_iDeviceID);
        c.S8In32(f.m_iChannelIndex);
        c.S8In32(f.m_iChannelType);
        c.U32(f.m_uiSequence);
        c.U64(f.m_ullTime);
        break;
    case bptResendRequest:
        c.I32(f.m_iDeviceID);
        c.S8In32(f.m_iChannelIndex);
        c.S8In32(f.m_iChannelType);
        c.U32(f.m_uiSequence);
        c.U32(f.m_uiCount);
        break;
    case bptDeviceNotice:
        c.I32(f.m_iDeviceID);
        break;
    case bptStreamData:
        c.U8(f.m_bySession);
        c.U32(f.m_uiSequence);
        c.Payload(pfU16, f.m_iPayloadLength, uiDeclared);
        break;
    case bptStreamAcknowledgement:
        c.U8(f.m_bySession);
        c.U32(f.m_uiSequence);
        break;
    case bptStreamReset:
    case bptStreamEnd:
    case bptStreamAlive:
        c.U8(f.m_bySession);
        break;
    case bptStreamClientStart:
    case bptStreamServerStart:
        c.U8(f.m_bySession);
        c.U16(f.m_usFrames);
        c.U16(f.m_usFrameSize);
        break;
    case bptDeviceChannelPair:
        c.I32(f.m_iDeviceID);
        c.U16In32(f.m_iChannelIndex);
        c.U16(f.m_usPairValue);
        break;
    case bptStreamMultiAcknowledgement:
        c.U8(f.m_bySession);
        // Entries are 4 bytes here and 8 bytes in the file block variant. HeaderSize64 and
        // ParsePacket repeat both sizes, so they have to agree in all three places.
        c.CountedEntries(f.m_uiCount, f.m_pCountedEntries, 4);
        break;
    case bptStreamFeatures:
        c.U8(f.m_bySession);
        c.U32(f.m_uiFeatureBits);
        break;
    case bptFileBlockMultiAcknowledgement:
        c.Route(f.m_Route);
        c.I32(f.m_iDeviceID);
        c.U32(f.m_uiToken);
        c.CountedEntries(f.m_uiCount, f.m_pCountedEntries, 8);
        break;
    case bptDataToDevice:
    case bptDataToMonitors:
        c.Route(f.m_Route);
        c.I32(f.m_iDeviceID);
        c.U16In32(f.m_iChannelIndex);
        c.U32(f.m_uiToken);
        c.Payload(pfU32, f.m_iPayloadLength, uiDeclared);
        break;
    default:
        break;
    }
    return c.Position();
}

// The 5-byte packet header plus the 28 bytes of SyncMediaHeader. It must equal the table's entry
// for the live media types, since the short path in ParsePacket does not consult the table.
constexpr int MEDIA_PACKET_HEADER_SIZE = 33;

// One bit per packet type, so a single shift and mask replaces eight comparisons. A type number of
// 64 or more has no bit in the mask and cannot be added here; such types are compared one by one
// in IsPlainMediaType.
constexpr uint64_t PLAIN_MEDIA_TYPES_BELOW_64 =
    (1ull << bptVideo) | (1ull << bptAudio) | (1ull << bptAudioOut) | (1ull << bptECGStream) |
    (1ull << bptDiagnosticStream) | (1ull << bptVideoOut) | (1ull << bptTemperature) | (1ull << bptSerialPort);

// The live media types: a media header and nothing else before the payload.
inline bool IsPlainMediaType(uint32_t uiType)
{
    // The range test guards the shift, because shifting a 64-bit value by 64 or more is undefined.
    // The types accepted here should be those that share the 33-byte case in MakeLayoutTable.
    return uiType < 64 ? ((PLAIN_MEDIA_TYPES_BELOW_64 >> uiType) & 1) != 0
                       : uiType == bptSerialPortOut || uiType == bptEthernet;
}

// Header size in 64 bits: counts taken from a record can be anything.
int64_t HeaderSize64(const SBinaryPacketWireFields& f)
{
    const STypeLayout* pLayout = FindLayout(f.m_bptPacketType);
    if (!pLayout)
        return BINARY_PACKET_HEADER_SIZE;
    // A file block acknowledgement with 2 hops and 3 entries takes 19 + 4 * 2 + 8 * 3 = 51 bytes.
    int64_t llSize = pLayout->m_usHeader;
    if (pLayout->m_bRouted)
        llSize += 4 * int64_t(f.m_Route.GetCount());
    // The entry count is added only for the two types that send entries. A resend request also
    // uses m_uiCount, but there it is an ordinary field already contained in the fixed size.
    if (f.m_bptPacketType == bptStreamMultiAcknowledgement)
        llSize += 4 * int64_t(f.m_uiCount);
    else if (f.m_bptPacketType == bptFileBlockMultiAcknowledgement)
        llSize += 8 * int64_t(f.m_uiCount);
    return llSize;
}

// The packet type of a media channel type; 0 for none.
uint32_t PlainMediaPacketType(int32_t iChannelType)
{
    switch (iChannelType)
    {
    case mtVideo: return bptVideo;
    case mtAudio: return bptAudio;
    case mtVideoOut: return bptVideoOut;
    case mtAudioOut: return bptAudioOut;
    case mtECGStream: return bptECGStream;
    case mtDiagnosticStream: return bptDiagnosticStream;
    case mtTemperature: return bptTemperature;
    case mtSerialPort: return bptSerialPort;
    case mtSerialPortOut: return bptSerialPortOut;
    case mtEthernet: return bptEthernet;
    default: return bptUndefined;
    }
}

// Kept apart from PlainMediaPacketType so that each Set function accepts only its own family: a
// live channel type yields bptUndefined here, and a playback type yields it there.
uint32_t PlaybackPacketType(int32_t iChannelType)
{
    switch (iChannelType)
    {
    case mtPlaybackVideo: return bptPlaybackVideo;
    case mtPlaybackAudio: return bptPlaybackAudio;
    case mtEndOfStream: return bptPlaybackEndOfStream;
    default: return bptUndefined;
    }
}

// The channel type of a media packet type; 0 for any other type.
int32_t MediaChannelType(uint32_t uiPacketType)
{
    switch (uiPacketType)
    {
    case bptVideo: return mtVideo;
    case bptAudio: return mtAudio;
    case bptPlaybackVideo: return mtPlaybackVideo;
    case bptPlaybackAudio: return mtPlaybackAudio;
    case bptPlaybackEndOfStream: return mtEndOfStream;
    case bptAudioOut: return mtAudioOut;
    case bptECGStream: return mtECGStream;
    case bptDiagnosticStream: return mtDiagnosticStream;
    case bptVideoOut: return mtVideoOut;
    case bptTemperature: return mtTemperature;
    case bptSerialPort: return mtSerialPort;
    case bptSerialPortOut: return mtSerialPortOut;
    case bptEthernet: return mtEthernet;
    default: return mtUndefined;
    }
}
} // namespace

int SBinaryPacketFields::ParsePacket(const void* pBuffer, int iLength)
{
    // No watched values: this runs for every packet received.
    TRACE_FRAME("BPF::PP");
    // Cleared first, so every early return leaves the record marked incomplete. Those returns do
    // not clear the other fields, which may still hold values of an earlier packet; the result
    // must be checked before they are used.
    m_bComplete = false;
    if (!pBuffer || iLength < BINARY_PACKET_HEADER_SIZE)
        return bppTooShort;
    // The record never writes through a parsed buffer; the pointer is not
    // const only because composed packets share it.
    uint8_t* pPacket = static_cast<uint8_t*>(const_cast<void*>(pBuffer));
    m_pPacketBuffer = pPacket;
    m_iPacketLength = iLength;
    if (pPacket[0] != 'K' || pPacket[1] != 'Z' || pPacket[2] != 'T')
        return bppBadMagic;
    // Stored before the version is checked, so the type and version of a packet with another
    // version can still be read from the record.
    m_bptPacketType = pPacket[3];
    m_byVersion = pPacket[4];
    if (m_byVersion != BINARY_PACKET_VERSION)
        return bppBadVersion;

    if (IsPlainMediaType(m_bptPacketType))
    {
        // Most of the traffic: the media header alone, without the general
        // dispatch.
        if (iLength < MEDIA_PACKET_HEADER_SIZE)
            return bppShorterThanHeader;
        m_Route.Clear();
        CFieldCursor<false> cursor(pPacket + BINARY_PACKET_HEADER_SIZE);
        uint32_t uiDeclared = 0;
        SyncMediaHeader(cursor, *this, uiDeclared);
        m_pPayloadPtr = pPacket + MEDIA_PACKET_HEADER_SIZE;
        m_bPayloadInPacket = true;
        // The length is what really follows the header, not what the packet declares. A 100-byte
        // packet has 67 payload bytes and is complete only if it declares 67; on a mismatch the
        // fields and the 67 bytes are still available.
        m_iPayloadLength = iLength - MEDIA_PACKET_HEADER_SIZE;
        m_bComplete = uiDeclared == static_cast<uint32_t>(m_iPayloadLength);
        return m_bComplete ? bppComplete : bppLengthMismatch;
    }

    const STypeLayout* pLayout = FindLayout(m_bptPacketType);
    // The bytes the fields take, route and counted entries included.
    int64_t llHeader = BINARY_PACKET_HEADER_SIZE;
    if (pLayout && pLayout->m_bRouted)
    {
        // 9 bytes reach just past the hop count, which has to be readable first. 27 is the 19-byte
        // layout plus one 8-byte entry, so an acknowledgement without room for a single entry is
        // refused here.
        const int64_t llMinimum = m_bptPacketType == bptFileBlockMultiAcknowledgement ? 27 : 9;
        if (iLength < llMinimum)
            return bppTooShort;
        const uint32_t uiRoute = ReadUInt32LE(pPacket + 5);
        // The hop count comes from the sender, so it is held against both the fixed maximum and
        // the bytes present before anything is read with it. The product is formed in 64 bits and
        // cannot wrap.
        if (uiRoute > MAX_PACKET_ROUTE_HOPS || iLength < 9 + 4 * int64_t(uiRoute))
            return bppBadRoute;
        llHeader = pLayout->m_usHeader + 4 * int64_t(uiRoute);
        if (m_bptPacketType == bptFileBlockMultiAcknowledgement)
        {
            if (iLength < 27 + 4 * int64_t(uiRoute))
                return bppShorterThanRoutedHeader;
            // The entry count is the last 2 bytes of the fixed part. With 2 hops llHeader is 19 +
            // 8 = 27, and the count lies at offset 25. The check above has made sure that these
            // bytes exist.
            llHeader += 8 * int64_t(ReadUInt16LE(pPacket + llHeader - 2));
        }
        else if (iLength < llHeader)
            return bppShorterThanRoutedHeader;
    }
    else if (m_bptPacketType == bptStreamMultiAcknowledgement)
    {
        // 12 bytes is the smallest accepted size: the 8-byte fixed part and one 4-byte entry. It
        // also guarantees that the count at offset 6 can be read.
        if (iLength <= 11)
            return bppTooShort;
        llHeader = 8 + 4 * int64_t(ReadUInt16LE(pPacket + 6));
    }
    else
    {
        if (pLayout)
            llHeader = pLayout->m_usHeader;
        if (iLength < llHeader)
            return bppShorterThanHeader;
    }
    // A type without a layout passes the branch above with the bare 5-byte size and is turned away
    // here. Below this point pLayout is not null.
    if (!pLayout)
        return bppUndefinedType;
    if (llHeader > iLength)
    {
        // Only the counted types get here: their count promises entries
        // beyond the packet. None is read.
        m_uiCount = 0;
        // Count and pointer are cleared together, so nobody who walks the entries of this record
        // meets those of an earlier packet.
        m_pCountedEntries = nullptr;
        m_pPayloadPtr = pPacket + iLength;
        m_iPayloadLength = 0;
        return bppLengthMismatch;
    }

    // A record can be parsed into repeatedly, so hops left from a routed packet are removed.
    // Routed types replace them while their fields are read.
    if (!pLayout->m_bRouted)
        m_Route.Clear();
    uint32_t uiDeclared = 0;
    uint8_t* pEnd = SyncFields<false>(*this, pPacket + BINARY_PACKET_HEADER_SIZE, uiDeclared);
    // This bit is set by the receiver, whatever the sender wrote, to mark that the fix came in the
    // short form without a time. From here on m_uiFlags can differ from the value in the buffer.
    if (m_bptPacketType == bptLocation)
        m_uiFlags |= LOCATION_FLAG_PLAIN_LOCATION;
    m_pPayloadPtr = pEnd;
    m_bPayloadInPacket = true;
    m_iPayloadLength = static_cast<int32_t>(iLength - (pEnd - pPacket));
    // For types without a length field uiDeclared is still 0, so the same comparison rejects stray
    // bytes after their last field.
    m_bComplete = uiDeclared == static_cast<uint32_t>(m_iPayloadLength);
    return m_bComplete ? bppComplete : bppLengthMismatch;
}

int SBinaryPacketFields::GetHeaderSize() const
{
    const int64_t llSize = HeaderSize64(*this);
    // Sizes beyond the int range are reported as INT32_MAX instead of wrapping to a negative
    // number.
    return llSize > INT32_MAX ? INT32_MAX : static_cast<int>(llSize);
}

// The payload counts only if the type has a length field and the bytes lie in the packet itself.
// With m_bPayloadInPacket off, the length is still declared on the wire but adds nothing here.
// INT32_MAX stands for a size that does not fit.
void SBinaryPacketFields::ComputePacketLength()
{
    int64_t llLength = HeaderSize64(*this);
    if (m_bPayloadInPacket && FindLayout(m_bptPacketType) &&
        FindLayout(m_bptPacketType)->m_pfPayload != pfNone && m_iPayloadLength > 0)
        llLength += m_iPayloadLength;
    m_iPacketLength = llLength > INT32_MAX ? INT32_MAX : static_cast<int32_t>(llLength);
}

// Expects m_pPacketBuffer and an m_iPacketLength that matches the current fields, normally from
// ComputePacketLength. A buffer supplied from elsewhere must hold m_iPacketLength bytes, as its
// size is not known here. With bCopyPayload off, only the space after the header is counted and
// the caller is responsible for the bytes in it.
bool SBinaryPacketFields::WritePacket(bool bCopyPayload)
{
    TRACE_FRAME("BPF::WP");
    TRACE_WATCH(m_bptPacketType);
    if (!m_pPacketBuffer)
        return false;
    const STypeLayout* pLayout = FindLayout(m_bptPacketType);
    const EPayloadField pfPayload = pLayout ? pLayout->m_pfPayload : pfNone;
    // Refuse what the fields cannot say before a byte is written.
    int64_t llLength = HeaderSize64(*this);
    if (pfPayload != pfNone)
    {
        // The largest length the field can declare. A message packet has a 16-bit field, so 65535
        // bytes pass and 65536 are refused.
        const int64_t llLimit = pfPayload == pfU8 ? 0xFF : pfPayload == pfU16 ? 0xFFFF : INT32_MAX;
        if (m_iPayloadLength < 0 || m_iPayloadLength > llLimit)
            return false;
        if (m_bPayloadInPacket)
        {
            llLength += m_iPayloadLength;
            if (bCopyPayload && m_iPayloadLength > 0 && !m_pPayloadPtr)
                return false;
        }
    }
    if (m_bptPacketType == bptStreamMultiAcknowledgement || m_bptPacketType == bptFileBlockMultiAcknowledgement)
    {
        // The count travels in 16 bits, so a larger one could not be read back as written.
        if (m_uiCount > 0xFFFF || (m_uiCount > 0 && !m_pCountedEntries))
            return false;
    }
    // Catches a record whose route, entries or payload changed after its length was computed.
    // Without this the write could run past the space reserved for the old length.
    if (llLength != m_iPacketLength)
        return false;
    if (m_pPacketBuffer == m_OwnBuffer.GetData() && static_cast<uint64_t>(llLength) > m_OwnBuffer.GetSize())
        return false;

    uint8_t* pPacket = m_pPacketBuffer;
    pPacket[0] = 'K';
    pPacket[1] = 'Z';
    pPacket[2] = 'T';
    pPacket[3] = static_cast<uint8_t>(m_bptPacketType);
    pPacket[4] = m_byVersion;
    if (!pLayout)
        return m_iPacketLength == BINARY_PACKET_HEADER_SIZE;
    uint32_t uiDeclared = 0;
    uint8_t* pEnd = SyncFields<true>(*this, pPacket + BINARY_PACKET_HEADER_SIZE, uiDeclared);
    if (pfPayload != pfNone && m_bPayloadInPacket)
    {
        // Skipped if the payload already sits right behind the header. Otherwise memmove is used,
        // because the source may lie in this same buffer and overlap the target.
        if (bCopyPayload && m_iPayloadLength > 0 && m_pPayloadPtr != pEnd)
            std::memmove(pEnd, m_pPayloadPtr, static_cast<size_t>(m_iPayloadLength));
        // From now on the record refers to the payload inside the packet, so a source passed in by
        // a caller is no longer needed by this record.
        m_pPayloadPtr = pEnd;
        pEnd += m_iPayloadLength;
    }
    // Compares the bytes actually written with the size derived from the table, which exposes a
    // layout entry that disagrees with SyncFields.
    return pEnd - pPacket == m_iPacketLength;
}

// Every Set function ends here. It sizes the packet, reserves the own buffer and writes with the
// payload copied in; m_bComplete becomes true only if all of that succeeds.
bool SBinaryPacketFields::CreatePacketFromInfo()
{
    TRACE_FRAME("BPF::CPFI");
    TRACE_WATCH(m_bptPacketType);
    m_bComplete = false;
    // Applies to all types, even those without a payload, which is why the Set functions for such
    // types store a length of 0 and do not leave an old value behind.
    if (m_iPayloadLength < 0)
        return false;
    ComputePacketLength();
    if (m_iPacketLength == INT32_MAX)
        return false;
    // A payload that lies in an owned block moves with it when it grows.
    uint8_t* pOld = m_OwnBuffer.GetData();
    const uint64_t ullOldSize = m_OwnBuffer.GetSize();
    const bool bWasOwned = m_OwnBuffer.IsOwned();
    int64_t llPayloadOffset = -1;
    // Must be worked out before Reserve, which can replace the block. The offset stays -1 for a
    // payload held elsewhere, and that pointer is then left as it is.
    if (pOld && m_pPayloadPtr >= pOld && m_pPayloadPtr < pOld + ullOldSize)
        llPayloadOffset = m_pPayloadPtr - pOld;
    uint8_t* pOwn = m_OwnBuffer.Reserve(static_cast<uint64_t>(m_iPacketLength));
    if (!pOwn)
        return false;
    // A payload at offset 33 of the old block is found again at offset 33 of the new one. If the
    // old block was not owned, the pointer keeps referring to it.
    if (llPayloadOffset >= 0 && pOwn != pOld && bWasOwned)
        m_pPayloadPtr = pOwn + llPayloadOffset;
    m_pPacketBuffer = pOwn;
    m_bComplete = WritePacket(true);
    return m_bComplete;
}

// Lets a parsed packet outlive the buffer it was received in. It copies the whole packet and
// redirects the pointers that led into it. On failure the record still refers to the old buffer.
bool SBinaryPacketFields::MakeBufferOwned()
{
    TRACE_FRAME("BPF::MBO");
    TRACE_WATCH(m_iPacketLength);
    if (m_pPacketBuffer && m_pPacketBuffer == m_OwnBuffer.GetData())
        return true;
    if (!m_pPacketBuffer || m_iPacketLength <= 0)
        return false;
    uint8_t* pOwn = m_OwnBuffer.Reserve(static_cast<uint64_t>(m_iPacketLength));
    if (!pOwn)
        return false;
    uint8_t* pOld = m_pPacketBuffer;
    std::memcpy(pOwn, pOld, static_cast<size_t>(m_iPacketLength));
    // The end is included because an empty payload points just past the last byte. A pointer
    // outside the packet, such as a payload kept separately, is not changed.
    if (m_pPayloadPtr >= pOld && m_pPayloadPtr <= pOld + m_iPacketLength)
        m_pPayloadPtr = pOwn + (m_pPayloadPtr - pOld);
    if (m_pCountedEntries >= pOld && m_pCountedEntries <= pOld + m_iPacketLength)
        m_pCountedEntries = pOwn + (m_pCountedEntries - pOld);
    m_pPacketBuffer = pOwn;
    return true;
}

void SBinaryPacketFields::Reset()
{
    TRACE_FRAME("BPF::R");
    // Assigns only the base part, which returns every wire field to its default in one step. The
    // members of this class itself have to be reset one by one below, including any added later.
    static_cast<SBinaryPacketWireFields&>(*this) = SBinaryPacketWireFields();
    // Relaxed stores give no ordering towards other threads, so nobody else may still be using the
    // record while it is reset.
    m_uiPoolStatus.store(bpsAvail, std::memory_order_relaxed);
    m_bComplete = false;
    m_bPayloadInPacket = true;
    m_bSending.store(false, std::memory_order_relaxed);
    m_bCompletionAfterTransport = false;
    m_pCompletionHandler = nullptr;
    m_OwnBuffer.Free();
    m_iPendingTransports.store(0, std::memory_order_relaxed);
    m_iLastTransportResult.store(0, std::memory_order_relaxed);
    m_pOwningPool = nullptr;
}

bool SBinaryPacketFields::SetFromMediaPacketInfo(const SMediaPacketInfo& info)
{
    TRACE_FRAME("BPF::SFMPI");
    m_bptPacketType = PlainMediaPacketType(info.m_iChannelType);
    // An unsupported channel type stops here with nothing but the type changed. Assigning inside
    // the return also withdraws the completeness of a packet built earlier.
    if (m_bptPacketType == bptUndefined)
        return m_bComplete = false;
    m_iDeviceID = info.m_iDeviceID;
    m_iChannelIndex = info.m_iChannelIndex;
    m_uiSequence = info.m_uiSequence;
    m_uiFlags = info.m_uiFlags;
    m_ullTime = info.m_ullTime;
    // The cast only fits the pointer to the shared member. While m_bPayloadInPacket is set, the
    // bytes are copied into the packet and the caller's memory is not written.
    m_pPayloadPtr = const_cast<uint8_t*>(info.m_pPayload);
    m_iPayloadLength = info.m_iPayloadLength;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetFromPlaybackPacketInfo(const SPlaybackPacketInfo& info)
{
    TRACE_FRAME("BPF::SFPPI");
    m_bptPacketType = PlaybackPacketType(info.m_iChannelType);
    // Also fails when the route does not accept the given hops, before any of the remaining fields
    // is changed.
    if (m_bptPacketType == bptUndefined || !m_Route.Assign(info.m_puiRoute, info.m_iRouteCount))
        return m_bComplete = false;
    m_auiPlaybackWords[0] = info.m_uiPlaybackWord1;
    m_auiPlaybackWords[1] = info.m_uiPlaybackWord2;
    m_auiPlaybackWords[2] = info.m_uiPlaybackWord3;
    m_auiPlaybackWords[3] = info.m_uiPlaybackWord4;
    m_iDeviceID = info.m_iDeviceID;
    m_iChannelIndex = info.m_iChannelIndex;
    m_uiSequence = info.m_uiSequence;
    m_uiFlags = info.m_uiFlags;
    m_ullTime = info.m_ullTime;
    m_pPayloadPtr = const_cast<uint8_t*>(info.m_pPayload);
    m_iPayloadLength = info.m_iPayloadLength;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetFromLocationFix(const SLocationFix& fix)
{
    TRACE_FRAME("BPF::SFLF");
    // The flags choose the shortest type that carries what they announce, and 0x10 takes
    // precedence: 0x12 selects the type with a value, 0x02 the timed one and 0x01 the plain one.
    if (fix.m_uiFlags & 0x10)
        m_bptPacketType = bptTimedLocationWithValue;
    else if (fix.m_uiFlags & (0x02 | 0x04))
        m_bptPacketType = bptTimedLocation;
    else
        m_bptPacketType = bptLocation;
    m_iDeviceID = fix.m_iDeviceID;
    m_uiFlags = fix.m_uiFlags;
    m_uiValue = fix.m_uiValue;
    // All fields are copied whatever the type, but only those in its layout are sent. A plain
    // location drops the time and both values, and a timed one drops only this first value.
    m_uiFirstValue = fix.m_uiFirstValue;
    m_dLatitude = fix.m_dLatitude;
    m_dLongitude = fix.m_dLongitude;
    m_dAltitude = fix.m_dAltitude;
    m_ullTime = fix.m_ullTime;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetFromPlaybackListInfo(const SPlaybackListInfo& info)
{
    TRACE_FRAME("BPF::SFPLI");
    m_bptPacketType = bptPlaybackList;
    if (!m_Route.Assign(info.m_puiRoute, info.m_iRouteCount))
        return m_bComplete = false;
    m_ullTime = info.m_ullTime;
    m_uiFlags = info.m_uiFlags;
    m_iDeviceID = info.m_iDeviceID;
    m_dLatitude = info.m_dLatitude;
    m_dLongitude = info.m_dLongitude;
    m_dAltitude = info.m_dAltitude;
    m_auiWords[0] = info.m_uiListWord;
    m_iChannelIndex = info.m_iChannelIndex;
    m_cSource = info.m_cSource;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetFromDeviceStatusValue(const SDeviceStatusValue& value)
{
    TRACE_FRAME("BPF::SFDSV");
    m_bptPacketType = bptDeviceStatusValue;
    m_iDeviceID = value.m_iDeviceID;
    m_uiFlags = value.m_uiFlags;
    m_dValue1 = value.m_dValue1;
    m_dValue2 = value.m_dValue2;
    m_uiValue = value.m_uiValue;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetFromResendRequest(const SResendRequest& request)
{
    TRACE_FRAME("BPF::SFRR");
    m_bptPacketType = bptResendRequest;
    m_iDeviceID = request.m_iDeviceID;
    // Index and type travel as one signed byte each, so only -128 to 127 reach the receiver
    // unchanged.
    m_iChannelIndex = request.m_iChannelIndex;
    m_iChannelType = request.m_iChannelType;
    m_uiSequence = request.m_uiFirstSequence;
    m_uiCount = request.m_uiCount;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetConnectionToken(uint32_t uiToken)
{
    TRACE_FRAME("BPF::SCT");
    m_bptPacketType = bptConnectionToken;
    // Uses a member of its own, apart from the m_uiToken of the other token types, although the
    // 9-byte packet has the same shape as theirs.
    m_uiConnectionToken = uiToken;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

// Takes at most 65535 bytes, the limit of the 16-bit length field. A negative length, or a null
// pointer with a positive length, also gives false; an empty message makes a 7-byte packet.
bool SBinaryPacketFields::SetMessagePacket(const void* pPayload, int iLength)
{
    TRACE_FRAME("BPF::SMP");
    m_bptPacketType = bptMessagePacket;
    m_pPayloadPtr = static_cast<uint8_t*>(const_cast<void*>(pPayload));
    m_iPayloadLength = iLength;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetDatagramMessage(const void* pPayload, int iLength, uint32_t uiFlags,
                                             uint32_t uiSerialNumber, uint32_t uiAcknowledgeNumber)
{
    TRACE_FRAME("BPF::SDM");
    m_bptPacketType = bptDatagramMessage;
    m_uiFlags = uiFlags;
    // The serial number shares the sequence field used by media packets, so after parsing it is
    // found in m_uiSequence.
    m_uiSequence = uiSerialNumber;
    m_uiAcknowledgeNumber = uiAcknowledgeNumber;
    m_pPayloadPtr = static_cast<uint8_t*>(const_cast<void*>(pPayload));
    m_iPayloadLength = iLength;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetDeviceByteValue(int32_t iDeviceID, uint8_t byValue)
{
    TRACE_FRAME("BPF::SDBV");
    m_bptPacketType = bptDeviceByteValue;
    m_iDeviceID = iDeviceID;
    m_byValue = byValue;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::SetDeviceValue(int32_t iDeviceID, uint32_t uiValue)
{
    TRACE_FRAME("BPF::SDV");
    m_bptPacketType = bptDeviceValue;
    m_iDeviceID = iDeviceID;
    m_uiValue = uiValue;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

// Builds the same 13 bytes as SetDeviceValue except for the type byte.
bool SBinaryPacketFields::SetSecondDeviceValue(int32_t iDeviceID, uint32_t uiValue)
{
    TRACE_FRAME("BPF::SSDV");
    m_bptPacketType = bptSecondDeviceValue;
    m_iDeviceID = iDeviceID;
    m_uiValue = uiValue;
    m_iPayloadLength = 0;
    return CreatePacketFromInfo();
}

// Works for live and playback media alike and does not look at m_bComplete, so callers must check
// that themselves. For other types only the channel type in info is set. The payload pointer is
// borrowed from the record.
bool SBinaryPacketFields::GetMediaPacketInfo(SMediaPacketInfo& info) const
{
    TRACE_FRAME("BPF::GMPI");
    info.m_iChannelType = MediaChannelType(m_bptPacketType);
    if (info.m_iChannelType == mtUndefined)
        return false;
    info.m_iDeviceID = m_iDeviceID;
    info.m_iChannelIndex = m_iChannelIndex;
    info.m_uiSequence = m_uiSequence;
    info.m_uiFlags = m_uiFlags;
    info.m_ullTime = m_ullTime;
    info.m_pPayload = m_pPayloadPtr;
    info.m_iPayloadLength = m_iPayloadLength;
    // The packet has no such words, so they are zeroed to keep old contents of info from passing
    // as received data.
    info.m_auiWords[0] = 0;
    info.m_auiWords[1] = 0;
    return true;
}

bool SBinaryPacketFields::GetPlaybackPacketInfo(SPlaybackPacketInfo& info) const
{
    TRACE_FRAME("BPF::GPPI");
    // Maps the type to its channel type and back through the playback table, which only the three
    // playback types survive. Live video becomes mtVideo, has no entry there and is refused.
    if (PlaybackPacketType(MediaChannelType(m_bptPacketType)) == bptUndefined)
    {
        info.m_iChannelType = mtUndefined;
        return false;
    }
    GetMediaPacketInfo(info);
    info.m_iRouteCount = m_Route.GetCount();
    // Points at the hops held by the record, so the info must not be used after the record is
    // reset or parsed again.
    info.m_puiRoute = m_Route.GetValues();
    info.m_uiPlaybackWord2 = m_auiPlaybackWords[1];
    info.m_uiPlaybackWord3 = m_auiPlaybackWords[2];
    info.m_uiPlaybackWord1 = m_auiPlaybackWords[0];
    info.m_uiPlaybackWord4 = m_auiPlaybackWords[3];
    info.m_bySource = 0;
    return true;
}

// Hot, as every function a device's message or fix passes through: the
// compiler keeps them together, away from the code of rarer paths, so the
// path takes fewer lines of the instruction cache.
[[gnu::hot]]
bool SBinaryPacketFields::GetPlaybackListInfo(SPlaybackListInfo& info) const
{
    TRACE_FRAME("BPF::GPLI");
    if (m_bptPacketType != bptPlaybackList)
        return false;
    GetLocationFix(info);
    // Neither value is part of a playback list packet, so both are cleared after GetLocationFix
    // has filled the common fields.
    info.m_uiValue = 0;
    info.m_uiFirstValue = 0;
    info.m_iRouteCount = m_Route.GetCount();
    info.m_puiRoute = m_Route.GetValues();
    info.m_iChannelIndex = m_iChannelIndex;
    info.m_uiListWord = m_auiWords[0];
    info.m_cSource = m_cSource;
    return true;
}

bool SBinaryPacketFields::GetDeviceStatusValue(SDeviceStatusValue& value) const
{
    TRACE_FRAME("BPF::GDSV");
    if (m_bptPacketType != bptDeviceStatusValue)
        return false;
    value.m_iDeviceID = m_iDeviceID;
    value.m_uiFlags = m_uiFlags;
    value.m_uiValue = m_uiValue;
    value.m_dValue1 = m_dValue1;
    value.m_dValue2 = m_dValue2;
    return true;
}

bool SBinaryPacketFields::GetResendRequest(SResendRequest& request) const
{
    TRACE_FRAME("BPF::GRR");
    if (m_bptPacketType != bptResendRequest)
        return false;
    request.m_iDeviceID = m_iDeviceID;
    request.m_iChannelType = m_iChannelType;
    request.m_iChannelIndex = m_iChannelIndex;
    request.m_uiFirstSequence = m_uiSequence;
    request.m_uiCount = m_uiCount;
    return true;
}

bool SBinaryPacketFields::GetDeviceRecordInfo(SDeviceRecordInfo& info) const
{
    TRACE_FRAME("BPF::GDRI");
    if (m_bptPacketType != bptDeviceRecord)
        return false;
    info.m_iDeviceID = m_iDeviceID;
    info.m_uiFlags = m_uiFlags;
    info.m_uiWord = m_auiWords[0];
    info.m_abyBytes[0] = m_abyBytes[0];
    // The two middle bytes change places: 1, 2, 3, 4 in the record are handed out as 1, 3, 2, 4. A
    // plain copy of the array would not give the same result.
    info.m_abyBytes[1] = m_abyBytes[2];
    info.m_abyBytes[2] = m_abyBytes[1];
    info.m_abyBytes[3] = m_abyBytes[3];
    info.m_iPayloadLength = m_iPayloadLength;
    info.m_pPayload = m_pPayloadPtr;
    return true;
}

bool SBinaryPacketFields::GetDeviceChannelPair(SDeviceChannelPair& pair) const
{
    TRACE_FRAME("BPF::GDCP");
    if (m_bptPacketType != bptDeviceChannelPair)
        return false;
    pair.m_iDeviceID = m_iDeviceID;
    pair.m_iChannelIndex = m_iChannelIndex;
    pair.m_uiSecondValue = m_usPairValue;
    // A constant, not something read from the packet.
    pair.m_uiWord = 1;
    return true;
}

// Each call delivers the unit at m_iPosition, start code included, and moves on to the next start
// code. In 00 00 00 01 67 AA 00 00 00 01 68 BB the first call finds the second start code at
// offset 6 and returns 6 bytes; the second call returns the other 6 and sets m_bDone, so the third
// returns false.
bool SNalUnitParser::GetNextUnit()
{
    TRACE_FRAME("NUP::GNU");
    TRACE_WATCH(m_iPosition);
    if (m_bDone)
        return false;
    const int iRemaining = m_iLength - m_iPosition;
    if (iRemaining <= 0)
    {
        m_bDone = true;
        return false;
    }
    m_pUnit = m_pBuffer + m_iPosition;
    if (iRemaining < 5)
    {
        // No room for a start code and a header byte: the tail is the last
        // unit, of no kind.
        m_iUnitLength = iRemaining;
        // A header of 0 makes GetUnitKind return 0 for both formats, and no byte beyond the buffer
        // is read.
        m_byHeader = 0;
        m_iPosition = m_iLength;
        m_bDone = true;
        return true;
    }
    // Takes it for granted that the unit begins with a 4-byte start code, so the header byte is
    // the fifth.
    m_byHeader = m_pUnit[4];
    const uint8_t* pEnd = m_pBuffer + m_iLength;
    const uint8_t* p = m_pUnit + 4;
    // Find 00 00 00 01: look for each 01 and check the three bytes before it.
    while (p + 3 < pEnd)
    {
        // Starting 3 bytes after p keeps the three bytes looked at before a hit inside the buffer
        // and clear of this unit's own start code. The shorter form 00 00 01 without a third zero
        // does not end a unit.
        const uint8_t* pOne = static_cast<const uint8_t*>(std::memchr(p + 3, 0x01, size_t(pEnd - (p + 3))));
        if (!pOne)
            break;
        if (pOne[-1] == 0 && pOne[-2] == 0 && pOne[-3] == 0)
        {
            m_iUnitLength = static_cast<int>(pOne - 3 - m_pUnit);
            m_iPosition = static_cast<int>(pOne - 3 - m_pBuffer);
            return true;
        }
        // The next search begins at p + 3, which is the byte right after this 01, so the loop
        // always advances.
        p = pOne - 2;
    }
    m_iUnitLength = iRemaining;
    m_iPosition = m_iLength;
    m_bDone = true;
    return true;
}

// Gives both formats one numbering: 1 for a video parameter set, 2 for a sequence parameter set, 3
// for a picture parameter set, 4 for an IDR picture and 0 for anything else. H.264 has no video
// parameter set, so 1 occurs only with HEVC.
int SNalUnitParser::GetUnitKind(int iCompressionAlgorithm) const
{
    TRACE_FRAME("NUP::GUK");
    if (iCompressionAlgorithm == caH264)
    {
        // The unit type is the low five bits: 0x67 gives 7, hence kind 2, and 0x65 gives 5, hence
        // kind 4.
        switch (m_byHeader & 0x1F)
        {
        case 5: return 4;
        case 7: return 2;
        case 8: return 3;
        default: return 0;
        }
    }
    if (iCompressionAlgorithm == caHEVC)
    {
        // In HEVC the type is the six bits above the lowest one: 0x40 gives 32, hence kind 1, and
        // 0x26 gives 19, hence kind 4.
        switch ((m_byHeader >> 1) & 0x3F)
        {
        case 19:
        case 20: return 4;
        case 32: return 1;
        case 33: return 2;
        case 34: return 3;
        default: return 0;
        }
    }
    return 0;
}
