// gzip streams over the file interfaces, and whole-buffer zlib compression.

#include "documents/GZFile.h"

#include "foundation/FileAccess.h"
#include "foundation/TraceFrame.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace
{

// Also the size of the zero buffer and the scratch buffer, which Seek fills or drains in pieces of
// up to this many bytes, so all four uses must keep the same size.
constexpr int g_iGZBufferSize = 16384;
// Written as it stands before any compressed byte. CheckHeader looks for the same first two bytes
// when reading.
constexpr uint8_t g_GZHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B};

// Header flags.
constexpr int GZ_FLAG_HEADER_CRC = 0x02;
// The field is a two-byte length, low byte first, followed by that many bytes.
constexpr int GZ_FLAG_EXTRA = 0x04;
// Name and comment are texts that end with a zero byte, so their length is known only by reading
// them through.
constexpr int GZ_FLAG_NAME = 0x08;
constexpr int GZ_FLAG_COMMENT = 0x10;
// A header with one of these bits set is refused, since what it would add before the data is
// unknown.
constexpr int GZ_FLAG_RESERVED = 0xE0;

// Shifts rather than a copy, so the order does not depend on the machine: 0x12345678 gives 78 56
// 34 12. pOut needs room for four bytes.
void PutUInt32LE(uint32_t uiValue, uint8_t* pOut)
{
    pOut[0] = static_cast<uint8_t>(uiValue);
    pOut[1] = static_cast<uint8_t>(uiValue >> 8);
    pOut[2] = static_cast<uint8_t>(uiValue >> 16);
    pOut[3] = static_cast<uint8_t>(uiValue >> 24);
}

} // namespace

// Everything that lives only as long as one open stream; dropping it in EndStream resets it all at
// once. It stays at one heap address because zlib's own state points back to the z_stream, so the
// struct must not be copied or moved once zlib is ready.
struct SGZStreamState
{
    // Zeroed because zlib reads the allocator pointers at init, and null ones select its own
    // allocators.
    z_stream m_Stream{};
    // Set only after zlib's init succeeded, so that EndStream never ends a stream that was not
    // begun.
    bool m_bZlibReady = false;
    // Once set it stays: later writes and reads return early on it. On a read stream Rewind clears
    // it.
    int32_t m_iError = GZ_ERROR_NONE;
    bool m_bEndOfInput = false;
    std::unique_ptr<uint8_t[]> m_pInput;   // reading: compressed input; writing: zeros for seeks
    std::unique_ptr<uint8_t[]> m_pOutput;  // writing: compressed output; reading: seek scratch
    uint32_t m_uiCrc = 0;                  // CRC-32 of the current member's uncompressed bytes
    uint64_t m_ullMemberLength = 0;        // reading: uncompressed bytes of the current member
    // The source is not gzip and its bytes are passed on unchanged. Decided once, from the first
    // bytes, by CheckHeader(true).
    bool m_bTransparent = false;
    // 'w' or 'r'. Each method tests it, since both directions share this struct and use its
    // buffers differently.
    char m_cMode = 0;
    uint64_t m_ullStart = 0;               // where the compressed data begins in the source or target
    uint64_t m_ullIn = 0;                  // writing: bytes taken; reading: compressed bytes consumed
    uint64_t m_ullOut = 0;                 // writing: compressed bytes produced; reading: bytes delivered
    uint64_t m_ullSourcePosition = 0;      // reading: where the next source read starts
};

CGZFile::CGZFile() = default;

// The result of Close is lost here, so a caller who must know that the trailer was written calls
// Close first. A target handed to InitWriteStream must still exist at this point, because closing
// writes to it.
CGZFile::~CGZFile()
{
    Close();
}

