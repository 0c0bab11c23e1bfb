/*
 * Checks the text that WriteTraceFramesReport makes from a chain of trace frames, both sound
 * chains and ones damaged on purpose. Chains are built by hand from SHandFrame, and
 * CProtectedPages supplies addresses that fault when read, so a missing check in the renderer
 * crashes the test. Render calls the writer and checks the bytes around its result; Value goes
 * through Render to isolate the text of one variable. A last group covers frames pushed by the
 * TRACE macros and IsReadablePointer by itself.
 */
#include "foundation/TraceReport.h"

#include "foundation/TraceFrame.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{
std::string Render(STraceFrame* pFrame, int iSize = 4096)
{
    // The 16 extra bytes are a guard zone beyond the size the writer is told. Filling everything
    // with 0xEE lets the loop below detect both a write past iSize and a write inside it that the
    // return value does not count.
    std::vector<char> buffer(static_cast<size_t>(iSize) + 16, '\xEE');
    int iWritten = WriteTraceFramesReport(pFrame, buffer.data(), iSize);
    EXPECT_GE(iWritten, 0);
    EXPECT_LE(iWritten, iSize);
    // Every byte written is counted: nothing after the result was touched.
    for (size_t i = static_cast<size_t>(iWritten); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], '\xEE') << "byte " << i << " of " << iSize;
    return std::string(buffer.data(), static_cast<size_t>(iWritten));
}

// A frame built by hand, not pushed on the thread's chain.
struct SHandFrame
{
    STraceFrame m_Frame{};
    std::vector<SWatchedVariable*> m_Variables;

    explicit SHandFrame(const char* szTag, STraceFrame* pParent = nullptr)
    {
        STraceFrame::Push(&m_Frame, szTag, pParent);
    }
    ~SHandFrame()
    {
        for (SWatchedVariable* p : m_Variables)
            delete p;
    }
    // pAddress is the address of the variable itself. For a text or pointer type that means the
    // address of the pointer, as in &szTask, not the pointer's own value.
    void Watch(const char* szName, const void* pAddress, int32_t iType)
    {
        auto* pVariable = new SWatchedVariable(szName, pAddress, iType);
        m_Variables.push_back(pVariable);
        STraceFrame::AddWatchedVariable(&m_Frame, pVariable);
    }
};

