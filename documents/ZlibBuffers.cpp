// Whole-buffer compression in the zlib format: compressed XML messages and
// PNG image data.

#include "documents/GZFile.h"

#include "foundation/TraceFrame.h"

#include <zlib.h>

#include <algorithm>

namespace
{
// Each thread keeps one compression state and resets it for every buffer:
// a state costs about 270 KB, whose allocation and release for each
// message (a status relayed to each viewer) cost more than compressing it.
class CThreadDeflate
{
public:
    CThreadDeflate() = default;
    CThreadDeflate(const CThreadDeflate&) = delete;
    CThreadDeflate& operator=(const CThreadDeflate&) = delete;
    ~CThreadDeflate()
    {
        if (m_bReady)
            deflateEnd(&m_Stream);
    }
    // The state ready for a new buffer; nullptr when it cannot be made.
    z_stream* Take()
    {
        if (m_bReady)
        {
            if (deflateReset(&m_Stream) == Z_OK)
                return &m_Stream;
            deflateEnd(&m_Stream);
            m_bReady = false;
        }
        m_Stream = z_stream{};
        m_iInitResult = deflateInit2(&m_Stream, 1, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        m_bReady = m_iInitResult == Z_OK;
        return m_bReady ? &m_Stream : nullptr;
    }
    int InitResult() const { return m_iInitResult; }

private:
    z_stream m_Stream{};
    bool m_bReady = false;
    int m_iInitResult = Z_OK;
};
thread_local CThreadDeflate t_Deflate;
} // namespace

int32_t ZlibCompressBuffer(void* pOutput, int32_t& iOutputLength, const void* pInput, int32_t iInputLength)
{
    TRACE_FRAME("::ZCB");
    TRACE_WATCH(iInputLength);
    if (iInputLength < 0 || iOutputLength < 0 || (!pInput && iInputLength > 0) || (!pOutput && iOutputLength > 0))
        return Z_STREAM_ERROR;
    z_stream* pStream = t_Deflate.Take();
    if (!pStream)
        return t_Deflate.InitResult();
    pStream->next_in = static_cast<Bytef*>(const_cast<void*>(pInput));
    pStream->avail_in = static_cast<uInt>(iInputLength);
    pStream->next_out = static_cast<Bytef*>(pOutput);
    pStream->avail_out = static_cast<uInt>(iOutputLength);
    const int iResult = deflate(pStream, Z_NO_FLUSH);
    if (iResult != Z_OK)
        return iResult;
    if (pStream->avail_in != 0 || deflate(pStream, Z_FINISH) != Z_STREAM_END)
        return 1;
    iOutputLength = static_cast<int32_t>(pStream->total_out);
    return Z_OK;
}

int32_t ZlibUncompressBuffer(const void* pInput, int32_t iInputLength, CMemBlockPtr& block, int32_t& iOutputLength,
                             int32_t iMaxOutputLength)
{
    TRACE_FRAME("::ZUB");
    TRACE_WATCH(iInputLength);
    TRACE_WATCH(iMaxOutputLength);
    iOutputLength = 0;
    if (iInputLength < 0 || iMaxOutputLength < 0 || (!pInput && iInputLength > 0))
        return Z_STREAM_ERROR;
    z_stream stream{};
    int iResult = inflateInit2(&stream, MAX_WBITS);
    if (iResult != Z_OK)
        return iResult == Z_MEM_ERROR ? Z_MEM_ERROR : iResult;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(pInput));
    stream.avail_in = static_cast<uInt>(iInputLength);

    const uint64_t ullMax = static_cast<uint64_t>(iMaxOutputLength);
    uint64_t ullWanted = std::min<uint64_t>(static_cast<uint64_t>(iInputLength), ullMax);
    if (block.GetSize() < ullWanted && !block.Reserve(ullWanted))
    {
        inflateEnd(&stream);
        return -1;
    }
    uint64_t ullProduced = 0;
    for (;;)
    {
        uint64_t ullLimit = std::min(block.GetSize(), ullMax);
        if (ullProduced >= ullLimit)
        {
            if (ullProduced >= ullMax)
            {
                // The maximum is reached: only the end marker may follow (an
                // empty content fits a maximum of 0). One byte of room tells
                // it from more content than the caller allows.
                uint8_t uiProbe = 0;
                stream.next_out = &uiProbe;
                stream.avail_out = 1;
                iResult = inflate(&stream, Z_NO_FLUSH);
                if (stream.avail_out == 0)
                    iResult = Z_BUF_ERROR;
                else if (iResult == Z_STREAM_END)
                    iResult = Z_OK;
                else if (iResult == Z_OK || iResult == Z_BUF_ERROR || iResult == Z_NEED_DICT)
                    iResult = Z_DATA_ERROR;
                break;
            }
            uint64_t ullGrown = std::min(std::max<uint64_t>(block.GetSize() * 2, 256), ullMax);
            if (!block.Reserve(ullGrown))
            {
                iResult = -1;
                break;
            }
            continue;
        }
        stream.next_out = block.GetData() + ullProduced;
        stream.avail_out = static_cast<uInt>(std::min<uint64_t>(ullLimit - ullProduced, UINT32_MAX));
        uInt uiRoom = stream.avail_out;
        iResult = inflate(&stream, Z_NO_FLUSH);
        ullProduced += uiRoom - stream.avail_out;
        if (iResult == Z_STREAM_END)
        {
            iResult = Z_OK;
            break;
        }
        if (iResult == Z_NEED_DICT)
        {
            iResult = Z_DATA_ERROR;
            break;
        }
        if (iResult != Z_OK && iResult != Z_BUF_ERROR)
            break;
        // Room left over with the input used up: the stream ended before its
        // end marker.
        if (stream.avail_out != 0)
        {
            iResult = Z_DATA_ERROR;
            break;
        }
    }
    inflateEnd(&stream);
    iOutputLength = static_cast<int32_t>(ullProduced);
    return iResult;
}
