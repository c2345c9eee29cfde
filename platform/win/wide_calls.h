// The file operations the engine calls under their narrow (A) names, done
// with the wide (W) ones: every name is UTF-8 (WTF-8 where the system's
// name is not valid UTF-16) and goes to the system in its absolute
// extended-length form (see wide_names.h), so paths of any length and
// names with trailing dots or spaces or of devices are taken exactly.
// platform.h routes the engine's calls here (see route_to_wide.h).
#ifndef KESTROW_PLATFORM_WIN_WIDE_CALLS_H
#define KESTROW_PLATFORM_WIN_WIDE_CALLS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace wide {

// WIN32_FIND_DATAA with room for any name in UTF-8: a wide name of up to
// MAX_PATH - 1 units takes at most three bytes for each.
struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    char cFileName[3 * MAX_PATH];
};

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
BOOL CreateDirectoryExA(LPCSTR template_directory, LPCSTR name, LPSECURITY_ATTRIBUTES security);
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES security);
// A symbolic link `link` with the text `text`, which is passed unchanged.
BOOL CreateSymbolicLinkA(LPCSTR link, LPCSTR text, DWORD flags);
DWORD GetFileAttributesA(LPCSTR name);
// The standard level's data is the same in both forms: it holds no name.
BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID information);
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);
BOOL DeleteFileA(LPCSTR name);
BOOL MoveFileExA(LPCSTR existing, LPCSTR name, DWORD flags);
// SetFileInformationByHandle(FileRenameInfo), never replacing: gives the
// file open as `file` (a handle with the right to delete) the name `name`.
BOOL rename_by_handle(HANDLE file, LPCSTR name);
BOOL CreateHardLinkA(LPCSTR name, LPCSTR existing, LPSECURITY_ATTRIBUTES security);
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *data);
BOOL FindNextFileA(HANDLE listing, WIN32_FIND_DATAA *data);
// The system's text in UTF-8, from FormatMessageW.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message, DWORD language, LPSTR buffer, DWORD size,
                     va_list *arguments);

} // namespace wide

#endif