// Any earlier stream is finished first, even when the new mode is then refused. Only the three
// modes tested below are accepted, and a failure after the file was opened closes it again.
bool CGZFile::Open(WideStringView wsPath, int iMode, bool bShared)
{
    TRACE_FRAME("GZF::Op");
    TRACE_WATCH(iMode);
    Close();
    if (iMode != FILE_MODE_READ && iMode != FILE_MODE_CREATE && iMode != FILE_MODE_OPEN_ALWAYS)
        return false;
    // The file object is kept after Close and used again by the next Open.
    if (!m_pOwnFile)
        m_pOwnFile = std::make_unique<CFileAccess>();
    m_wsPath.assign(wsPath);
    // The stream is written from the first byte, so a kept longer file would
    // leave its old tail after the trailer and no reader would accept it.
    int iFileMode = iMode == FILE_MODE_OPEN_ALWAYS ? FILE_MODE_CREATE : iMode;
    if (!m_pOwnFile->Open(wsPath, iFileMode, bShared))
        return false;
    bool bReady = iMode == FILE_MODE_READ ? InitReadStream(m_pOwnFile.get()) : InitWriteStream(m_pOwnFile.get());
    if (!bReady)
        m_pOwnFile->Close();
    return bReady;
}

void CGZFile::CloseOwnFile()
{
    if (m_pOwnFile)
        m_pOwnFile->Close();
}

int32_t CGZFile::GetStreamError() const
{
    return m_pState ? m_pState->m_iError : GZ_ERROR_NONE;
}