// A page of PROT_NONE memory (and one readable page before it).
class CProtectedPages
{
public:
    CProtectedPages()
    {
        m_nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_pBase = static_cast<char*>(mmap(nullptr, 2 * m_nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(m_pBase + m_nPage, m_nPage, PROT_NONE);
    }
    ~CProtectedPages() { munmap(m_pBase, 2 * m_nPage); }
    char* Readable() { return m_pBase; }
    char* ReadableEnd() { return m_pBase + m_nPage; }
    // Same address as ReadableEnd: callers subtract from ReadableEnd to place data that touches or
    // crosses the border, and use this one for memory that is unreadable from its first byte.
    char* Unreadable() { return m_pBase + m_nPage; }

private:
    char* m_pBase;
    size_t m_nPage;
};

// Renders a single frame with a single variable and strips the prefix and the CR LF. For the
// report "T::V v=3" and its line end, 10 bytes, that leaves 10 - 7 - 2 = 1 byte, "3". An empty
// result means the name was written but no value.
std::string Value(int32_t iType, const void* pAddress, int iSize = 4096)
{
    SHandFrame frame("T::V");
    frame.Watch("v", pAddress, iType);
    std::string text = Render(&frame.m_Frame, iSize);
    const std::string prefix = "T::V v=";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    // Without this exit the length computed below would wrap around for a text shorter than 9
    // bytes.
    if (text.size() < prefix.size() + 2)
        return "<cut>";
    return text.substr(prefix.size(), text.size() - prefix.size() - 2);
}
}

TEST(TraceReport, SmallBuffersGetNothing)
{
    SHandFrame frame("T::Small");
    char szBuffer[16];
    memset(szBuffer, 'x', sizeof(szBuffer));
    // Calls the writer directly because Render expects a result no larger than iSize, which 0 is
    // not when iSize is -1. The line takes 8 + 2 = 10 bytes, and a buffer of exactly 10 still gets
    // nothing; 11 is the first size that works.
    for (int iSize : {-1, 0, 1, 10})
        EXPECT_EQ(WriteTraceFramesReport(&frame.m_Frame, szBuffer, iSize), 0);
    EXPECT_EQ(szBuffer[0], 'x');
    EXPECT_EQ(Render(&frame.m_Frame, 11), "T::Small\r\n");
    EXPECT_EQ(Render(nullptr), "");
}

TEST(TraceReport, OneLinePerFrameInnermostFirst)
{
    int iOwner = 1234567;
    SHandFrame outer("MPM::HCDSM");
    const char* szTask = "file media packet";
    outer.Watch("szTaskName", &szTask, tvtNarrowText);
    // A frame with a null tag gives no line, but the walk goes on to its parent; an unreadable
    // tag, by contrast, ends the report.
    SHandFrame nameless(nullptr, &outer.m_Frame);
    SHandFrame inner("ME::Lock", &nameless.m_Frame);
    inner.Watch("m_dwLockingThreadID", &iOwner, tvtInt32);
    EXPECT_EQ(Render(&inner.m_Frame),
              "ME::Lock m_dwLockingThreadID=1,234,567\r\n"
              "MPM::HCDSM szTaskName=\"file media packet\"\r\n");
}

TEST(TraceReport, ValuesByTypeCode)
{
    CProtectedPages pages;
    int32_t iMin = INT32_MIN, iNegative = -5, iZero = 0, iThousand = 1000;
    int64_t llMin = INT64_MIN, llBig = 9876543210;
    int16_t sNegative = -1234;
    uint16_t usValue = 0xBEEF;
    uint8_t ubValue = 0x0A;
    bool bTrue = true, bFalse = false;
    uint32_t uiBits = 0x80000005;
    uint64_t ullValue = 0x0123456789ABCDEFULL;
    const char* szNull = nullptr;
    const char* szBad = pages.Unreadable();
    const char16_t* wszNull = nullptr;
    // Setting the lowest bit gives an odd address, which no char16_t can properly have. The
    // expected text is the same as for a null pointer.
    const char16_t* wszOdd = reinterpret_cast<const char16_t*>(reinterpret_cast<uintptr_t>(u"ab") | 1);
    const char16_t* wszBad = reinterpret_cast<const char16_t*>(pages.Unreadable());
    // Covers UTF-8 results of one to four bytes, the last from a surrogate pair. The expected
    // literal is split before the "e" because that letter is a hex digit and would otherwise
    // extend the \x9F escape.
    const char16_t* wszText = u"Gr\u00FC\u00DFe \u20AC \U0001F600";
    // A high surrogate with no low one after it must come out as U+FFFD, the bytes EF BF BD, and
    // the "z" behind it must survive.
    const char16_t* wszLone = u"a\xD800z";
    void* pNull = nullptr;
    void* pBad = pages.Unreadable();
    void* pGood = &iZero;

    struct
    {
        int32_t iType;
        const void* pAddress;
        std::string expected;
    } const cases[] = {
        {tvtInt32, &iMin, "-2,147,483,648"},
        {tvtInt32, &iNegative, "-5"},
        {tvtInt32, &iZero, "0"},
        {tvtInt32, &iThousand, "1,000"},
        {tvtInt64, &llMin, "-9,223,372,036,854,775,808"},
        {tvtInt64, &llBig, "9,876,543,210"},
        {tvtInt16, &sNegative, "-1,234"},
        {tvtUInt16, &usValue, "0xBEEF"},
        {tvtByte, &ubValue, "0x0A"},
        {tvtBool, &bTrue, "True"},
        {tvtBool, &bFalse, "False"},
        {tvtBits32, &uiBits, "0b10000000000000000000000000000101"},
        {tvtHex64, &ullValue, "0x0123456789ABCDEF"},
        {77, &ullValue, "0x0123456789ABCDEF"},
        {tvtNarrowText, &szNull, "NULL"},
        {tvtNarrowText, &szBad, "INVALID"},
        {tvtWideText, &wszNull, "NULL"},
        {tvtWideText, &wszOdd, "NULL"},
        {tvtWideText, &wszBad, "INVALID"},
        {tvtWideText, &wszText, "\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {tvtWideText, &wszLone, "\"a\xEF\xBF\xBDz\""},
        {tvtPointer, &pNull, "NULL"},
        {tvtPointer, &pBad, "(BAD)0x" + [&] {
             // Sixteen hex digits and the terminator. The address differs from run to run, so the
             // expected text is built here instead of written out.
             char sz[17];
             snprintf(sz, sizeof(sz), "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pBad)));
             return std::string(sz);
         }()},
        {tvtPointer, &pGood, "0x" + [&] {
             char sz[17];
             snprintf(sz, sizeof(sz), "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pGood)));
             return std::string(sz);
         }()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Value(c.iType, c.pAddress), c.expected) << "type " << c.iType;
}

TEST(TraceReport, BitSetNeedsMoreThanFortyBytes)
{
    uint32_t uiBits = 1;
    // "T::V v=" is 7 bytes: 48 leaves 41 after it, 47 leaves 40.
    EXPECT_EQ(Value(tvtBits32, &uiBits, 48), "0b00000000000000000000000000000001");
    // The value needs only 34 bytes, yet it is dropped whole rather than cut. The line end is
    // still written, or Value would return "<cut>".
    EXPECT_EQ(Value(tvtBits32, &uiBits, 47), "");
}

TEST(TraceReport, VariablesWithUnreadableParts)
{
    CProtectedPages pages;
    int iValue = 3;
    SHandFrame frame("T::Damaged");
    frame.Watch("first", &iValue, tvtInt32);
    frame.Watch(pages.Unreadable(), &iValue, tvtInt32);     // name unreadable: skipped
    frame.Watch("gone", pages.Unreadable(), tvtInt32);      // value unreadable: skipped
    frame.Watch(nullptr, &iValue, tvtInt32);                // no name: skipped
    frame.Watch("last", &iValue, tvtInt32);
    EXPECT_EQ(Render(&frame.m_Frame), "T::Damaged first=3 last=3\r\n");

    // A variable record that lies in a PROT_NONE page ends the frame's list.
    SHandFrame broken("T::Broken");
    broken.Watch("before", &iValue, tvtInt32);
    broken.m_Variables.back()->m_pNext = reinterpret_cast<SWatchedVariable*>(pages.Unreadable());
    EXPECT_EQ(Render(&broken.m_Frame), "T::Broken before=3\r\n");

    // An int whose last bytes fall into the unreadable page.
    char* pStraddling = pages.ReadableEnd() - 2;
    // Two of the four bytes are readable. The address itself is good, so the variable keeps its
    // name and shows INVALID, unlike "gone" above, which is left out altogether.
    EXPECT_EQ(Value(tvtInt32, pStraddling), "INVALID");
}

TEST(TraceReport, DamagedFrameLinksEndTheReport)
{
    CProtectedPages pages;
    SHandFrame top("T::Top");
    top.m_Frame.m_pParent = reinterpret_cast<STraceFrame*>(pages.Unreadable());
    EXPECT_EQ(Render(&top.m_Frame), "T::Top\r\n");

    // A frame whose 40 bytes run into the unreadable page.
    top.m_Frame.m_pParent = reinterpret_cast<STraceFrame*>(pages.ReadableEnd() - 16);
    EXPECT_EQ(Render(&top.m_Frame), "T::Top\r\n");

    // The alignment of the array guarantees that abFrames + 4 is off by 4, and its double size
    // keeps a whole frame starting there inside it.
    alignas(8) char abFrames[2 * sizeof(STraceFrame)] = {};
    top.m_Frame.m_pParent = reinterpret_cast<STraceFrame*>(abFrames + 4);  // not a multiple of 8
    EXPECT_EQ(Render(&top.m_Frame), "T::Top\r\n");

    // A tag that is unreadable, or runs into an unreadable page without its
    // terminator, ends the report.
    SHandFrame badTag(pages.Unreadable());
    SHandFrame overTag(pages.ReadableEnd() - 3, nullptr);
    memset(pages.ReadableEnd() - 3, 'x', 3);
    top.m_Frame.m_pParent = &badTag.m_Frame;
    EXPECT_EQ(Render(&top.m_Frame), "T::Top\r\n");
    top.m_Frame.m_pParent = &overTag.m_Frame;
    EXPECT_EQ(Render(&top.m_Frame), "T::Top\r\n");
}

TEST(TraceReport, LoopsInADamagedChainEnd)
{
    int iValue = 1;
    SHandFrame a(nullptr), b(nullptr);
    a.m_Frame.m_pParent = &b.m_Frame;
    b.m_Frame.m_pParent = &a.m_Frame;  // tagless frames in a circle
    // Tagless frames write nothing, so a full buffer can never end this walk; it has to stop by
    // some other bound. The self-linked variable below, skipped for its null name, raises the same
    // problem in the variable list.
    EXPECT_EQ(Render(&a.m_Frame), "");

    SHandFrame looping("T::Loop");
    looping.Watch(nullptr, &iValue, tvtInt32);
    looping.m_Variables.back()->m_pNext = looping.m_Variables.back();  // skipped variable pointing at itself
    EXPECT_EQ(Render(&looping.m_Frame), "T::Loop\r\n");

    SHandFrame self("T::Self");
    self.m_Frame.m_pParent = &self.m_Frame;  // fills the buffer, then stops
    std::string text = Render(&self.m_Frame, 100);
    // Each round adds 7 + 2 = 9 bytes, so 18 bytes show two full rounds.
    EXPECT_EQ(text.substr(0, 18), "T::Self\r\nT::Self\r\n");
}

TEST(TraceReport, NarrowTextStopsAtAnUnreadableByte)
{
    CProtectedPages pages;
    char* pText = pages.ReadableEnd() - 4;
    memcpy(pText, "abcd", 4);  // no terminator before the PROT_NONE page
    // What was read before the bad byte is kept and the quote is closed, whereas wide text in the
    // same position gives no value at all.
    EXPECT_EQ(Value(tvtNarrowText, &pText), "\"abcd\"");
}

TEST(TraceReport, WideTextWithoutTerminatorBeforeAnUnreadablePage)
{
    CProtectedPages pages;
    auto* pText = reinterpret_cast<char16_t*>(pages.ReadableEnd() - 8);
    memcpy(pText, u"wxyz", 8);
    EXPECT_EQ(Value(tvtWideText, &pText), "");  // its length cannot be known
}

TEST(TraceReport, LongTextsAreCutToTheBuffer)
{
    std::string narrow(500, 'n');
    const char* szNarrow = narrow.c_str();
    std::u16string wide(500, u'\u00E9');  // two UTF-8 bytes each
    const char16_t* wszWide = wide.c_str();
    std::u16string pairs;
    for (int i = 0; i < 300; ++i)
        pairs += u"\U0001F600";
    const char16_t* wszPairs = pairs.c_str();

    // Narrow: characters while at least 15 bytes remain, then the quote.
    std::string text = Value(tvtNarrowText, &szNarrow, 100);
    EXPECT_EQ(text.front(), '"');
    EXPECT_EQ(text.back(), '"');
    // After the prefix and the opening quote 92 bytes remain; 78 characters bring that down to 14,
    // and the closing quote makes 80 in all.
    EXPECT_EQ(text.size(), 1u + (100 - 7 - 1 - 14) + 1);

    // Wide: nothing when the units do not leave 15 bytes; otherwise cut at a
    // character boundary to the room minus 15.
    EXPECT_EQ(Value(tvtWideText, &wszWide, 400), "");
    text = Value(tvtWideText, &wszWide, 2000);
    std::string expected = "\"";
    for (int i = 0; i < 500; ++i)
        expected += "\xC3\xA9";
    EXPECT_EQ(text, expected + "\"");
    std::u16string shortWide(300, u'\u00E9');
    const char16_t* wszShort = shortWide.c_str();
    text = Value(tvtWideText, &wszShort, 500);  // 600 bytes do not fit in 500 - 7 - 15
    // Each character here takes two bytes, and so do the two quotes together, so an odd size would
    // mean a split character.
    EXPECT_EQ(text.size() % 2, 0u);
    EXPECT_LE(text.size(), 500u - 7 - 15 + 2);
    EXPECT_GE(text.size(), 500u - 7 - 15);
    // The 600 units pass the room test, but their 1200 bytes do not fit. The limit of 1000 - 7 -
    // 15 = 978 is not a multiple of 4, so a cut by bytes alone would split a character.
    text = Value(tvtWideText, &wszPairs, 1000);
    EXPECT_EQ((text.size() - 2) % 4, 0u);  // never half a character
}

TEST(TraceReport, EveryCutStaysInsideTheBuffer)
{
    int iValue = -1234567;
    int64_t llValue = INT64_MIN;
    const char* szText = "a text of some length";
    const char16_t* wszText = u"wide text \u00E9\u20AC\U0001F600";
    uint32_t uiBits = 0xF0F0F0F0;
    void* pPointer = &iValue;
    SHandFrame outer("OUTER::Frame");
    outer.Watch("llValue", &llValue, tvtInt64);
    outer.Watch("wszText", &wszText, tvtWideText);
    SHandFrame inner("IN::Frame", &outer.m_Frame);
    inner.Watch("iValue", &iValue, tvtInt32);
    inner.Watch("szText", &szText, tvtNarrowText);
    inner.Watch("uiBits", &uiBits, tvtBits32);
    inner.Watch("pPointer", &pPointer, tvtPointer);
    std::string full = Render(&inner.m_Frame);
    // Makes sure the loop below has a long report to cut, so that its sizes end inside names,
    // numbers and texts of both frames.
    ASSERT_GT(full.size(), 150u);
    for (int iSize = 0; iSize <= static_cast<int>(full.size()) + 2; ++iSize)
    {
        // The real check is inside Render, which looks at the guard bytes for every size.
        std::string cut = Render(&inner.m_Frame, iSize);
        ASSERT_LE(cut.size(), static_cast<size_t>(iSize));
    }
    // The wide text needs 15 bytes to spare beyond its units.
    EXPECT_EQ(Render(&inner.m_Frame, static_cast<int>(full.size()) + 20), full);
}

TEST(TraceReport, RendersLiveFramesWithoutItsOwn)
{
    TRACE_FRAME("T::Live");
    int iCount = 42;
    bool bFlag = false;
    TRACE_WATCH(iCount);
    TRACE_WATCH(bFlag);
    STraceFrame* pHead = GetAllocExVarsStorage()->m_pTraceHead;
    iCount = 43;  // values are read when rendered
    // Thirty characters end at the carriage return, which leaves out any outer frames that the
    // thread may already have.
    EXPECT_EQ(Render(pHead).substr(0, 30), "T::Live iCount=43 bFlag=False\r");
    EXPECT_EQ(GetAllocExVarsStorage()->m_pTraceHead, pHead);
    // Together with the unchanged head, this shows that rendering leaves no frame of its own
    // linked into the thread's chain.
    EXPECT_EQ(pHead->m_pChild, nullptr);
}

TEST(TraceReport, ReadablePointer)
{
    CProtectedPages pages;
    int iValue = 0;
    EXPECT_TRUE(IsReadablePointer(&iValue, sizeof(iValue)));
    EXPECT_FALSE(IsReadablePointer(nullptr, 1));
    EXPECT_FALSE(IsReadablePointer(pages.Unreadable(), 1));
    // The first byte is readable and the second is not, so checking only the start of the range
    // would give the wrong answer.
    EXPECT_FALSE(IsReadablePointer(pages.ReadableEnd() - 1, 2));
    EXPECT_TRUE(IsReadablePointer(pages.Readable(), 16));
}
