#pragma once
// gzip files (RFC 1952) through the program's own file interfaces, so that a
// gzip stream can sit on a disk file or a memory block, and whole-buffer
// compression in the zlib format (RFC 1950) for compressed messages and PNG
// image data.

#include "foundation/MemBlock.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <memory>

class CFileAccess;
struct SGZStreamState;

// Stream errors, as GetStreamError reports them.
constexpr int32_t GZ_ERROR_NONE = 0;
constexpr int32_t GZ_ERROR_END = 1;          // reading: every member ended with a good trailer
constexpr int32_t GZ_ERROR_IO = -1;          // the source or target failed
constexpr int32_t GZ_ERROR_DAMAGED = -3;     // bad header, bad data, bad CRC or a member cut short

class CGZFile : public IFileRW
{
public:
    CGZFile();
    ~CGZFile();
    CGZFile(const CGZFile&) = delete;
    CGZFile& operator=(const CGZFile&) = delete;

    // Closes, then opens the file (CFileAccess modes): mode 1 reads, modes 2
    // and 3 write a new gzip stream; any other mode fails.
    bool Open(WideStringView wsPath, int iMode, bool bShared);
    // Reading from the caller's source, which must outlive the stream. Sources
    // whose Read does not advance (memory blocks) are moved on explicitly.
    bool InitReadStream(IFileReader* pSource);
    // Writing to the caller's target; writes the 10-byte header.
    bool InitWriteStream(IFileWriter* pTarget);

    // Uncompressed bytes taken; -2 when not writing, -1 once the target failed.
    int Write(const void* pData, int iCount) override;
    // Uncompressed bytes delivered. At the verified end of the data 0; -1 once
    // the data is damaged, cut short or the source failed; -2 when not reading.
    int Read(void* pBuffer, int iCount) override;
    // True when Seek arrives exactly at the position.
    bool SetPosition(uint64_t ullPosition) override;
    // Writing: uncompressed bytes taken; reading: uncompressed bytes delivered.
    uint64_t GetPosition() override;
    // Makes everything written so far decodable, then flushes the target.
    bool Flush() override;

    // Absolute positions only. Writing: forward by writing zero bytes,
    // backward refused. Reading: forward by reading, backward by rewinding.
    // The new position, or -1.
    int64_t Seek(uint64_t ullPosition);

    // Writing: finishes the stream and writes the trailer. Frees the stream and
    // closes the own file. False when the finished stream could not be written
    // whole (the file is then damaged). Closing a closed file does nothing.
    bool Close();

    bool IsOpen() const { return m_pState != nullptr; }
    // One of the GZ_ERROR_ values; GZ_ERROR_NONE when closed.
    int32_t GetStreamError() const;

private:
    int FlushStream(int iFlushMode);
    bool Rewind();
    bool CheckHeader(bool bFirst);
    int ReadSource(void* pBuffer, int iCount);
    bool FillInput();
    int GetByte();
    bool ReadTrailer(uint32_t uiCrc);
    void CloseOwnFile();
    // Finishes (writing: the trailer) and frees the stream; false when the
    // finished stream could not be written whole.
    bool EndStream();

    std::unique_ptr<SGZStreamState> m_pState;
    std::unique_ptr<CFileAccess> m_pOwnFile;
    IFileReader* m_pSource = nullptr;
    IFileWriter* m_pTarget = nullptr;
    WideString m_wsPath;
};

// Compresses the input in the zlib format at level 1 into the caller's buffer
// (iOutputLength bytes; replaced by the bytes produced). 0 on success, a zlib
// error code, or 1 when the output buffer is too small.
int32_t ZlibCompressBuffer(void* pOutput, int32_t& iOutputLength, const void* pInput, int32_t iInputLength);

// Inflates a zlib-format stream into the block, growing it by doublings up to
// iMaxOutputLength bytes; the block's content length is not set, the caller
// uses iOutputLength (also set on failure, to the bytes decoded so far).
// 0 on success; -4 when no inflate state could be made; -1 when the block
// cannot grow; -5 (the zlib buffer error) when the content would exceed
// iMaxOutputLength; -3 (the zlib data error) for damaged data or a stream
// that ends before its end marker; another zlib code otherwise.
int32_t ZlibUncompressBuffer(const void* pInput, int32_t iInputLength, CMemBlockPtr& block, int32_t& iOutputLength,
                             int32_t iMaxOutputLength);
