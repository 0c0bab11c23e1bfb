/*
 * Tests the map that keeps the latest location fixes of each device and writes a summary of them
 * as XML. SetDeviceLocation adds a fix to the device's ring and reports whether the device was
 * new; GetLastLocation and GetRing copy data out and return whether the device is known. The tests
 * cover the wrap-around of the ring, the receive time, and which devices and values reach the
 * summary.
 */
#include "records/DeviceLocationsMap.h"

#include "documents/XMLRecords.h"
#include "foundation/OSFunctions.h"
#include "records/CaptureDeviceStatus.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{
SLocationFix Fix(int32_t iDeviceID, double dLatitude, uint32_t uiFlags = 0x08)
{
    SLocationFix fix;
    fix.m_iDeviceID = iDeviceID;
    fix.m_dLatitude = dLatitude;
    // The longitude mirrors the latitude, so one number identifies a fix.
    fix.m_dLongitude = -dLatitude;
    fix.m_uiFlags = uiFlags;
    return fix;
}

TEST(DeviceLocationsMapTest, TheRingKeepsTheLastFiveFixes)
{
    CDeviceLocationsMap map;
    bool bCreated = false;
    map.SetDeviceLocation(Fix(3, 1), bCreated);
    EXPECT_TRUE(bCreated);
    SLocationFix last;
    ASSERT_TRUE(map.GetLastLocation(3, last));
    // The map adds the first-fix flag to the caller's flags. Later fixes do not get it, as the
    // check after the loop shows.
    EXPECT_EQ(last.m_uiFlags, 0x08u | LOCATION_MAP_FLAG_FIRST_FIX);
    for (int i = 2; i <= 7; ++i)
    {
        map.SetDeviceLocation(Fix(3, i), bCreated);
        EXPECT_FALSE(bCreated);
    }
    SDeviceLocationRing ring;
    ASSERT_TRUE(map.GetRing(3, ring));
    // Count goes on past the five slots, so it is the number of fixes received and not the number
    // held. Fix n lands in slot (n - 1) % 5: fix 7 is in slot 1, and the next slot, 2, holds the
    // oldest, fix 3.
    EXPECT_EQ(ring.Count, 7);
    EXPECT_EQ(ring.Newest, 1);
    EXPECT_EQ(ring.Oldest, 2);
    // Slots hold fixes 6, 7, 3, 4, 5.
    const double adExpected[5] = {6, 7, 3, 4, 5};
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(ring.Fixes[i].m_dLatitude, adExpected[i]);
    ASSERT_TRUE(map.GetLastLocation(3, last));
    EXPECT_DOUBLE_EQ(last.m_dLatitude, 7);
    EXPECT_EQ(last.m_uiFlags, 0x08u);

    // Filled with a recognisable latitude to show that a failed lookup leaves the caller's object
    // alone.
    SLocationFix untouched = Fix(99, 42);
    EXPECT_FALSE(map.GetLastLocation(4, untouched));
    EXPECT_DOUBLE_EQ(untouched.m_dLatitude, 42);
}

TEST(DeviceLocationsMapTest, AFixWithItsOwnReceiveTimeKeepsIt)
{
    CDeviceLocationsMap map;
    bool bCreated = false;
    SLocationFix own = Fix(1, 1, 0x08 | LOCATION_MAP_FLAG_RECEIVE_TIME_SET);
    own.m_ullTime = 12345;
    map.SetDeviceLocation(own, bCreated);
    // The stamp comes from the coarse clock, which lags a precise reading by
    // about one of its steps (a second is the margin for a loaded machine).
    const uint64_t ullBefore = static_cast<uint64_t>(GetUtcMicrosecondsSince1601()) - 1000000;
    SLocationFix stamped = Fix(2, 1);
    // The same time as above but without the flag, so the map replaces it with its own clock
    // reading.
    stamped.m_ullTime = 12345;
    map.SetDeviceLocation(stamped, bCreated);
    const uint64_t ullAfter = static_cast<uint64_t>(GetUtcMicrosecondsSince1601());
    SLocationFix out;
    ASSERT_TRUE(map.GetLastLocation(1, out));
    EXPECT_EQ(out.m_ullTime, 12345u);
    ASSERT_TRUE(map.GetLastLocation(2, out));
    EXPECT_GE(out.m_ullTime, ullBefore);
    EXPECT_LE(out.m_ullTime, ullAfter);
    map.Clear();
    EXPECT_FALSE(map.GetLastLocation(1, out));
}

