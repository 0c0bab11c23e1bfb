#pragma once
// Where a login or form page may send the browser next: a "redirect" value
// comes from the request, so it is followed only when it stays on this site.

#include <string>

// True for a relative reference of this site: no scheme, no "//" host, no
// backslash, no control character. An empty text is relative (this page).
bool IsSafeRelativeTarget(const std::string& strTarget);
