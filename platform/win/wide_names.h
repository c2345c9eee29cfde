// The names of the Windows program in both of their forms: the 8-bit text
// the engine joins and prints (UTF-8, or WTF-8 where the wide name is not
// valid UTF-16), and the wide name the system takes, in its extended-length
// form (\\?\C:\..., \\?\UNC\server\share\...), which the system uses
// exactly as it is: no length limit below 32,767 characters, no trailing
// dots or spaces dropped, no device names.  Plain C++ without windows.h,
// so that its unit tests also run on Linux.
#ifndef KESTROW_PLATFORM_WIN_WIDE_NAMES_H
#define KESTROW_PLATFORM_WIN_WIDE_NAMES_H

#include <cstddef>

enum name_status {
    NAME_OK,
    // Not UTF-8 (nor WTF-8), or a UNC name without a share.
    NAME_INVALID,
    // Longer than the system takes.
    NAME_TOO_LONG,
    NAME_NO_MEMORY,
};

// The longest name the system takes, in UTF-16 units, its prefix included.
static const size_t LONGEST_WIDE_NAME = 32767;

// The UTF-16 form of WTF-8 `text`, NUL-terminated, in memory from malloc.
name_status wide_from_wtf8(const char *text, char16_t **wide);

// The WTF-8 form of the NUL-terminated `wide`, in memory from malloc.
// Every UTF-16 string has one.
name_status wtf8_from_wide(const char16_t *wide, char **text);

// The same into a buffer of `capacity` bytes: NAME_TOO_LONG when the
// text and its NUL do not fit.  Three bytes for each UTF-16 unit suffice.
name_status wtf8_into(const char16_t *wide, char *text, size_t capacity);

// The drive letter of a drive-relative name ("Q:", "Q:a\b"), which is
// relative to that drive's own current directory; 0 for every other name.
char16_t relative_drive(const char16_t *name);

// The extended-length form of `name`, made absolute against
// `current_directory` (a full path, as the system gives it), with "." and
// ".." resolved and "/" taken as "\".  `drive_directory` is the current
// directory of the drive of a drive-relative name on another drive than
// the current one (null: that drive's root).  A name in extended-length
// or device form already (\\?\..., \\.\...) is taken as it is.  In memory
// from malloc.
name_status extended_path(const char16_t *name, const char16_t *current_directory,
                          const char16_t *drive_directory, char16_t **path);

#endif
