#pragma once
// A read buffer in front of a connection: peek, read exact counts, skip, and
// read up to a character, a byte sequence or a line end. It never waits: it
// receives at most what the connection says is available, and every
// operation returns with what is there and a status. A NUL byte always
// follows the buffered bytes, so they can be searched as text.

#include "net/ConnectionInterfaces.h"

#include <cstdint>
#include <string>

// Status of ReadBinaryUntilText, ReadUntilText and ReadStringEndingWith.
constexpr int READ_BAD_DELIMITER = 1;
constexpr int READ_DESTINATION_FULL = 2;
constexpr int READ_NEED_MORE = 3;
constexpr int READ_DELIMITER_FOUND = 4;

// Status of ReadLine.
constexpr int READ_LINE_NEED_MORE = 2;
constexpr int READ_LINE_TOO_LONG = 3;
constexpr int READ_LINE_CR = 4;
constexpr int READ_LINE_LF = 5;
constexpr int READ_LINE_CRLF = 6;

// A line from outside never grows a string beyond this when the caller sets
// no maximum of its own.
constexpr int READ_LINE_DEFAULT_MAXIMUM = 65536;

class CBufferedStreamReader
{
public:
    CBufferedStreamReader(IConnection* pSource, uint32_t uiSize);
    ~CBufferedStreamReader();
    CBufferedStreamReader(const CBufferedStreamReader&) = delete;
    CBufferedStreamReader& operator=(const CBufferedStreamReader&) = delete;

    // The destructor then disconnects the source.
    void SetCloseSource(bool bClose) { m_bCloseSource = bClose; }
    void SetBuffering(bool bBuffering) { m_bBuffering = bBuffering; }

    void Reset();
    void Restart(int64_t llReceived);
    // Bytes delivered to the caller since the last Reset or Restart.
    int64_t GetConsumedBytes() const;

    int RefillBuffer(int iOffset);
    int Read(void* pDestination, int iCount, bool bWaitForAll);
    int ReadWithoutAdvance(void* pDestination, int iCount);
    int Skip(int iCount, bool bRefill);
    // Adds the bytes passed over to *piCount (not reset).
    bool ReadUntilChar(char cCharacter, bool bConsume, int* piCount);
    int ReadBinaryUntilText(void* pDestination, int iRoom, const void* pDelimiter, int iDelimiterLength,
                            int* piCount);
    int ReadUntilText(const void* pDelimiter, int iDelimiterLength, int* piCount);
    // A string longer than iMaximum is lost whole: it is dropped through its
    // terminator (READ_NEED_MORE until that comes), then READ_DESTINATION_FULL.
    int ReadStringEndingWith(std::string& strOut, const char* szTerminator, bool bInclude, int iMaximum);
    int ReadLine(std::string& strOut, int iMaximum);

    int GetReadQueueState();
    int GetAvailableReadQueueState();
    void UpdateInputBuffer();
    // The first unread byte; returns the unread count.
    int GetInputContentBuffer(const uint8_t** ppContent);

    uint32_t GetSize() const { return m_uiSize; }
    int GetUnreadCount() const { return m_iContentEnd - m_iReadPosition; }

private:
    int Unread() const { return m_iContentEnd - m_iReadPosition; }
    // Moves the unread bytes to the start of the buffer.
    void Compact();
    // Appends to the buffered bytes (keeping the read position); the bytes received.
    int RefillBehind();
    int ReadUntilTextLoop(void* pDestination, int iRoom, const void* pDelimiter, int iDelimiterLength,
                          int* piCount, bool bCopy);

    IConnection* m_pSource = nullptr; // counted
    uint8_t* m_pBuffer = nullptr; // taken at the first refill
    bool m_bBuffering = true;
    bool m_bCloseSource = false;
    bool m_bDroppingToTerminator = false; // the rest of a too long string
    uint32_t m_uiSize = 0;
    int m_iContentEnd = 0;
    int m_iReadPosition = 0;
    int64_t m_llReceived = 0;
};
