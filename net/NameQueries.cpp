/*
 * Builds the two kinds of name query, DNS and NetBIOS, as raw datagrams and reads an address back
 * out of the answers. Both builders write the same 12-byte header into a zeroed buffer and then
 * add the encoded name, type and class. ParseNameAnswer checks the header, steps over the question
 * and walks the answer records, using the name parsers just to learn how many bytes a name takes.
 * The functions share no state; the transaction ID passed to a builder and later to
 * ParseNameAnswer is what ties an answer to its query.
 */
#include "net/NameQueries.h"

#include "foundation/TextSearch.h"
#include "foundation/TraceFrame.h"

#include <cstring>

namespace
{
uint16_t ReadBigEndian16(const unsigned char* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void WriteBigEndian16(unsigned char* p, uint16_t usValue)
{
    p[0] = static_cast<unsigned char>(usValue >> 8);
    p[1] = static_cast<unsigned char>(usValue);
}

// Header of a query: id, flags, one question, no other records.
void WriteQueryHeader(unsigned char* pBuffer, uint16_t usTransactionID, unsigned char ucFlags2)
{
    WriteBigEndian16(pBuffer, usTransactionID);
    pBuffer[2] = 0x01; // recursion desired
    pBuffer[3] = ucFlags2;
    WriteBigEndian16(pBuffer + 4, 1);
}

// Follows the pointers at iPosition; the position of the first byte that is
// not a pointer, or -1. Used for NetBIOS names, which allow 10 in a row.
int FollowNetBiosPointers(const unsigned char* pData, int iLength, int iPosition, int* piPointers)
{
    TRACE_FRAME("HAR::hnptrs");
    *piPointers = 0;
    while (iPosition < iLength && pData[iPosition] >= 0xC0)
    {
        // A pointer takes two bytes, so it may start at iLength - 2 at the latest. The count ends
        // pointers that lead back to themselves.
        if (iPosition > iLength - 2 || ++*piPointers > MAX_NETBIOS_NAME_POINTERS)
            return -1;
        iPosition = ((pData[iPosition] & 0x3F) << 8) | pData[iPosition + 1];
        if (iPosition > iLength - 2)
            return -1;
    }
    return iPosition < iLength ? iPosition : -1;
}
} // namespace

// For "ab.c" the name takes 4 + 2 = 6 bytes (2 a b 1 c 0) and the datagram 12 + 6 + 4 = 22. The
// buffer may already be partly written when a bad label makes this return 0.
int BuildDnsQuery(unsigned char* pBuffer, int iBufferSize, const char* szHost, uint16_t usTransactionID)
{
    TRACE_FRAME("HAR::BDNSQ");
    if (!pBuffer || !szHost || iBufferSize < 17)
        return 0;
    size_t iHostLength = strlen(szHost);
    if (iHostLength > 0 && szHost[iHostLength - 1] == '.')
        --iHostLength; // a fully qualified name's final dot asks the same question
    TRACE_WATCH(iHostLength);
    // Labels take their length byte in place of the dots, plus one in front
    // and the closing zero; the name on the wire is at most 255 bytes.
    const int iNameBytes = static_cast<int>(iHostLength) + 2;
    if (iHostLength == 0 || iNameBytes > MAX_DNS_NAME_TEXT || 12 + iNameBytes + 4 > iBufferSize)
        return 0;
    memset(pBuffer, 0, static_cast<size_t>(iBufferSize));
    WriteQueryHeader(pBuffer, usTransactionID, 0x00);
    int iPosition = 12;
    size_t iStart = 0;
    // The test is <= so that a name still ending in a dot, such as "a.." after one dot is cut,
    // reaches an empty label and is refused. The writes need no check of their own, because the
    // total was compared with the buffer size above.
    while (iStart <= iHostLength)
    {
        size_t iEnd = iStart;
        while (iEnd < iHostLength && szHost[iEnd] != '.')
            ++iEnd;
        const size_t iLabel = iEnd - iStart;
        if (iLabel == 0 || iLabel > MAX_DNS_LABEL)
            return 0;
        pBuffer[iPosition++] = static_cast<unsigned char>(iLabel);
        memcpy(pBuffer + iPosition, szHost + iStart, iLabel);
        iPosition += static_cast<int>(iLabel);
        iStart = iEnd + 1;
    }
    pBuffer[iPosition++] = 0;
    WriteBigEndian16(pBuffer + iPosition, 1); // A
    WriteBigEndian16(pBuffer + iPosition + 2, 1); // IN
    return iPosition + 4;
}

void MakeNetBiosNameBytes(const char* szHost, unsigned char ucSuffix, unsigned char abName[16])
{
    TRACE_FRAME("HAR::MNBN");
    if (szHost && strcmp(szHost, "*") == 0)
    {
        memset(abName, 0, 16);
        abName[0] = '*';
    }
    else
    {
        // At most 15 characters are copied into 16 zeroed bytes, so the text stays terminated for
        // the calls below.
        char szName[16] = {};
        if (szHost)
            strncpy(szName, szHost, 15);
        ToUpperAsciiInPlace(szName);
        memset(abName, ' ', 15);
        memcpy(abName, szName, strlen(szName));
    }
    abName[15] = ucSuffix;
}

int BuildNetBiosQuery(unsigned char* pBuffer, int iBufferSize, const char* szHost, uint16_t usTransactionID)
{
    TRACE_FRAME("HAR::BNBQ");
    if (!pBuffer || iBufferSize < NETBIOS_QUERY_LENGTH)
        return 0;
    memset(pBuffer, 0, static_cast<size_t>(iBufferSize));
    WriteQueryHeader(pBuffer, usTransactionID, 0x10); // broadcast
    unsigned char abName[16];
    MakeNetBiosNameBytes(szHost, 0x00, abName);
    int iPosition = 12;
    pBuffer[iPosition++] = 0x20;
    // Each byte becomes two letters, one per half: 'F' is 0x46 and gives "EG", a padding space
    // 0x20 gives "CA". The 16 bytes make the 32 (0x20) letters announced in front, and 12 + 1 + 32
    // + 1 + 4 gives NETBIOS_QUERY_LENGTH.
    for (unsigned char ucByte : abName)
    {
        pBuffer[iPosition++] = static_cast<unsigned char>('A' + (ucByte >> 4));
        pBuffer[iPosition++] = static_cast<unsigned char>('A' + (ucByte & 0x0F));
    }
    pBuffer[iPosition++] = 0;
    WriteBigEndian16(pBuffer + iPosition, 0x20); // NB
    WriteBigEndian16(pBuffer + iPosition + 2, 1); // IN
    return iPosition + 4;
}

// The text is collected aside and handed over at the end, so on failure pstrName is left empty.
// With a null pstrName the call just measures the name.
int ParseDnsName(const unsigned char* pData, int iLength, int iPosition, std::string* pstrName)
{
    TRACE_FRAME("HAR::ParseDNSN");
    TRACE_WATCH(iPosition);
    if (pstrName)
        pstrName->clear();
    if (!pData || iPosition < 0 || iPosition >= iLength)
        return 0;
    std::string strName;
    int iConsumed = 0; // bytes at the original place, known once it is left
    int iPointers = 0;
    int iAt = iPosition;
    while (true)
    {
        if (iAt >= iLength)
            return 0;
        const unsigned char ucByte = pData[iAt];
        if (ucByte == 0)
        {
            if (iConsumed == 0)
                iConsumed = iAt + 1 - iPosition;
            break;
        }
        // A pointer holds a 14-bit offset from the start of the datagram: C0 0C leads to byte 12.
        // The first one fixes iConsumed, because the data after the name follows those two bytes
        // wherever the text is read.
        if (ucByte >= 0xC0)
        {
            // The count covers the whole name, so a loop that passes through labels ends too.
            if (iAt + 1 >= iLength || ++iPointers > MAX_DNS_NAME_POINTERS)
                return 0;
            const int iTarget = ((ucByte & 0x3F) << 8) | pData[iAt + 1];
            if (iTarget >= iLength)
                return 0;
            if (iConsumed == 0)
                iConsumed = iAt + 2 - iPosition;
            iAt = iTarget;
            continue;
        }
        if (iAt + 1 + ucByte > iLength)
            return 0;
        if (!strName.empty())
            strName += '.';
        strName.append(reinterpret_cast<const char*>(pData + iAt + 1), ucByte);
        if (strName.size() > MAX_DNS_NAME_TEXT)
            return 0;
        iAt += 1 + ucByte;
    }
    if (pstrName)
        *pstrName = std::move(strName);
    return iConsumed;
}

int ParseNetBiosName(const unsigned char* pData, int iLength, int iPosition, SNetBiosName* pName)
{
    TRACE_FRAME("HAR::PnmbN");
    TRACE_WATCH(iPosition);
    SNetBiosName name{};
    if (pName)
        *pName = name;
    if (!pData || iPosition < 0 || iPosition >= iLength)
        return 0;
    int iPointers = 0;
    int iAt = FollowNetBiosPointers(pData, iLength, iPosition, &iPointers);
    if (iAt < 0)
        return 0;
    const int iFirstLabel = pData[iAt];
    // Two letters stand for one byte, so an odd length cannot be decoded, and 32 letters fill
    // abBytes exactly.
    if (iFirstLabel > MAX_DNS_LABEL || iAt + 1 + iFirstLabel > iLength || iFirstLabel % 2 != 0 || iFirstLabel > 32)
        return 0;
    unsigned char abBytes[16] = {};
    const int iBytes = iFirstLabel / 2;
    for (int i = 0; i < iBytes; ++i)
    {
        const unsigned char ucHigh = pData[iAt + 1 + 2 * i];
        const unsigned char ucLow = pData[iAt + 2 + 2 * i];
        if (ucHigh < 'A' || ucHigh > 'P' || ucLow < 'A' || ucLow > 'P')
            return 0;
        abBytes[i] = static_cast<unsigned char>(((ucHigh - 'A') << 4) | (ucLow - 'A'));
    }
    int iNameBytes = iBytes;
    // Only a full 16-byte name carries a suffix in its last byte and padding to trim; a shorter
    // one is copied as it is, with suffix 0.
    if (iBytes == 16)
    {
        name.m_ucSuffix = abBytes[15];
        iNameBytes = 15;
        while (iNameBytes > 0 && abBytes[iNameBytes - 1] == ' ')
            --iNameBytes;
    }
    memcpy(name.m_szName, abBytes, static_cast<size_t>(iNameBytes));
    iAt += 1 + iFirstLabel;

    // The scope: the remaining labels of the name, which may also be reached
    // through pointers.
    int iScopeLength = 0;
    int iLabels = 0;
    // A leading pointer makes the name two bytes long here, whatever it leads to.
    int iEnd = iPointers > 0 ? iPosition + 2 : 0; // bytes at the original place once known
    while (true)
    {
        if (iAt >= iLength)
            return 0;
        if (pData[iAt] >= 0xC0)
        {
            if (iEnd == 0)
                iEnd = iAt + 2;
            int iMore = 0;
            iAt = FollowNetBiosPointers(pData, iLength, iAt, &iMore);
            // Pointers before the first label and within the scope add up against one limit.
            iPointers += iMore;
            if (iAt < 0 || iPointers > MAX_NETBIOS_NAME_POINTERS)
                return 0;
            continue;
        }
        const int iLabel = pData[iAt];
        if (iLabel == 0)
        {
            if (iEnd == 0)
                iEnd = iAt + 1;
            break;
        }
        if (iLabel > MAX_DNS_LABEL || iAt + 1 + iLabel > iLength || ++iLabels > 10)
            return 0;
        // The joining dot counts too; with 64 characters at most, the last byte of m_szScope stays
        // the zero it was set to.
        const int iAdded = iLabel + (iScopeLength > 0 ? 1 : 0);
        if (iScopeLength + iAdded > 64)
            return 0;
        if (iScopeLength > 0)
            name.m_szScope[iScopeLength++] = '.';
        memcpy(name.m_szScope + iScopeLength, pData + iAt + 1, static_cast<size_t>(iLabel));
        iScopeLength += iLabel;
        iAt += 1 + iLabel;
    }
    if (pName)
        *pName = name;
    return iEnd - iPosition;
}

ENameAnswerResult ParseNameAnswer(const unsigned char* pData, int iLength, bool bNetBios, uint16_t usTransactionID,
                                  uint32_t* puiAddress)
{
    TRACE_FRAME("HAR::PNA");
    TRACE_WATCH(iLength);
    TRACE_WATCH(bNetBios);
    if (!pData || iLength <= 0)
        return narEmpty;
    if (iLength <= 25)
        return narTooShort;
    if (ReadBigEndian16(pData) != usTransactionID)
        return narForeign;
    const int iQuestions = ReadBigEndian16(pData + 4);
    // The top bit of the third byte marks a response; without it the datagram is itself a query. A
    // DNS answer must repeat the one question, while NetBIOS is not held to a count.
    if (!(pData[2] & 0x80) || (!bNetBios && iQuestions != 1))
        return narNoAddress;
    const int iAnswers = ReadBigEndian16(pData + 6);
    if (iAnswers == 0)
        return narNoAnswers;
    int iPosition = 12;
    if (iQuestions == 1)
    {
        // ParseDnsName serves NetBIOS here too: an encoded name has the same label form, and just
        // its length is needed. The 4 bytes are type and class.
        int iName = ParseDnsName(pData, iLength, iPosition, nullptr);
        if (iName == 0 || iPosition + iName + 4 > iLength)
            return narMalformed;
        iPosition += iName + 4;
    }
    for (int i = 0; i < iAnswers; ++i)
    {
        int iName = bNetBios ? ParseNetBiosName(pData, iLength, iPosition, nullptr)
                             : ParseDnsName(pData, iLength, iPosition, nullptr);
        if (iName == 0)
            return narMalformed;
        iPosition += iName;
        // Type, class, time to live and data length take 2 + 2 + 4 + 2 = 10 bytes.
        if (iPosition + 10 > iLength)
            return narMalformed;
        const int iType = ReadBigEndian16(pData + iPosition);
        const int iClass = ReadBigEndian16(pData + iPosition + 2);
        const int iDataLength = ReadBigEndian16(pData + iPosition + 8);
        iPosition += 10;
        if (iPosition + iDataLength > iLength)
            return narMalformed;
        const unsigned char* pRecord = pData + iPosition;
        // Moved past the data before the record is judged, so that a record of another class or
        // type, an alias for instance, leads on to the next one.
        iPosition += iDataLength;
        if (iClass != 1)
            continue;
        if (iType == 1 && iDataLength == 4)
        {
            if (puiAddress)
                memcpy(puiAddress, pRecord, 4);
            return narResolved;
        }
        if (iType == 0x20 && iDataLength == 6)
        {
            // Two flag bytes come before the address in NB data.
            if (puiAddress)
                memcpy(puiAddress, pRecord + 2, 4);
            return narResolved;
        }
    }
    return narNoAddress;
}
