// The GDI+ headers, as both toolchains take them: they use min and max
// unqualified inside their namespace, which NOMINMAX (needed everywhere
// else) takes away from the Windows headers.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// clang-format off
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <objidl.h>
#include <gdiplus.h>
// clang-format on
