#pragma once
// The program's disk file behind the reader, writer and random-position
// writer interfaces, and the whole-file functions around it: read a file into
// a memory block, write a buffer as a file, copy from any reader into a file,
// detect a text file's encoding and read a text file of any supported
// encoding into wide text (the road every XML file takes).
//
// Every failed system call stores its errno value in the object and is logged
// at level 3 to g_pServiceTextLogger; nothing is retried. A CFileAccess is
// used by one thread at a time.

#include "foundation/MemBlock.h"
#include "foundation/WideText.h"

#include <cstdint>

// Open modes.
constexpr int FILE_MODE_READ = 1;           // read; the file must exist
constexpr int FILE_MODE_CREATE = 2;         // read and write; created, or emptied when it exists
constexpr int FILE_MODE_OPEN_ALWAYS = 3;    // read and write; created when missing, kept as is
constexpr int FILE_MODE_OPEN_EXISTING = 4;  // read and write; the file must exist

// Text encodings told by DetectTextEncoding.
constexpr int TEXT_ENCODING_UTF8 = 1;       // also 8-bit text without a mark
constexpr int TEXT_ENCODING_UTF16LE = 2;
constexpr int TEXT_ENCODING_UTF16BE = 3;

class CFileAccess : public IRandomPositionWriter, public IFileRW
{
public:
    CFileAccess() = default;
    virtual ~CFileAccess();
    CFileAccess(const CFileAccess&) = delete;
    CFileAccess& operator=(const CFileAccess&) = delete;

    // Closes an open file first. Regular files only. Shared: others may read
    // and write the file meanwhile; otherwise the file is the caller's alone.
    // Any mode other than 1 to 4 fails without touching the system and
    // without a message.
    bool Open(WideStringView wsvPath, int iMode, bool bShared);
    void Close();
    bool IsOpen() const { return m_iFile >= 0; }

    // IFileReader: the position advances; 0 on failure.
    int Read(void* pBuffer, int iCount) override;
    bool SetPosition(uint64_t ullPosition) override;
    // 0 on failure.
    uint64_t GetPosition() override;
    // IFileWriter: the bytes written (0 on failure).
    int Write(const void* pData, int iCount) override;
    // True when the system flushed its buffers for the file.
    bool Flush() override;
    // IRandomPositionWriter: SetPosition, then Write; true when all were written.
    bool WriteAt(uint64_t ullPosition, int iCount, const void* pData) override;

    // 0 when closed.
    uint64_t GetSize();
    int GetLastError() const { return m_iLastError; }
    // The system text of the stored error as UTF-8, always terminated; returns
    // the buffer.
    char* GetLastErrorText(char* szBuffer, int iBufferSize);
    // EF BB BF; true when the 3 bytes were written.
    bool WriteUtf8Bom();
    // Copies the source from its position to its end into this file in
    // 512-byte steps; the bytes written.
    int64_t Copy(IFileReader* pSource);
    // Reads the first bytes from the current position: UTF-8 with mark (3),
    // UTF-16 with mark (2), or a guess from the zero bytes of the first two
    // (mark length 0). False for fewer than 2 bytes or two zero bytes.
    bool DetectTextEncoding(int& iEncoding, int& iMarkLength);

    // Makes the block at least as large as the file and reads the file into
    // its start: the bytes read, 0 for an empty file, -1 when the file cannot
    // be opened or the block cannot be made large enough.
    static int64_t ReadWholeFile(WideStringView wsvPath, CMemBlockPtr& block);
    // Creates or empties the file and writes the bytes: the bytes written, -1
    // when the file cannot be opened (or the count is negative).
    static int64_t WriteWholeFile(WideStringView wsvPath, const void* pData, int64_t llCount);
    // Reads a UTF-8, UTF-16 LE or UTF-16 BE text file into wide text, which is
    // replaced only on success. Invalid UTF-8 is refused with a warning rather
    // than cut short.
    static bool TextFileToString(WideStringView wsvPath, WideString& wstrText);

private:
    // Stores the error and logs "<what>: (<error>) <text>".
    void Failed(int iError, const char* szWhat);

    int m_iFile = -1;
    int m_iLastError = 0;
};
