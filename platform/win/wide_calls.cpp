// The Windows program's file calls by name: each WTF-8 name turned into the
// system's own UTF-16 form (extended-length where it is long) and passed to
// the wide call; listings turned back.
#include "wide_calls.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "wide_names.h"

// Lends a wide path to one system call at a time: with_system_name has system_name build it, hands
// it to a callable that makes the wide call, and frees it afterwards. Calls with two names nest
// one such step inside the other. Relative names are resolved against directories that
// current_directory and drive_directory cache for the life of the process. A name that cannot be
// converted comes back as the wrapped call's own failure value, so callers check for one kind of
// failure only. Listings and message texts travel the other way, from UTF-16 to WTF-8.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");

static wchar_t *as_wchar(char16_t *text)
{
    return reinterpret_cast<wchar_t *>(text);
}

static const char16_t *as_char16(const wchar_t *text)
{
    return reinterpret_cast<const char16_t *>(text);
}

// Gives a failed conversion a Win32 error, since callers learn the reason from GetLastError alone.
// NAME_OK leaves the last error as it was.
static void set_error_of(name_status status)
{
    switch (status) {
    case NAME_OK:
        break;
    case NAME_INVALID:
        SetLastError(ERROR_BAD_PATHNAME);
        break;
    case NAME_TOO_LONG:
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        break;
    case NAME_NO_MEMORY:
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        break;
    }
}

// The current directory, read once: kestrow never changes it, and every
// name of the run, source or target, is made absolute against the same.
static wchar_t *current_directory(void)
{
    // Set only once the text is complete, so a failed attempt is tried again at the next name. The
    // buffer stays owned here: callers must not free it.
    static wchar_t *directory = nullptr;
    if (directory != nullptr)
        return directory;
    // With no buffer the call returns the size needed, the NUL included; the second call returns
    // the length without it. A second result of `size` or more therefore means that the text did
    // not fit and the buffer holds no usable path.
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0)
        return nullptr;
    wchar_t *text = static_cast<wchar_t *>(malloc(size * sizeof(wchar_t)));
    if (text == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD length = GetCurrentDirectoryW(size, text);
    if (length == 0 || length >= size) {
        free(text);
        return nullptr;
    }
    directory = text;
    return directory;
}

// The current directory of another drive (the system keeps one for each),
// read once per drive; null for that drive's root.
static const wchar_t *drive_directory(char16_t letter)
{
    static wchar_t *directories[26] = {};
    // Kept apart from the pointers because null is an answer too: without the flag, a drive that
    // gave no directory would be asked again for each name.
    static bool read[26] = {};
    // Setting bit 0x20 folds the case: 'D' (0x44) becomes 'd' (0x64), index 3. A character below
    // 'a' wraps to a huge unsigned value, so the one comparison with 26 refuses both sides of the
    // range.
    unsigned index = static_cast<unsigned>((letter | 0x20) - 'a');
    if (index >= 26)
        return nullptr;
    if (!read[index]) {
        read[index] = true;
        // A drive and colon with no separator after them mean that drive's current directory,
        // which GetFullPathNameW fills in.
        wchar_t drive[3] = {static_cast<wchar_t>(letter), L':', 0};
        DWORD size = GetFullPathNameW(drive, 0, nullptr, nullptr);
        wchar_t *text = size != 0 ? static_cast<wchar_t *>(malloc(size * sizeof(wchar_t))) : nullptr;
        if (text != nullptr && GetFullPathNameW(drive, size, text, nullptr) < size)
            directories[index] = text;
        else
            free(text);
    }
    return directories[index];
}

