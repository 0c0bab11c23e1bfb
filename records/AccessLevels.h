#pragma once
// Access levels a user holds on a device, ordered: a permission holds when the
// granted level is at least the required one. XML carries the names.

#include "documents/XMLRecords.h"

#include <cstdint>

enum EDeviceAccessLevel : int32_t
{
    dalUndefined = 0,
    dalForbidden = 1,
    dalSearchable = 2,
    dalAware = 3,
    dalLocationAware = 4,
    dalPassive = 5,
    dalActive = 6,
    dalAdvanced = 7,
    dalAdministrative = 8,
};

inline constexpr SXMLEnumName ACCESS_LEVEL_NAMES[] = {
    {dalUndefined, u"Undefined"},
    {dalForbidden, u"Forbidden"},
    {dalSearchable, u"Searchable"},
    {dalAware, u"Aware"},
    {dalLocationAware, u"Location Aware"},
    {dalPassive, u"Passive"},
    {dalActive, u"Active"},
    {dalAdvanced, u"Advanced"},
    {dalAdministrative, u"Administrative"},
};
