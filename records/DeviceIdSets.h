#pragma once
// Sets of device ids (distinct, ascending): the members of a virtual network,
// the devices whose information a connection has still to send.

#include "records/RecordConventions.h"

#include <cstdint>
#include <set>

constexpr char16_t DEVICE_ID_ELEMENT[] = u"kzt:DeviceID";

// The set as sibling elements of one name under the parent, one id each as
// "%d". Writing removes every child of that name, then appends one per id in
// ascending order; reading empties the set and takes the number of every child
// of exactly that name (repeats kept once), ignoring the other children.
void XMLSyncIdSet(const char16_t* wszItemName, CXMLElement parent, bool bWrite, std::set<int32_t>& ids);

// XMLSyncIdSet with "kzt:DeviceID".
void SyncDeviceIdSet(std::set<int32_t>& ids, CXMLElement parent, bool bWrite);

// Takes the smallest id out of the set; 0 when the set is empty (as for a
// stored id 0).
int32_t PopFirstDeviceId(std::set<int32_t>& ids);
