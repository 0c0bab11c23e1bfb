/*
 * Checks that SaveFileAtomically leaves either the old or the new content whole, whatever step
 * goes wrong. A hook set with SetFileSavingFaultHook is asked at the steps of a save, and FailStep
 * makes one chosen step fail. The tests then compare main file, backup, folder listing and log.
 * One test uses a real write error in a child process instead of the hook, and another checks the
 * removal of leftovers from an interrupted save.
 */
#include "foundation/FileSaving.h"

#include "FilesTestTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Describes one planned failure: the step to hit, the error number to report, and how often the
// step was reached.
struct SFault
{
    EFileSavingStep m_eStep;
    int m_iError;
    int m_iCalls = 0;
};

int FailStep(EFileSavingStep eStep, void* pContext)
{
    auto* pFault = static_cast<SFault*>(pContext);
    // 0 lets a step go ahead; any other value is taken as the errno of its failure.
    if (eStep != pFault->m_eStep)
        return 0;
    ++pFault->m_iCalls;
    return pFault->m_iError;
}

class FileSavingTest : public FilesTest
{
protected:
    void TearDown() override
    {
        // The hook holds the address of an SFault on a test's stack. Some tests return without
        // removing it, so it has to go here, before another save could use the dead object.
        SetFileSavingFaultHook(nullptr, nullptr);
        FilesTest::TearDown();
    }

