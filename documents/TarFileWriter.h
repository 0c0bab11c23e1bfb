#pragma once
// TAR archives written from files and whole folder trees into any file
// writer (a plain file for ".tar", a gzip stream for ".tar.gz"), and the
// look-up of one entry of an existing archive. Headers are pre-POSIX with
// octal numbers; names longer than the 100-byte field go before their entry
// as GNU long-name records, and sizes from 8 GiB on use the base-256 form.

#include "foundation/MemBlock.h"
#include "foundation/WideText.h"

#include <cstdint>
#include <memory>
#include <string>

class CFileAccess;
class ITextLogger;

class CTarFileWriter
{
public:
    // Entry types as WriteHeader takes them.
    static constexpr int TAR_TYPE_FILE = 0;
    static constexpr int TAR_TYPE_DIRECTORY = 5;

    CTarFileWriter();
    ~CTarFileWriter();
    CTarFileWriter(const CTarFileWriter&) = delete;
    CTarFileWriter& operator=(const CTarFileWriter&) = delete;

    // Ends any archive being written (as Close does), then writes to pWriter,
    // which stays the caller's.
    bool SetWriter(IFileWriter* pWriter);
    // Ends any archive being written, then reads from pReader.
    bool SetReader(IFileReader* pReader);

    // Adds the file or folder wsName below wsRoot (a folder with everything
    // below it); an empty name adds the root folder's contents without an
    // entry for the root. With bDeleteAfter every file whose entry was written
    // whole is deleted, and every folder removed after its contents. Symbolic
    // links are neither followed, nor archived, nor deleted.
    bool Add(const WideString& wsRoot, const WideString& wsName, bool bDirectory, bool bDeleteAfter);
    bool AddEntry(WideString wsRoot, const WideString& wsRelativeFolder, const WideString& wsName, bool bDirectory,
                  bool bDeleteAfter);
    // One header block (preceded by a long-name record for names over 100
    // bytes); ullLastWrite in FILETIME units.
    bool WriteHeader(const std::string& sName, uint64_t ullSize, int iType, uint64_t ullLastWrite);

    // Drops the reader; with a writer, writes the two zero blocks that end the
    // archive, flushes the writer and drops it.
    void Close();

    // Looks the entry up from the start of the archive; true leaves the reader
    // at its content, with its size in ullSize. Long names are read from GNU
    // long-name records, the ustar prefix and pax path records (global and
    // per entry); a malformed pax header fails the look-up.
    bool FindEntry(const char* szName, uint64_t& ullSize);
    // The reader's Read, or -1 without a reader.
    int Read(void* pBuffer, int iCount);

private:
    bool WriteBlock(const void* pBlock);
    bool CopyContent(CFileAccess& file, const std::string& sEntryName, uint64_t ullSize, bool& bWhole);

    IFileReader* m_pReader = nullptr;
    IFileWriter* m_pWriter = nullptr;
    ITextLogger* m_pLogger = nullptr;
    uint8_t m_Block[512];
    std::unique_ptr<uint8_t[]> m_pCopyBuffer;
};
