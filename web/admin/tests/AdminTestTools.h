#pragma once
// A temporary data folder with its own machine secret and a logger that keeps
// what was logged, for the settings tests.

#include "foundation/TextEncodings.h"
#include "foundation/tests/FilesTestTools.h"
#include "platform/MachineSecret.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

constexpr char kDocumentStart[] = "<kzt:ServerParameters xmlns:kzt=\"urn:velvane:kzt\">";
constexpr char kDocumentEnd[] = "</kzt:ServerParameters>";

class AdminSettingsTest : public FilesTest
{
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        SetMachineSecretPath(PathOf("machine-secret").c_str());
    }
    void TearDown() override
    {
        // Each public call of the store takes its lock once.
        EXPECT_FALSE(Logged(LOG_LEVEL_ERROR, "Relocking"));
        SetMachineSecretPath(nullptr);
        FilesTest::TearDown();
    }

    // A settings document holding the given children.
    void WriteDocument(const std::string& strName, const std::string& strChildren) const
    {
        WriteBytes(strName, std::string(kDocumentStart) + strChildren + kDocumentEnd);
    }
    int ModeOf(const std::string& strName) const
    {
        struct stat st{};
        EXPECT_EQ(stat(PathOf(strName).c_str(), &st), 0) << strName;
        return static_cast<int>(st.st_mode & 07777);
    }
    bool Logged(int iLevel, const std::string& strText)
    {
        for (const auto& [iLineLevel, strLine] : m_Logger.m_Lines)
        {
            if (iLineLevel == iLevel && strLine.find(strText) != std::string::npos)
                return true;
        }
        return false;
    }
};
