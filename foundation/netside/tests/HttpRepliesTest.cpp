/*
 * Exercises the HTTP reply functions, the body sender and the MIME, URL and page navigation
 * helpers. Replies go through a fake connection that stores an accepted send as one string, so
 * tests can check exact bytes and how they were split into sends. Two public fields steer it:
 * m_iRoom is the space left in the queue and m_bRefuse makes sends fail even when there is room.
 * Room shrinks with accepted sends and comes back when a test sets it again, which plays the part
 * of the network draining the queue. The pattern source feeds the body sender bytes that depend on
 * their position, so lost or repeated data shows up in a plain string comparison.
 */
#include "foundation/netside/HttpReplies.h"

#include "documents/XMLDocument.h"
#include "foundation/RefCounted.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Takes every send whole, or refuses all of them.
class CCapturingConnection : public IConnection
{
public:
    void Disconnect() override {}
    int GetCurrentWriteQueueLength() override { return 0; }
    // Returns the full size or 0, with no partial sends, so a caller can treat 0 as "nothing was
    // taken" and offer the same bytes again later.
    int Send(const void* pData, int iSize, IDataTransportHandler*) override
    {
        // A send that fills the room exactly is accepted: with m_iRoom 100 a send of 100 passes
        // and leaves 0, and a send of 101 is refused.
        if (m_bRefuse || iSize > m_iRoom)
            return 0;
        m_Pieces.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iSize));
        m_iRoom -= iSize;
        return iSize;
    }
    int Receive(void*, int) override { return 0; }
    int GetConnectionStatus() override { return CONNECTION_STATUS_CONNECTED; }
    int Reconnect() override { return RECONNECT_NOT_POSSIBLE; }
    int GetReadQueueState() override { return READ_QUEUE_OPEN; }
    int GetAvailableReadQueueLength() override { return 0; }
    // The queue's room: sends take from it; a test drains it by hand.
    int GetAvailableWriteQueueLength() override { return m_iRoom; }
    int GetMaxWriteQueueLength() override { return 1 << 20; }
    int64_t GetOutputQueueDelayTime() override { return 0; }

    // Joins the pieces in send order, for checks that do not care where one send ended and the
    // next began.
    std::string All() const
    {
        std::string strAll;
        for (const std::string& strPiece : m_Pieces)
            strAll += strPiece;
        return strAll;
    }

    // One entry for an accepted send. Tests clear it between steps, because All() would otherwise
    // still contain the earlier replies.
    std::vector<std::string> m_Pieces;
    bool m_bRefuse = false;
    int m_iRoom = 1 << 20;
};

class HttpRepliesTest : public testing::Test
{
protected:
    HttpRepliesTest()
    {
        // The reference taken here is held until the fixture's destructor, so the connection
        // outlives the senders that test bodies create on the stack.
        m_pConnection = new AutoDeleteSimpleObjectImpl<CCapturingConnection>();
        m_pConnection->AddRef();
    }
    ~HttpRepliesTest() override { m_pConnection->Release(); }
    CCapturingConnection* m_pConnection;
};
} // namespace

TEST_F(HttpRepliesTest, OkReplyExactBytes)
{
    EXPECT_TRUE(SendHttpOkResponse("text/html", false, "hello", 5, m_pConnection));
    // Header and body in one send: a reply is never left half sent.
    ASSERT_EQ(m_pConnection->m_Pieces.size(), 1u);
    EXPECT_EQ(m_pConnection->m_Pieces[0], "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n"
                                          "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
                                          "Pragma: no-cache\r\n\r\nhello");
}