// The target is borrowed, not owned, and must outlive the stream. The state goes into m_pState
// only when zlib is ready, so the early returns leave the object without a stream.
bool CGZFile::InitWriteStream(IFileWriter* pTarget)
{
    TRACE_FRAME("GZF::IWS");
    EndStream();
    if (!pTarget)
        return false;
    auto pState = std::make_unique<SGZStreamState>();
    pState->m_cMode = 'w';
    pState->m_pOutput.reset(new (std::nothrow) uint8_t[g_iGZBufferSize]);
    if (!pState->m_pOutput)
        return false;
    // Negative window bits ask for bare deflate data without zlib's own wrapper, as this class
    // writes the gzip header and trailer itself.
    if (deflateInit2(&pState->m_Stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    pState->m_bZlibReady = true;
    pState->m_Stream.next_out = pState->m_pOutput.get();
    pState->m_Stream.avail_out = g_iGZBufferSize;
    m_pState = std::move(pState);
    m_pTarget = pTarget;
    // A target that refuses the header would leave a file no reader accepts.
    if (m_pTarget->Write(g_GZHeader, sizeof(g_GZHeader)) != static_cast<int>(sizeof(g_GZHeader)))
    {
        // With the error set, FlushStream returns at once inside EndStream, so no data or trailer
        // follows the refused header.
        m_pState->m_iError = GZ_ERROR_IO;
        EndStream();
        return false;
    }
    m_pState->m_ullStart = sizeof(g_GZHeader);
    return true;
}

// Returns the bytes taken, which may be fewer than iCount when the target fails, -1 after an error
// and -2 without a write stream. Bytes taken may still sit in zlib or in m_pOutput until a flush
// or the end of the stream.
int CGZFile::Write(const void* pData, int iCount)
{
    TRACE_FRAME("GZF::Wr");
    TRACE_WATCH(iCount);
    SGZStreamState* pState = m_pState.get();
    if (!pState || pState->m_cMode != 'w')
        return -2;
    if (pState->m_iError != GZ_ERROR_NONE)
        return -1;
    if (iCount <= 0 || !pData)
        return 0;
    z_stream& stream = pState->m_Stream;
    // zlib declares its input pointer non-const, but deflate does not write through it.
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(pData));
    stream.avail_in = static_cast<uInt>(iCount);
    while (stream.avail_in != 0)
    {
        // The full buffer must go out before deflate is called: without output room deflate makes
        // no progress and returns an error code.
        if (stream.avail_out == 0)
        {
            if (m_pTarget->Write(pState->m_pOutput.get(), g_iGZBufferSize) != g_iGZBufferSize)
            {
                pState->m_iError = GZ_ERROR_IO;
                break;
            }
            pState->m_ullOut += g_iGZBufferSize;
            stream.next_out = pState->m_pOutput.get();
            stream.avail_out = g_iGZBufferSize;
        }
        if (deflate(&stream, Z_NO_FLUSH) != Z_OK)
        {
            pState->m_iError = GZ_ERROR_IO;
            break;
        }
    }
    // With 50000 bytes given and 20000 left when the target failed, 30000 were taken. The caller
    // gets that count now, and the error shows as -1 on the next call.
    int iTaken = iCount - static_cast<int>(stream.avail_in);
    stream.avail_in = 0;
    // Only what deflate took belongs to the data the trailer describes.
    pState->m_uiCrc = static_cast<uint32_t>(crc32(pState->m_uiCrc, static_cast<const Bytef*>(pData), iTaken));
    pState->m_ullIn += static_cast<uint64_t>(iTaken);
    if (iTaken == 0 && pState->m_iError != GZ_ERROR_NONE)
        return -1;
    return iTaken;
}

// Alternates between writing out m_pOutput and calling deflate until deflate leaves room in the
// buffer. If 20000 bytes are waiting in zlib, one round fills all 16384, the next yields 3616, and
// a last pass writes those and stops. Returns 0 on success, otherwise a negative value.
int CGZFile::FlushStream(int iFlushMode)
{
    TRACE_FRAME("GZF::FlS");
    TRACE_WATCH(iFlushMode);
    SGZStreamState* pState = m_pState.get();
    if (!pState || pState->m_cMode != 'w')
        return -2;
    if (pState->m_iError != GZ_ERROR_NONE)
        return -1;
    z_stream& stream = pState->m_Stream;
    stream.avail_in = 0;
    int iResult = Z_OK;
    bool bDone = false;
    for (;;)
    {
        // Bytes in the buffer not yet written, including those left there by earlier Write calls.
        int iPending = g_iGZBufferSize - static_cast<int>(stream.avail_out);
        if (iPending != 0)
        {
            if (m_pTarget->Write(pState->m_pOutput.get(), iPending) != iPending)
            {
                pState->m_iError = GZ_ERROR_IO;
                return -1;
            }
            pState->m_ullOut += static_cast<uint64_t>(iPending);
            stream.next_out = pState->m_pOutput.get();
            stream.avail_out = g_iGZBufferSize;
        }
        // Tested after the write and not before, so that the output of the last deflate call still
        // reaches the target.
        if (bDone)
            break;
        iResult = deflate(&stream, iFlushMode);
        // Nothing was waiting and nothing more could come: not an error.
        if (iPending == 0 && iResult == Z_BUF_ERROR)
            iResult = Z_OK;
        // Room left over means deflate had nothing more to give. A completely full buffer may hide
        // more output, so the loop goes round again.
        bDone = stream.avail_out != 0 || iResult == Z_STREAM_END;
        if (iResult != Z_OK && iResult != Z_STREAM_END)
            break;
    }
    return iResult == Z_STREAM_END ? 0 : iResult;
}

// A sync flush brings the output to a byte boundary, so a reader can decode everything written so
// far while the stream stays open. Frequent calls make the result larger.
bool CGZFile::Flush()
{
    TRACE_FRAME("GZF::Fl");
    if (!m_pState || m_pState->m_cMode != 'w')
        return false;
    if (FlushStream(Z_SYNC_FLUSH) != 0)
        return false;
    return m_pTarget->Flush();
}

// The stream ends before the file closes, because its last data and trailer still go to that file.
// Returns false when they could not all be written.
bool CGZFile::Close()
{
    TRACE_FRAME("GZF::Cl");
    bool bWhole = EndStream();
    CloseOwnFile();
    return bWhole;
}

// Without a stream this does nothing and returns true, so it can be called repeatedly. Only a
// write stream can return false.
bool CGZFile::EndStream()
{
    TRACE_FRAME("GZF::ES");
    if (!m_pState)
        return true;
    bool bWhole = true;
    SGZStreamState* pState = m_pState.get();
    if (pState->m_cMode == 'w')
    {
        // The trailer follows only a complete deflate stream, since its checksum and length
        // describe the whole data.
        if (FlushStream(Z_FINISH) == 0)
        {
            uint8_t trailer[8];
            PutUInt32LE(pState->m_uiCrc, trailer);
            // The format keeps the length modulo 2^32: 5 GiB of data is stored as 1 GiB.
            // ReadTrailer cuts its own count the same way.
            PutUInt32LE(static_cast<uint32_t>(pState->m_ullIn), trailer + 4);
            if (m_pTarget->Write(trailer, sizeof(trailer)) != static_cast<int>(sizeof(trailer)))
                bWhole = false;
        }
        else
        {
            bWhole = false;
        }
        if (pState->m_bZlibReady)
            deflateEnd(&pState->m_Stream);
    }
    else if (pState->m_bZlibReady)
    {
        inflateEnd(&pState->m_Stream);
    }
    m_pState.reset();
    m_pSource = nullptr;
    m_pTarget = nullptr;
    return bWhole;
}

// Reading starts at the source's present position, which need not be 0. The source is borrowed and
// must outlive the stream.
bool CGZFile::InitReadStream(IFileReader* pSource)
{
    TRACE_FRAME("GZF::IRS");
    EndStream();
    if (!pSource)
        return false;
    auto pState = std::make_unique<SGZStreamState>();
    pState->m_cMode = 'r';
    pState->m_pInput.reset(new (std::nothrow) uint8_t[g_iGZBufferSize]);
    if (!pState->m_pInput)
        return false;
    if (inflateInit2(&pState->m_Stream, -MAX_WBITS) != Z_OK)
        return false;
    pState->m_bZlibReady = true;
    pState->m_Stream.next_in = pState->m_pInput.get();
    pState->m_Stream.avail_in = 0;
    m_pState = std::move(pState);
    m_pSource = pSource;
    m_pState->m_ullSourcePosition = pSource->GetPosition();
    // A damaged header shows at the first Read.
    CheckHeader(true);
    // The source has been read ahead by a whole buffer, so the unread bytes are subtracted: after
    // reading 16384 bytes from position 0 and using a 10-byte header, the start is 16384 - 16374 =
    // 10. For a transparent source nothing was used, and this is its first byte.
    m_pState->m_ullStart = m_pState->m_ullSourcePosition - m_pState->m_Stream.avail_in;
    return true;
}

// All reads of the source go through here, so that m_ullSourcePosition stays right. Returns 0 both
// at the end and on failure; callers cannot tell them apart.
int CGZFile::ReadSource(void* pBuffer, int iCount)
{
    SGZStreamState* pState = m_pState.get();
    int iRead = m_pSource->Read(pBuffer, iCount);
    if (iRead <= 0)
        return 0;
    if (iRead > iCount)
        iRead = iCount;
    uint64_t ullNext = pState->m_ullSourcePosition + static_cast<uint64_t>(iRead);
    // A memory block does not move on by reading.
    if (m_pSource->GetPosition() != ullNext)
        m_pSource->SetPosition(ullNext);
    pState->m_ullSourcePosition = ullNext;
    return iRead;
}

// Refills only an empty buffer, so unread bytes are never overwritten. False means the source gave
// nothing more.
bool CGZFile::FillInput()
{
    SGZStreamState* pState = m_pState.get();
    z_stream& stream = pState->m_Stream;
    if (stream.avail_in != 0)
        return true;
    int iRead = ReadSource(pState->m_pInput.get(), g_iGZBufferSize);
    if (iRead <= 0)
    {
        pState->m_bEndOfInput = true;
        return false;
    }
    stream.next_in = pState->m_pInput.get();
    stream.avail_in = static_cast<uInt>(iRead);
    return true;
}

// Returns 0 to 255, or -1 when the input has run out, so callers must test the sign before using
// the value.
int CGZFile::GetByte()
{
    z_stream& stream = m_pState->m_Stream;
    if (stream.avail_in == 0 && !FillInput())
        return -1;
    --stream.avail_in;
    return *stream.next_in++;
}

// On success the input stands at the first byte of deflate data, or at the first byte of all for a
// transparent source. With bFirst unset it runs after a member's trailer, where a source that ends
// is the normal end and not damage.
bool CGZFile::CheckHeader(bool bFirst)
{
    TRACE_FRAME("GZF::ChH");
    TRACE_WATCH(bFirst);
    SGZStreamState* pState = m_pState.get();
    z_stream& stream = pState->m_Stream;
    if (!bFirst)
    {
        // Between members only zero padding may stand before the next header.
        for (;;)
        {
            if (stream.avail_in == 0 && !FillInput())
            {
                pState->m_iError = GZ_ERROR_END;
                return false;
            }
            if (*stream.next_in != 0)
                break;
            ++stream.next_in;
            --stream.avail_in;
        }
    }
    if (stream.avail_in < 2)
    {
        uint8_t* pInput = pState->m_pInput.get();
        // A lone byte moves to the front of the buffer so that the next read lands right behind it
        // and both signature bytes lie together.
        if (stream.avail_in == 1)
            pInput[0] = *stream.next_in;
        stream.next_in = pInput;
        int iRead = ReadSource(pInput + stream.avail_in, g_iGZBufferSize - static_cast<int>(stream.avail_in));
        if (iRead <= 0)
        {
            pState->m_bEndOfInput = true;
            if (bFirst)
                pState->m_iError = GZ_ERROR_IO;
        }
        else
        {
            stream.avail_in += static_cast<uInt>(iRead);
        }
        if (stream.avail_in < 2)
        {
            if (bFirst)
            {
                // One byte cannot be a gzip header, so it is passed on as plain data. An empty
                // source keeps GZ_ERROR_IO, and the first Read returns -1.
                pState->m_bTransparent = stream.avail_in == 1;
                if (pState->m_bTransparent)
                    pState->m_iError = GZ_ERROR_NONE;
            }
            else
            {
                pState->m_iError = GZ_ERROR_DAMAGED;
            }
            return false;
        }
    }
    if (stream.next_in[0] != 0x1F || stream.next_in[1] != 0x8B)
    {
        if (bFirst)
        {
            // Neither byte has been taken from the input, so Read will deliver them too.
            pState->m_bTransparent = true;
            return true;
        }
        // Only a gzip header starts another member.
        pState->m_iError = GZ_ERROR_DAMAGED;
        return false;
    }
    stream.next_in += 2;
    stream.avail_in -= 2;
    int iMethod = GetByte();
    int iFlags = GetByte();
    if (iMethod != Z_DEFLATED || iFlags < 0 || (iFlags & GZ_FLAG_RESERVED) != 0)
    {
        pState->m_iError = GZ_ERROR_DAMAGED;
        return false;
    }
    bool bComplete = true;
    // Time, extra flags and system: nothing here uses them.
    for (int i = 0; i < 6 && bComplete; ++i)
        bComplete = GetByte() >= 0;
    if (bComplete && (iFlags & GZ_FLAG_EXTRA))
    {
        int iLow = GetByte();
        int iHigh = GetByte();
        bComplete = iLow >= 0 && iHigh >= 0;
        // Low byte 0x02 and high byte 0x01 give 258 bytes to skip. The loop does not run when
        // either length byte was missing.
        for (int i = 0, iLength = iLow + (iHigh << 8); bComplete && i < iLength; ++i)
            bComplete = GetByte() >= 0;
    }
    // The order matters: when both are present, the name stands before the comment.
    for (int iFlag : {GZ_FLAG_NAME, GZ_FLAG_COMMENT})
    {
        if (!bComplete || !(iFlags & iFlag))
            continue;
        int iByte;
        // Ends on the closing zero or on -1 at the end of input; only the zero counts as complete.
        while ((iByte = GetByte()) > 0)
        {
        }
        bComplete = iByte == 0;
    }
    if (bComplete && (iFlags & GZ_FLAG_HEADER_CRC))
        bComplete = GetByte() >= 0 && GetByte() >= 0;
    pState->m_iError = bComplete ? GZ_ERROR_NONE : GZ_ERROR_DAMAGED;
    return bComplete;
}

// Must run before the member's length and checksum are cleared for the next one. The inflate call
// that ended the member leaves the input at the first trailer byte.
bool CGZFile::ReadTrailer(uint32_t uiCrc)
{
    SGZStreamState* pState = m_pState.get();
    uint32_t uiValues[2] = {0, 0};
    for (uint32_t& uiValue : uiValues)
    {
        for (int i = 0; i < 4; ++i)
        {
            int iByte = GetByte();
            if (iByte < 0)
            {
                pState->m_iError = GZ_ERROR_DAMAGED;
                return false;
            }
            // Low byte first: 10 27 00 00 gives 10000.
            uiValue |= static_cast<uint32_t>(iByte) << (8 * i);
        }
    }
    if (uiValues[0] != uiCrc || uiValues[1] != static_cast<uint32_t>(pState->m_ullMemberLength))
    {
        pState->m_iError = GZ_ERROR_DAMAGED;
        return false;
    }
    return true;
}

// Returns the bytes delivered, 0 at the end, -1 on an error and -2 without a read stream. Members
// that follow one another are joined into one run of bytes. When damage appears after some bytes
// were delivered, this call returns their count and the next one returns -1.
int CGZFile::Read(void* pBuffer, int iCount)
{
    TRACE_FRAME("GZF::Rd");
    TRACE_WATCH(iCount);
    SGZStreamState* pState = m_pState.get();
    if (!pState || pState->m_cMode != 'r')
        return -2;
    if (pState->m_iError == GZ_ERROR_END)
        return 0;
    if (pState->m_iError == GZ_ERROR_DAMAGED || pState->m_iError == GZ_ERROR_IO)
        return -1;
    if (iCount <= 0 || !pBuffer)
        return 0;
    z_stream& stream = pState->m_Stream;
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);

    if (pState->m_bTransparent)
    {
        // CheckHeader may have read ahead, so its buffered bytes go first; the rest is read
        // straight into the caller's buffer.
        int iCopied = std::min(iCount, static_cast<int>(stream.avail_in));
        if (iCopied > 0)
        {
            std::memcpy(pOut, stream.next_in, static_cast<size_t>(iCopied));
            stream.next_in += iCopied;
            stream.avail_in -= static_cast<uInt>(iCopied);
        }
        if (iCopied < iCount)
            iCopied += ReadSource(pOut + iCopied, iCount - iCopied);
        if (iCopied == 0)
            pState->m_bEndOfInput = true;
        pState->m_ullIn += static_cast<uint64_t>(iCopied);
        pState->m_ullOut += static_cast<uint64_t>(iCopied);
        return iCopied;
    }

    stream.next_out = pOut;
    stream.avail_out = static_cast<uInt>(iCount);
    // Start of the output not yet in the checksum. If a member ends 30 bytes into a Read of 100,
    // those 30 are added to its checksum and this moves on, so the other 70 count for the next
    // member.
    uint8_t* pMemberStart = pOut;
    while (stream.avail_out != 0)
    {
        if (stream.avail_in == 0 && !FillInput())
        {
            // The source ended inside a member.
            pState->m_iError = GZ_ERROR_DAMAGED;
            break;
        }
        uInt uiInBefore = stream.avail_in;
        int iResult = inflate(&stream, Z_NO_FLUSH);
        pState->m_ullIn += uiInBefore - stream.avail_in;
        if (iResult == Z_STREAM_END)
        {
            size_t uiMemberBytes = static_cast<size_t>(stream.next_out - pMemberStart);
            pState->m_uiCrc = static_cast<uint32_t>(crc32(pState->m_uiCrc, pMemberStart, static_cast<uInt>(uiMemberBytes)));
            pState->m_ullMemberLength += uiMemberBytes;
            pMemberStart = stream.next_out;
            if (!ReadTrailer(pState->m_uiCrc) || !CheckHeader(false))
                break;
            // Clears zlib's decoding state but leaves the input and output pointers, so decoding
            // goes on within the same Read.
            inflateReset(&stream);
            pState->m_uiCrc = 0;
            pState->m_ullMemberLength = 0;
            continue;
        }
        if (iResult != Z_OK)
        {
            // Running out of memory says nothing about the data, so it is not reported as damage.
            pState->m_iError = iResult == Z_MEM_ERROR ? GZ_ERROR_IO : GZ_ERROR_DAMAGED;
            break;
        }
    }
    // Output since the last member end, or all of this call's output when no member ended. It is
    // summed now because the caller's buffer is not available to later calls.
    size_t uiTail = static_cast<size_t>(stream.next_out - pMemberStart);
    pState->m_uiCrc = static_cast<uint32_t>(crc32(pState->m_uiCrc, pMemberStart, static_cast<uInt>(uiTail)));
    pState->m_ullMemberLength += uiTail;
    int iDelivered = iCount - static_cast<int>(stream.avail_out);
    stream.avail_out = 0;
    pState->m_ullOut += static_cast<uint64_t>(iDelivered);
    if (iDelivered == 0 && (pState->m_iError == GZ_ERROR_DAMAGED || pState->m_iError == GZ_ERROR_IO))
        return -1;
    return iDelivered;
}