// The name as the system takes it; null with the last error set when it
// has no such form.
static wchar_t *system_name(LPCSTR name)
{
    char16_t *wide_name = nullptr;
    name_status status = wide_from_wtf8(name, &wide_name);
    if (status == NAME_INVALID) {
        // Text that is not WTF-8 gets an error of its own here; ERROR_BAD_PATHNAME from
        // set_error_of is left for a name that extended_path finds no usable root for.
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return nullptr;
    }
    if (status != NAME_OK) {
        set_error_of(status);
        return nullptr;
    }
    const wchar_t *directory = current_directory();
    if (directory == nullptr) {
        free(wide_name);
        return nullptr;
    }
    // Stays null unless the name is of the kind "D:x". If D: has the directory D:\in, that name
    // becomes \\?\D:\in\x; with null, and the current directory on another drive, it becomes
    // \\?\D:\x.
    const wchar_t *other_drive = nullptr;
    if (char16_t letter = relative_drive(wide_name))
        other_drive = drive_directory(letter);
    char16_t *path = nullptr;
    status = extended_path(wide_name, as_char16(directory), as_char16(other_drive), &path);
    free(wide_name);
    if (status != NAME_OK) {
        set_error_of(status);
        return nullptr;
    }
    // The caller owns the path and releases it with free, as with_system_name does.
    return as_wchar(path);
}

// The entry in the engine's form.  A wide name of a listing always fits.
static void take_entry(const WIN32_FIND_DATAW *entry, wide::WIN32_FIND_DATAA *data)
{
    data->dwFileAttributes = entry->dwFileAttributes;
    data->ftCreationTime = entry->ftCreationTime;
    data->ftLastAccessTime = entry->ftLastAccessTime;
    data->ftLastWriteTime = entry->ftLastWriteTime;
    data->nFileSizeHigh = entry->nFileSizeHigh;
    data->nFileSizeLow = entry->nFileSizeLow;
    // At most 259 units of three bytes and a NUL make 778 bytes, within the 780 of cFileName; a
    // surrogate pair takes four bytes for its two units, so it needs less.
    wtf8_into(as_char16(entry->cFileName), data->cFileName, sizeof data->cFileName);
}

// Calls `call` with the system's form of `name`, or returns `failure`,
// with the last error set, when the name has none.
template <typename Result, typename Call>
static Result with_system_name(LPCSTR name, Result failure, Call call)
{
    wchar_t *path = system_name(name);
    if (path == nullptr)
        return failure;
    // The path lives only for this call: the callable must not keep the pointer.
    Result result = call(path);
    free(path);
    return result;
}

HANDLE wide::CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE template_file)
{
    return with_system_name(name, INVALID_HANDLE_VALUE, [&](const wchar_t *path) {
        return CreateFileW(path, access, share, security, disposition, flags, template_file);
    });
}

BOOL wide::CreateDirectoryExA(LPCSTR template_directory, LPCSTR name, LPSECURITY_ATTRIBUTES security)
{
    // The template is converted first, so if both names are bad the last error is the template's.
    return with_system_name(template_directory, FALSE, [&](const wchar_t *template_path) {
        return with_system_name(name, FALSE, [&](const wchar_t *path) {
            return CreateDirectoryExW(template_path, path, security);
        });
    });
}

BOOL wide::CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES security)
{
    return with_system_name(name, FALSE, [&](const wchar_t *path) { return CreateDirectoryW(path, security); });
}

// The link's text is not a name of this run: it goes to the system as it
// is, relative or absolute, only turned into UTF-16.
BOOL wide::CreateSymbolicLinkA(LPCSTR link, LPCSTR text, DWORD flags)
{
    char16_t *wide_text = nullptr;
    name_status status = wide_from_wtf8(text, &wide_text);
    if (status != NAME_OK) {
        set_error_of(status);
        return FALSE;
    }
    BOOL made = with_system_name(link, FALSE, [&](const wchar_t *path) {
        // CreateSymbolicLinkW returns the one-byte BOOLEAN, turned here into the BOOL that the
        // wrapper returns.
        return CreateSymbolicLinkW(path, as_wchar(wide_text), flags) ? TRUE : FALSE;
    });
    free(wide_text);
    return made;
}

DWORD wide::GetFileAttributesA(LPCSTR name)
{
    return with_system_name(name, INVALID_FILE_ATTRIBUTES, GetFileAttributesW);
}

BOOL wide::GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID information)
{
    return with_system_name(name, FALSE,
                            [&](const wchar_t *path) { return GetFileAttributesExW(path, level, information); });
}

BOOL wide::SetFileAttributesA(LPCSTR name, DWORD attributes)
{
    return with_system_name(name, FALSE, [&](const wchar_t *path) { return SetFileAttributesW(path, attributes); });
}