TEST_F(HttpRepliesTest, CacheableNotFoundAndEmptyBodies)
{
    // A null body is valid with length 0. The reply still carries Content-Length: 0, so the client
    // knows that no body follows.
    EXPECT_TRUE(SendHttpResponse(404, "Not Found", "text/plain", true, nullptr, 0, m_pConnection));
    ASSERT_EQ(m_pConnection->m_Pieces.size(), 1u);
    EXPECT_EQ(m_pConnection->m_Pieces[0], "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpRepliesTest, LargeContentLengthsAndLongHeaders)
{
    // 5000000000 does not fit in 32 bits. Cut to 32 bits it would be printed as 705032704, so this
    // check fails if the length passes through an int on its way to the header.
    EXPECT_TRUE(SendHttpResponseHeader(200, "OK", "video/mp4", true, 5000000000LL, m_pConnection));
    EXPECT_NE(m_pConnection->All().find("Content-Length: 5000000000\r\n"), std::string::npos);
    // A type beyond the usual 200-byte block is still sent with its true length.
    const std::string strType = "application/" + std::string(300, 'x');
    m_pConnection->m_Pieces.clear();
    EXPECT_TRUE(SendHttpResponse(200, "OK", strType.c_str(), true, "ab", 2, m_pConnection));
    EXPECT_NE(m_pConnection->All().find(strType + "\r\nContent-Length: 2\r\n\r\nab"), std::string::npos);
    m_pConnection->m_Pieces.clear();
    // There is a limit to the header's size. A type of 5000 characters makes the call return false
    // with nothing sent, instead of sending a shortened header.
    EXPECT_FALSE(SendHttpResponse(200, "OK", std::string(5000, 'y').c_str(), true, "ab", 2, m_pConnection));
    EXPECT_TRUE(m_pConnection->m_Pieces.empty());
}

TEST_F(HttpRepliesTest, RefusedHeaderSendsNoBody)
{
    m_pConnection->m_bRefuse = true;
    EXPECT_FALSE(SendHttpOkResponse("text/html", false, "hello", 5, m_pConnection));
    EXPECT_TRUE(m_pConnection->m_Pieces.empty());
}

TEST_F(HttpRepliesTest, RedirectPageEscapesItsUrl)
{
    EXPECT_TRUE(SendHttpRedirectPage(m_pConnection, 0, "/user/login?next=%2Fuser"));
    const std::string strAll = m_pConnection->All();
    // The second argument becomes the delay in the refresh tag, here 0. The percent escape in the
    // URL must come through unchanged, since encoding it again would alter the target.
    EXPECT_NE(strAll.find("<meta http-equiv='refresh' content='0; url=/user/login?next=%2Fuser'/>"), std::string::npos);
    EXPECT_NE(strAll.find("<title>Redirect</title>"), std::string::npos);
    EXPECT_NE(strAll.find("Content-Type: text/html\r\n"), std::string::npos);
    m_pConnection->m_Pieces.clear();
    EXPECT_TRUE(SendHttpRedirectPage(m_pConnection, 3, "x'/><script>alert(1)</script>"));
    const std::string strEscaped = m_pConnection->All();
    EXPECT_EQ(strEscaped.find("<script>"), std::string::npos);
    // The URL stands inside an attribute in single quotes, so a bare quote would end the attribute
    // early. The quote becomes &#39; and the angle brackets become &lt; and &gt;.
    EXPECT_NE(strEscaped.find("url=x&#39;/&gt;&lt;script&gt;"), std::string::npos);
}

TEST_F(HttpRepliesTest, SoapReply)
{
    CXMLDocument document;
    const std::string strSource = "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body/></e:Envelope>";
    ASSERT_TRUE(document.LoadFromUtf8Text(strSource.c_str(), static_cast<int32_t>(strSource.size())).IsValid());
    EXPECT_TRUE(SendSoapResponse(document, m_pConnection));
    ASSERT_EQ(m_pConnection->m_Pieces.size(), 1u);
    std::string strText;
    // The expected body and its length come from saving the document again and not from strSource,
    // so the test does not depend on how the writer lays out the XML.
    ASSERT_TRUE(document.SaveToUtf8Text(strText));
    EXPECT_EQ(m_pConnection->m_Pieces[0],
              "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                  std::to_string(strText.size()) +
                  "\r\nSOAPAction: \"http://www.w3.org/2003/05/soap-envelope\"\r\n\r\n" + strText);
}

TEST(MimeTypes, Table)
{
    struct
    {
        const char* szExtension;
        // The expected return value: true when the extension is in the table. On false the type is
        // still filled in, built from the extension in lower case, as "tar.Gz" gives
        // "application/tar.gz". An extension with a space or line break gives
        // application/octet-stream, so it cannot add a line to the reply header.
        bool bListed;
        const char* szType;
    } cases[] = {
        {"JPEG", true, "image/jpeg"},   {"jpg", true, "image/jpeg"},
        {"h264", true, "video/H264"},   {"HTM", true, "text/html"},
        {"mfd", true, "text/xml"},      {"exe", true, "application/vnd.microsoft.portable-executable"},
        {"mkv", false, "application/mkv"}, {"", false, "application/"},
        {"tar.Gz", false, "application/tar.gz"}, {"x-y+z", false, "application/x-y+z"},
        {"a\r\nSet-Cookie: x", false, "application/octet-stream"},
        {"a b", false, "application/octet-stream"},
    };
    for (const auto& c : cases)
    {
        std::string strType;
        EXPECT_EQ(GetMimeTypeForExtension(c.szExtension, static_cast<int>(strlen(c.szExtension)), strType), c.bListed)
            << c.szExtension;
        EXPECT_EQ(strType, c.szType) << c.szExtension;
    }
    std::string strType;
    EXPECT_TRUE(GetMimeTypeForUrl("/a/b.MP4", strType));
    EXPECT_EQ(strType, "video/mp4");
    // The dot belongs to a folder and not to the last part of the path, so the extension is empty
    // and the type is the bare "application/".
    EXPECT_FALSE(GetMimeTypeForUrl("/a.b/c", strType));
    EXPECT_EQ(strType, "application/");
    // Without a slash in the URL no extension is taken, even though the text ends in ".png".
    EXPECT_FALSE(GetMimeTypeForUrl("b.png", strType));
    EXPECT_EQ(strType, "application/");
    EXPECT_TRUE(IsImageExtension("PNG", 3));
    EXPECT_FALSE(IsImageExtension("txt", 3));
    EXPECT_TRUE(IsImageFilePath(u"/data/Device 3/snap.Jpg"));
    // As with URLs, a dot before the last slash does not count, so a folder called x.jpg does not
    // make its content an image.
    EXPECT_FALSE(IsImageFilePath(u"/data/x.jpg/readme"));
    EXPECT_FALSE(IsImageFilePath(u"noext"));
}

TEST(UrlQuery, Split)
{
    std::string strPath;
    CURLParametersMap parameters;
    SplitUrlQuery("/admin/users?from=20&name=a%20b", strPath, parameters);
    EXPECT_EQ(strPath, "/admin/users");
    std::string strValue;
    EXPECT_TRUE(parameters.Get("name", strValue));
    EXPECT_EQ(strValue, "a b");
    CURLParametersMap none;
    // A URL without a question mark leaves the map empty, and strPath is replaced by the whole
    // URL.
    SplitUrlQuery("/plain", strPath, none);
    EXPECT_EQ(strPath, "/plain");
    EXPECT_EQ(none.GetCount(), 0u);
}

TEST(PageNavigation, Bars)
{
    CURLParametersMap parameters;
    parameters.FromBuffer("from=20", 7);
    std::string strHtml;
    int iFirst = -1;
    int iEnd = -1;
    // With 20 items a page and 45 in all there are 3 pages, starting at 0, 20 and 40. from=20 is
    // page 2, and its items run from 20 up to but not including 40. The next page is also the last
    // one, so both buttons lead to from=40.
    WritePageNavigation(strHtml, parameters, "users", 20, 45, &iFirst, &iEnd);
    EXPECT_EQ(iFirst, 20);
    EXPECT_EQ(iEnd, 40);
    EXPECT_EQ(strHtml, "<p>Page 2 of 3"
                       " <button type='button' onclick='window.location=\"users\"'>First Page</button>&nbsp;"
                       "<button type='button' onclick='window.location=\"users?from=0\"'>Previous Page</button>&nbsp;"
                       "<button type='button' onclick='window.location=\"users?from=40\"'>Next Page</button>&nbsp;"
                       "<button type='button' onclick='window.location=\"users?from=40\"'>Last Page</button></p>");

    CURLParametersMap far;
    far.FromBuffer("from=100", 8);
    strHtml.clear();
    // A start of 100 lies past the 45 items, so the first page is shown with items 0 to 20, and
    // the buttons that lead backwards are disabled.
    WritePageNavigation(strHtml, far, "users", 20, 45, &iFirst, &iEnd);
    EXPECT_EQ(iFirst, 0);
    EXPECT_EQ(iEnd, 20);
    EXPECT_NE(strHtml.find(" <button type='button' disabled>First Page"), std::string::npos);
    EXPECT_NE(strHtml.find("<button type='button' disabled>Previous Page"), std::string::npos);

    strHtml.clear();
    // Everything fits on one page, so no bar is written, but the range is still set because the
    // caller needs it to list the items.
    WritePageNavigation(strHtml, CURLParametersMap(), "users", 20, 20, &iFirst, &iEnd);
    EXPECT_EQ(strHtml, "");
    EXPECT_EQ(iEnd, 20);
    // A page size of 0 gives no bar and an empty range, where a plain page count would divide by
    // zero.
    WritePageNavigation(strHtml, CURLParametersMap(), "users", 0, 45, &iFirst, &iEnd);
    EXPECT_EQ(strHtml, "");
    EXPECT_EQ(iFirst, 0);
    EXPECT_EQ(iEnd, 0);
}

TEST_F(HttpRepliesTest, ReplyIsSentWholeOrNotStarted)
{
    // Must match the sent header byte for byte, because the rooms in the cases below are worked
    // out from its size.
    const std::string strHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n";
    const std::string strBody(1000, 'z');
    struct SCase
    {
        int m_iRoom;
        bool m_bRefuse;
        bool m_bSent;
    };
    // The rooms are an exact fit, one byte too few, and enough for the header alone. The last case
    // has plenty of room but the send itself is refused. In the failing cases not even the header
    // may go out, since the client would then wait for 1000 bytes that never come.
    const SCase cases[] = {
        {static_cast<int>(strHeader.size() + 1000), false, true},
        {static_cast<int>(strHeader.size() + 999), false, false},
        {static_cast<int>(strHeader.size()), false, false},
        {1 << 20, true, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_iRoom);
        m_pConnection->m_Pieces.clear();
        m_pConnection->m_iRoom = c.m_iRoom;
        m_pConnection->m_bRefuse = c.m_bRefuse;
        EXPECT_EQ(SendHttpResponse(200, "OK", "text/plain", true, strBody.data(), 1000, m_pConnection), c.m_bSent);
        EXPECT_EQ(m_pConnection->All(), c.m_bSent ? strHeader + strBody : "");
    }
}

namespace
{
// A body of a known pattern that may end early or fail.
class CPatternSource : public IHttpBodySource
{
public:
    // The default iFailAt of -1 turns failure off, and the source then simply ends at llLength.
    explicit CPatternSource(int64_t llLength, int iFailAt = -1) : m_llLength(llLength), m_iFailAt(iFailAt) {}
    // Returns the number of bytes written, 0 at the end of the data and -1 on failure.
    int ReadBody(void* pBuffer, int iSize) override
    {
        // Failure is checked at the start of a read, so one read may run past the mark. With
        // m_iFailAt 50000, a first read of 65536 bytes succeeds and the next one returns -1.
        if (m_iFailAt >= 0 && m_llPosition >= m_iFailAt)
            return -1;
        const int iCount = static_cast<int>(std::min<int64_t>(iSize, m_llLength - m_llPosition));
        // The letter depends on the position in the whole body and not in this buffer. A lost
        // piece of 65536 bytes would shift the pattern by 16 letters, so comparing with Expected()
        // reveals it.
        for (int i = 0; i < iCount; ++i)
            static_cast<char*>(pBuffer)[i] = static_cast<char>('a' + (m_llPosition + i) % 26);
        m_llPosition += iCount;
        return iCount;
    }
    static std::string Expected(int64_t llLength)
    {
        std::string strText;
        for (int64_t i = 0; i < llLength; ++i)
            strText += static_cast<char>('a' + i % 26);
        return strText;
    }

private:
    int64_t m_llLength;
    int m_iFailAt;
    int64_t m_llPosition = 0;
};
} // namespace

TEST_F(HttpRepliesTest, BodySenderSendsAsTheConnectionDrains)
{
    // The queue takes 100000 bytes at a time; each drain empties it.
    constexpr int ROOM = 100000;
    constexpr int64_t LENGTH = 1000000;
    CPatternSource source(LENGTH);
    CHttpBodySender sender(m_pConnection, &source, LENGTH);
    // The header of this reply takes 84 bytes, so 40 is too little for it.
    m_pConnection->m_iRoom = 40;
    // Before Start the sender already reports that it is in progress, and Continue sends nothing.
    EXPECT_EQ(sender.Continue(), HTTP_BODY_IN_PROGRESS);
    // No room for the header: nothing goes, and Start can come again.
    EXPECT_FALSE(sender.Start(200, "OK", "application/octet-stream", true));
    EXPECT_TRUE(m_pConnection->m_Pieces.empty());
    m_pConnection->m_iRoom = ROOM;
    ASSERT_TRUE(sender.Start(200, "OK", "application/octet-stream", true));
    EXPECT_EQ(m_pConnection->m_Pieces[0],
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\n");
    int iDrains = 0;
    // The limit of 100 rounds ends the test if the sender stops making progress.
    while (sender.GetState() == HTTP_BODY_IN_PROGRESS && iDrains < 100)
    {
        // Piece 0 is the header, so the size limit is checked from piece 1 on.
        for (size_t i = 1; i < m_pConnection->m_Pieces.size(); ++i)
            EXPECT_LE(m_pConnection->m_Pieces[i].size(), 65536u);
        m_pConnection->m_iRoom = ROOM;
        sender.Continue();
        ++iDrains;
    }
    EXPECT_EQ(sender.GetState(), HTTP_BODY_DONE);
    // The 84 header bytes leave at most 99916 for the body in the first round. Nine drains bring
    // that to at most 999916, and the tenth carries the last 84 bytes.
    EXPECT_EQ(iDrains, 10);
    EXPECT_EQ(sender.GetBodyBytesSent(), LENGTH);
    EXPECT_EQ(m_pConnection->All().substr(m_pConnection->m_Pieces[0].size()), CPatternSource::Expected(LENGTH));
    EXPECT_EQ(sender.Continue(), HTTP_BODY_DONE);
}

TEST_F(HttpRepliesTest, BodySenderKeepsARefusedPieceAndFailsOnAShortSource)
{
    {
        // A refused send keeps its piece: nothing is lost or sent twice.
        CPatternSource source(200000);
        CHttpBodySender sender(m_pConnection, &source, 200000);
        m_pConnection->m_iRoom = 100000;
        ASSERT_TRUE(sender.Start(200, "OK", "text/plain", true));
        EXPECT_EQ(sender.GetState(), HTTP_BODY_IN_PROGRESS);
        m_pConnection->m_iRoom = 1 << 20;
        // Drops the header, which was sent as a piece of its own, so that strBody collects body
        // bytes alone.
        m_pConnection->m_Pieces.erase(m_pConnection->m_Pieces.begin());
        std::string strBody = m_pConnection->All();
        m_pConnection->m_Pieces.clear();
        // The room stays large while sends fail, so the sender sees space, offers a piece and gets
        // 0 back. That piece must be kept for the next Continue.
        m_pConnection->m_bRefuse = true;
        EXPECT_EQ(sender.Continue(), HTTP_BODY_IN_PROGRESS);
        m_pConnection->m_bRefuse = false;
        m_pConnection->m_iRoom = 1 << 20;
        EXPECT_EQ(sender.Continue(), HTTP_BODY_DONE);
        strBody += m_pConnection->All();
        EXPECT_EQ(strBody, CPatternSource::Expected(200000));
    }
    // Both cases promise 100000 bytes. The first source ends after 5000, the second reports an
    // error once a read starts at 50000 or later.
    const std::pair<int64_t, int> cases[] = {{5000, -1}, {200000, 50000}};
    for (const auto& [llSourceLength, iFailAt] : cases)
    {
        // The source ends before the promised length, or fails.
        SCOPED_TRACE(iFailAt);
        m_pConnection->m_Pieces.clear();
        m_pConnection->m_iRoom = 1 << 20;
        CPatternSource source(llSourceLength, iFailAt);
        CHttpBodySender sender(m_pConnection, &source, 100000);
        ASSERT_TRUE(sender.Start(200, "OK", "text/plain", true));
        // Start returns true because the header went out, yet the state is already failed: there
        // is room enough for the sender to reach the source's end or error within Start.
        EXPECT_EQ(sender.GetState(), HTTP_BODY_FAILED);
        EXPECT_EQ(sender.Continue(), HTTP_BODY_FAILED);
        EXPECT_LT(sender.GetBodyBytesSent(), 100000);
    }
    // The in-memory source, empty and whole.
    CHttpMemoryBodySource empty(nullptr, 10);
    char buffer[8];
    // A null pointer counts as an empty body even though the given length is 10.
    EXPECT_EQ(empty.ReadBody(buffer, 8), 0);
    CHttpMemoryBodySource text("0123456789", 10);
    EXPECT_EQ(text.ReadBody(buffer, 8), 8);
    // Ten bytes through a buffer of 8 come as 8, then 2, then 0. The second read overwrites just
    // the first two bytes of the buffer, hence the string of length 2 below.
    EXPECT_EQ(text.ReadBody(buffer, 8), 2);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(text.ReadBody(buffer, 8), 0);
}