// Goes back to the first member's data, just behind its header, so the header is not parsed again.
// Needs an open read stream; Seek has checked that before calling.
bool CGZFile::Rewind()
{
    TRACE_FRAME("GZF::Rw");
    SGZStreamState* pState = m_pState.get();
    pState->m_iError = GZ_ERROR_NONE;
    pState->m_bEndOfInput = false;
    pState->m_Stream.avail_in = 0;
    pState->m_Stream.next_in = pState->m_pInput.get();
    pState->m_uiCrc = 0;
    pState->m_ullMemberLength = 0;
    if (!pState->m_bTransparent)
        inflateReset(&pState->m_Stream);
    pState->m_ullIn = 0;
    pState->m_ullOut = 0;
    if (!m_pSource->SetPosition(pState->m_ullStart))
    {
        pState->m_iError = GZ_ERROR_IO;
        return false;
    }
    pState->m_ullSourcePosition = pState->m_ullStart;
    return true;
}

// Positions count uncompressed bytes. Returns the position reached or -1; values above INT64_MAX
// are refused because the result is signed.
int64_t CGZFile::Seek(uint64_t ullPosition)
{
    TRACE_FRAME("GZF::Sk");
    TRACE_WATCH(ullPosition);
    SGZStreamState* pState = m_pState.get();
    if (!pState || ullPosition > static_cast<uint64_t>(INT64_MAX))
        return -1;
    if (pState->m_cMode == 'w')
    {
        // Compressed output already made cannot be taken back, so a write stream moves only
        // forward.
        if (ullPosition < pState->m_ullIn)
            return -1;
        if (!pState->m_pInput)
        {
            pState->m_pInput.reset(new (std::nothrow) uint8_t[g_iGZBufferSize]());
            if (!pState->m_pInput)
                return -1;
        }
        // The gap is filled with zeros that are compressed like other data: from 10 to 20000 it
        // writes 16384 and then 3606 bytes. Write itself advances m_ullIn, which ends the loop.
        while (pState->m_ullIn < ullPosition)
        {
            int iPiece = static_cast<int>(std::min<uint64_t>(g_iGZBufferSize, ullPosition - pState->m_ullIn));
            if (Write(pState->m_pInput.get(), iPiece) <= 0)
                return -1;
        }
        return static_cast<int64_t>(pState->m_ullIn);
    }

    if (pState->m_bTransparent)
    {
        uint64_t ullSourcePosition = pState->m_ullStart + ullPosition;
        if (!m_pSource->SetPosition(ullSourcePosition))
            return -1;
        pState->m_ullSourcePosition = ullSourcePosition;
        // Bytes buffered from the old place must be dropped, or Read would deliver them first.
        pState->m_Stream.avail_in = 0;
        pState->m_bEndOfInput = false;
        pState->m_ullIn = ullPosition;
        pState->m_ullOut = ullPosition;
        return static_cast<int64_t>(ullPosition);
    }
    // Deflate data can only be decoded forward, so going back means starting over: from 50000 to
    // 20000 it rewinds, then decodes and discards 16384 and 3616 bytes.
    if (ullPosition < pState->m_ullOut && !Rewind())
        return -1;
    if (!pState->m_pOutput)
    {
        pState->m_pOutput.reset(new (std::nothrow) uint8_t[g_iGZBufferSize]);
        if (!pState->m_pOutput)
            return -1;
    }
    while (pState->m_ullOut < ullPosition)
    {
        int iPiece = static_cast<int>(std::min<uint64_t>(g_iGZBufferSize, ullPosition - pState->m_ullOut));
        // A target beyond the end of the data fails here, with the stream left at its end.
        if (Read(pState->m_pOutput.get(), iPiece) < 1)
            return -1;
    }
    return static_cast<int64_t>(pState->m_ullOut);
}

bool CGZFile::SetPosition(uint64_t ullPosition)
{
    return Seek(ullPosition) == static_cast<int64_t>(ullPosition);
}

// The uncompressed position in both modes, the same count that Seek takes; 0 when no stream is
// open.
uint64_t CGZFile::GetPosition()
{
    if (!m_pState)
        return 0;
    return m_pState->m_cMode == 'w' ? m_pState->m_ullIn : m_pState->m_ullOut;
}