TEST(DeviceLocationsMapTest, TheSummaryShowsVisibleDevicesWithAStatus)
{
    CDeviceLocationsMap map;
    bool bCreated = false;
    SLocationFix full = Fix(1, 10.5, 0x08 | 0x01 | 0x10);
    full.m_dAltitude = 35;
    // As seconds since 1970 in UTC this is 2023/11/14 22:13:20, the date and time expected in the
    // summary below.
    full.m_uiFirstValue = 1700000000;
    map.SetDeviceLocation(full, bCreated);
    SLocationFix dayTime = Fix(2, 1, 0x08 | 0x10);
    dayTime.m_uiFirstValue = 3600;
    map.SetDeviceLocation(dayTime, bCreated);
    // The latitude is set in this fix too, but without the 0x08 flag it must not appear. The flags
    // decide what is written, not the values.
    SLocationFix heightOnly = Fix(3, 1, 0x01);
    heightOnly.m_dAltitude = 2.5;
    map.SetDeviceLocation(heightOnly, bCreated);
    map.SetDeviceLocation(Fix(4, 1), bCreated); // not visible
    map.SetDeviceLocation(Fix(5, 1), bCreated); // no status

    // Device 4 is missing here and device 5 is present, so the two are dropped for different
    // reasons: 4 by the visibility callback, 5 because the status callback returns false.
    const std::set<int32_t> visible = {1, 2, 3, 5};
    CXMLDocument document;
    CXMLElement root = document.CreateRoot(u"kzt:Message", XML_PRODUCT_NAMESPACE);
    map.WriteLocationsSummary([&](int32_t iDeviceID) { return visible.count(iDeviceID) > 0; },
                              [](int32_t iDeviceID, CCaptureDeviceStatus& status) {
                                  if (iDeviceID == 5)
                                      return false;
                                  status.DeviceID = iDeviceID;
                                  status.Name = iDeviceID == 1 ? u"Van" : u"";
                                  status.IMEI = iDeviceID == 1 ? u"35000" : u"";
                                  return true;
                              },
                              root);
    std::string strText;
    ASSERT_TRUE(document.SaveToUtf8Text(strText));
    EXPECT_NE(strText.find("kzt:LocationsSummary"), std::string::npos);
    // Cuts the text at device 1 so that the name is looked for after its identifier. If the device
    // were missing, substr would throw and the test would fail.
    const std::string strFirst = strText.substr(strText.find("kzt:DeviceID=\"1\""));
    EXPECT_NE(strFirst.find("kzt:Name=\"Van\""), std::string::npos);
    EXPECT_NE(strText.find("kzt:IMEI=\"35000\""), std::string::npos);
    // Coordinates have six decimals, while heights are written without trailing zeros: 35 and 2.5.
    EXPECT_NE(strText.find("kzt:Latitude=\"10.500000\""), std::string::npos);
    EXPECT_NE(strText.find("kzt:Height=\"35\""), std::string::npos);
    EXPECT_NE(strText.find("kzt:GlobalDate=\"2023/11/14\""), std::string::npos);
    EXPECT_NE(strText.find("kzt:GlobalTime=\"22:13:20\""), std::string::npos);
    EXPECT_NE(strText.find("kzt:DeviceID=\"2\""), std::string::npos);
    EXPECT_NE(strText.find("kzt:Height=\"2.5\""), std::string::npos);
    EXPECT_EQ(strText.find("kzt:DeviceID=\"4\""), std::string::npos);
    EXPECT_EQ(strText.find("kzt:DeviceID=\"5\""), std::string::npos);
    // One global date only (device 2 has a time of day), one pair of coordinates
    // fewer than devices shown (device 3 has only a height).
    EXPECT_EQ(strText.find("kzt:GlobalDate", strText.find("kzt:GlobalDate") + 1), std::string::npos);
    size_t uiLatitudes = 0;
    // Stepping past each match keeps the loop from finding the same one forever. Devices 1 and 2
    // give the expected 2.
    for (size_t uiAt = 0; (uiAt = strText.find("kzt:Latitude=", uiAt)) != std::string::npos; ++uiAt)
        ++uiLatitudes;
    EXPECT_EQ(uiLatitudes, 2u);
}
} // namespace