BOOL wide::DeleteFileA(LPCSTR name)
{
    return with_system_name(name, FALSE, DeleteFileW);
}

BOOL wide::MoveFileExA(LPCSTR existing, LPCSTR name, DWORD flags)
{
    return with_system_name(existing, FALSE, [&](const wchar_t *existing_path) {
        return with_system_name(name, FALSE, [&](const wchar_t *path) { return MoveFileExW(existing_path, path, flags); });
    });
}

// FILE_RENAME_INFO ends in the name, of any length; the system takes a
// full path there, which the extended-length form is.
BOOL wide::rename_by_handle(HANDLE file, LPCSTR name)
{
    return with_system_name(name, FALSE, [&](const wchar_t *path) {
        size_t name_bytes = wcslen(path) * sizeof(wchar_t);
        // The structure's fixed part, the name and a NUL. For \\?\C:\b, 8 units, the name takes 16
        // bytes and the NUL 2 more; FileNameLength is 16, as it does not count the NUL.
        size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
        FILE_RENAME_INFO *rename = static_cast<FILE_RENAME_INFO *>(calloc(1, size));
        if (rename == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        rename->ReplaceIfExists = FALSE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(name_bytes);
        memcpy(rename->FileName, path, name_bytes + sizeof(wchar_t));
        BOOL renamed = SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(size));
        // Kept across free, which may change the last error.
        DWORD error = GetLastError();
        free(rename);
        SetLastError(error);
        return renamed;
    });
}

BOOL wide::CreateHardLinkA(LPCSTR name, LPCSTR existing, LPSECURITY_ATTRIBUTES security)
{
    // CreateHardLinkW takes the new name first, the existing file second.
    return with_system_name(existing, FALSE, [&](const wchar_t *existing_path) {
        return with_system_name(name, FALSE,
                                [&](const wchar_t *path) { return CreateHardLinkW(path, existing_path, security); });
    });
}

HANDLE wide::FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *data)
{
    WIN32_FIND_DATAW entry;
    HANDLE listing = with_system_name(pattern, INVALID_HANDLE_VALUE,
                                      [&](const wchar_t *path) { return FindFirstFileW(path, &entry); });
    // On failure `entry` was never filled, so `data` is left untouched.
    if (listing != INVALID_HANDLE_VALUE)
        take_entry(&entry, data);
    return listing;
}

BOOL wide::FindNextFileA(HANDLE listing, WIN32_FIND_DATAA *data)
{
    WIN32_FIND_DATAW entry;
    if (!FindNextFileW(listing, &entry))
        return FALSE;
    take_entry(&entry, data);
    return TRUE;
}

DWORD wide::FormatMessageA(DWORD flags, LPCVOID source, DWORD message, DWORD language, LPSTR buffer, DWORD size,
                           va_list *arguments)
{
    LPWSTR wide_text = nullptr;
    // The system always allocates the wide text, whatever the caller asked for, as its length is
    // unknown beforehand. The caller's `size` is applied only to the converted text, in bytes.
    DWORD wide_length = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, source, message, language,
                                       reinterpret_cast<LPWSTR>(&wide_text), 0, arguments);
    if (wide_length == 0 || wide_text == nullptr)
        return 0;
    char *text = nullptr;
    name_status status = wtf8_from_wide(as_char16(wide_text), &text);
    LocalFree(wide_text);
    if (status != NAME_OK) {
        set_error_of(status);
        return 0;
    }
    DWORD length = static_cast<DWORD>(strlen(text));
    char *out = buffer;
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // Taken from LocalAlloc, not malloc, because a caller who passes
        // FORMAT_MESSAGE_ALLOCATE_BUFFER releases the text with LocalFree. `buffer` is then really
        // the address of the caller's pointer.
        out = static_cast<char *>(LocalAlloc(LMEM_FIXED, length + 1));
        if (out == nullptr) {
            free(text);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *reinterpret_cast<LPSTR *>(buffer) = out;
    } else if (length + 1 > size) {
        free(text);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The NUL is copied but not counted in the result: a text of one "é" is two bytes, needs a
    // `size` of 3 and returns 2.
    memcpy(out, text, length + 1);
    free(text);
    return length;
}