    int ModeOf(const std::string& strName) const
    {
        struct stat st{};
        // EXPECT is used because ASSERT cannot return from a function with a result. If stat
        // fails, the zeroed structure gives mode 0.
        EXPECT_EQ(stat(PathOf(strName).c_str(), &st), 0) << strName;
        return static_cast<int>(st.st_mode & 07777);
    }
    // Names in the folder other than the expected ones (leftover temporaries).
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_strRoot))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted to make comparisons with a
        // literal list possible.
        std::sort(names.begin(), names.end());
        return names;
    }
    bool Save(const std::string& strContent, bool bWithBackup = true)
    {
        // The content goes in as two pieces, which must be joined in order: "first" ends up as
        // "<first". An empty backup path means that no backup is kept.
        return SaveFileAtomically(WidePathOf("main.xml"), {std::string_view("<"), strContent},
                                  bWithBackup ? WidePathOf("main.bak") : WideString());
    }
    bool LoggedErrorWith(const std::string& strText)
    {
        // TakeLog empties the log, so a second question about the same failure would find nothing.
        for (const auto& [iLevel, strLine] : TakeLog())
        {
            if (iLevel == LOG_LEVEL_ERROR && strLine.find(strText) != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_F(FileSavingTest, NewFileIsWholeAndPrivateAndLeavesNothingElse)
{
    ::umask(022);
    ASSERT_TRUE(Save("first"));
    EXPECT_EQ(ReadBytes("main.xml"), "<first");
    // The umask of 022 would allow others to read, so 0600 must come from the save itself.
    EXPECT_EQ(ModeOf("main.xml"), 0600);
    // No old file: no backup, no temporary left.
    EXPECT_EQ(Names(), std::vector<std::string>{"main.xml"});
}

TEST_F(FileSavingTest, EachSaveKeepsThePreviousFileAsBackup)
{
    WriteBytes("main.xml", "<zero");
    ::chmod(PathOf("main.xml").c_str(), 0644);
    ASSERT_TRUE(Save("one"));
    ASSERT_TRUE(Save("two"));
    EXPECT_EQ(ReadBytes("main.xml"), "<two");
    EXPECT_EQ(ReadBytes("main.bak"), "<one");
    ASSERT_TRUE(Save("three"));
    // The backup holds one generation: after "three" it is "<two", and "<one" is gone.
    EXPECT_EQ(ReadBytes("main.bak"), "<two");
    EXPECT_EQ(ModeOf("main.bak"), 0600);
    EXPECT_EQ(Names(), (std::vector<std::string>{"main.bak", "main.xml"}));
}

TEST_F(FileSavingTest, WithoutBackupPathTheOldFileIsReplacedOnly)
{
    WriteBytes("main.xml", "<old");
    ASSERT_TRUE(Save("new", false));
    EXPECT_EQ(ReadBytes("main.xml"), "<new");
    EXPECT_EQ(Names(), std::vector<std::string>{"main.xml"});
}

// A failure at any step up to the rename leaves main and backup as they were
// and no temporary file; it is logged with the step's name.
TEST_F(FileSavingTest, FailureBeforeTheRenameKeepsTheOldFiles)
{
    const struct
    {
        EFileSavingStep m_eStep;
        const char* m_szStepName;
    } kCases[] = {
        {fssCreateTemporary, "create temporary file"},
        {fssWrite, "write"},
        {fssSyncFile, "flush file"},
        {fssCloseFile, "close file"},
        {fssReplace, "replace"},
    };
    for (const auto& testCase : kCases)
    {
        SCOPED_TRACE(testCase.m_szStepName);
        WriteBytes("main.xml", "<old main");
        WriteBytes("main.bak", "<old backup");
        // Drops lines from the previous round, which could otherwise satisfy the log check below.
        TakeLog();
        SFault fault{testCase.m_eStep, ENOSPC};
        SetFileSavingFaultHook(FailStep, &fault);
        EXPECT_FALSE(Save("new content"));
        SetFileSavingFaultHook(nullptr, nullptr);
        // The step was reached and was not tried again after failing.
        EXPECT_EQ(fault.m_iCalls, 1);
        EXPECT_EQ(ReadBytes("main.xml"), "<old main");
        // The backup turns over only once the new file is complete.
        if (testCase.m_eStep != fssReplace)
            EXPECT_EQ(ReadBytes("main.bak"), "<old backup");
        else
            EXPECT_EQ(ReadBytes("main.bak"), "<old main");
        EXPECT_EQ(Names(), (std::vector<std::string>{"main.bak", "main.xml"}));
        EXPECT_TRUE(LoggedErrorWith(std::string("(") + testCase.m_szStepName + ")"));
    }
}

TEST_F(FileSavingTest, FailedBackupIsLoggedAndTheNewFileStillReplacesTheOld)
{
    WriteBytes("main.xml", "<old main");
    WriteBytes("main.bak", "<old backup");
    SFault fault{fssKeepBackup, EIO};
    SetFileSavingFaultHook(FailStep, &fault);
    // Losing the backup does not fail the save: the result is true and the older backup stays.
    EXPECT_TRUE(Save("new"));
    EXPECT_EQ(ReadBytes("main.xml"), "<new");
    EXPECT_EQ(ReadBytes("main.bak"), "<old backup");
    EXPECT_TRUE(LoggedErrorWith("as backup"));
}

TEST_F(FileSavingTest, FailedFolderFlushIsReportedWithTheNewContentInPlace)
{
    WriteBytes("main.xml", "<old");
    SFault fault{fssSyncFolder, EIO};
    SetFileSavingFaultHook(FailStep, &fault);
    // A false result does not imply the old content. The rename is already done here, and only its
    // permanence on disk is in doubt.
    EXPECT_FALSE(Save("new"));
    EXPECT_EQ(ReadBytes("main.xml"), "<new");
    EXPECT_TRUE(LoggedErrorWith("(flush folder)"));
}

TEST_F(FileSavingTest, MissingFolderFails)
{
    EXPECT_FALSE(SaveFileAtomically(WidePathOf("no/such/main.xml"), {"x"}));
    EXPECT_TRUE(LoggedErrorWith("(create temporary file)"));
    // The missing parent folders are not created either.
    EXPECT_TRUE(Names().empty());
}

TEST_F(FileSavingTest, LeftoversOfACutSaveAreRemovedAndNothingElse)
{
    WriteBytes("main.xml", "<main");
    WriteBytes("main.xml.tmp-a1B2c3", "half");
    WriteBytes("main.xml.tmp-zzzzzz", "half");
    WriteBytes("main.bak.new", "<link");
    WriteBytes("main.bak", "<backup");
    // Temporaries end in exactly six characters after ".tmp-". This one has eight, and the next
    // has a different name in front, so both must stay.
    WriteBytes("main.xml.tmp-toolong1", "other");
    WriteBytes("xmain.xml.tmp-abcdef", "other");
    RemoveLeftoverSaveFiles(WidePathOf("main.xml"), WidePathOf("main.bak"));
    EXPECT_EQ(Names(), (std::vector<std::string>{"main.bak", "main.xml", "main.xml.tmp-toolong1", "xmain.xml.tmp-abcdef"}));
    // Nothing to remove: nothing logged.
    TakeLog();
    RemoveLeftoverSaveFiles(WidePathOf("main.xml"), WidePathOf("main.bak"));
    EXPECT_TRUE(TakeLog().empty());
}

// A real write error: the file size limit makes the write fail (EFBIG) as a
// full disk would. Run in a child so the limit stays there.
TEST_F(FileSavingTest, RealWriteErrorKeepsTheOldFile)
{
    WriteBytes("main.xml", "<old");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // By default this signal ends the process. Ignored, it lets the write return EFBIG, so the
        // save can handle the error.
        signal(SIGXFSZ, SIG_IGN);
        // The content has 100001 bytes, so the limit of 4096 is hit in the middle of writing.
        struct rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        g_pServiceTextLogger = nullptr;
        bool bSaved = Save(std::string(100000, 'x'));
        // _exit skips the test framework's own ending, so the child neither reports results nor
        // clears the folder it shares with the parent. Exit code 0 means the save failed, as it
        // should.
        _exit(bSaved ? 1 : 0);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    // A child killed by a signal has no exit code to judge, so this is checked first.
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "the save reported success";
    EXPECT_EQ(ReadBytes("main.xml"), "<old");
    EXPECT_EQ(Names(), std::vector<std::string>{"main.xml"});
}
}  // namespace
