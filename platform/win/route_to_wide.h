// Sends the engine's narrow file calls to their wide-backed versions in
// wide_calls.h.  Included by platform.h after windows.h, so the engine
// keeps the Win32 names it is written with.
#ifndef KESTROW_PLATFORM_WIN_ROUTE_TO_WIDE_H
#define KESTROW_PLATFORM_WIN_ROUTE_TO_WIDE_H

#include "wide_calls.h"

#define CreateFileA wide::CreateFileA
#define CreateDirectoryExA wide::CreateDirectoryExA
#define CreateDirectoryA wide::CreateDirectoryA
#define CreateSymbolicLinkA wide::CreateSymbolicLinkA
#define GetFileAttributesA wide::GetFileAttributesA
#define GetFileAttributesExA wide::GetFileAttributesExA
#define SetFileAttributesA wide::SetFileAttributesA
#define DeleteFileA wide::DeleteFileA
#define MoveFileExA wide::MoveFileExA
#define CreateHardLinkA wide::CreateHardLinkA
#define FindFirstFileA wide::FindFirstFileA
#define FindNextFileA wide::FindNextFileA
#define FormatMessageA wide::FormatMessageA
#define WIN32_FIND_DATAA wide::WIN32_FIND_DATAA

#endif
