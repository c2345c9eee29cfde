// Names between WTF-8 and UTF-16: the conversion both ways, unpaired
// surrogates kept, and the extended-length and device prefixes.
#include "wide_names.h"

#include <cstdlib>
#include <cstring>

static const char16_t EXTENDED_PREFIX[] = u"\\\\?\\";
static const char16_t EXTENDED_UNC_PREFIX[] = u"\\\\?\\UNC\\";
static const char16_t DEVICE_PREFIX[] = u"\\\\.\\";

static size_t wide_length(const char16_t *text)
{
    size_t length = 0;
    while (text[length] != 0)
        length++;
    return length;
}

static bool starts_with(const char16_t *text, const char16_t *prefix)
{
    for (; *prefix != 0; text++, prefix++)
        if (*text != *prefix)
            return false;
    return true;
}

static bool is_high_surrogate(unsigned unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

static bool is_low_surrogate(unsigned unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// ---------------------------------------------------------------------------
// WTF-8: UTF-8 that also encodes a lone surrogate, as the three bytes of its
// code point.  A surrogate pair is always one four-byte sequence, so every
// UTF-16 string has exactly one WTF-8 form and comes back from it intact.

static bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Decodes the sequence at `text` into `code_point`; returns its length in
// bytes, 0 when it is not well formed (truncated, over-long, over U+10FFFF).
static size_t decode_sequence(const unsigned char *text, unsigned *code_point)
{
    unsigned char lead = text[0];
    size_t length;
    unsigned smallest;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, smallest = 0x80, *code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, smallest = 0x800, *code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, smallest = 0x10000, *code_point = lead & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if (!is_continuation(text[i]))
            return 0;
        *code_point = (*code_point << 6) | (text[i] & 0x3F);
    }
    if (*code_point < smallest || *code_point > 0x10FFFF)
        return 0;
    return length;
}

name_status wide_from_wtf8(const char *text, char16_t **wide)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t size = strlen(text);
    // Never more UTF-16 units than bytes.
    char16_t *out = static_cast<char16_t *>(malloc((size + 1) * sizeof(char16_t)));
    if (out == nullptr)
        return NAME_NO_MEMORY;
    size_t length = 0;
    bool after_high_surrogate = false;
    for (size_t at = 0; at < size;) {
        unsigned code_point;
        size_t used = decode_sequence(bytes + at, &code_point);
        // A pair written as two lone surrogates is not WTF-8: it would be a
        // second spelling of the four-byte sequence.
        if (used == 0 || (after_high_surrogate && is_low_surrogate(code_point))) {
            free(out);
            return NAME_INVALID;
        }
        at += used;
        after_high_surrogate = is_high_surrogate(code_point);
        if (code_point >= 0x10000) {
            code_point -= 0x10000;
            out[length++] = static_cast<char16_t>(0xD800 + (code_point >> 10));
            out[length++] = static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
        } else {
            out[length++] = static_cast<char16_t>(code_point);
        }
    }
    out[length] = 0;
    *wide = out;
    return NAME_OK;
}

// Writes the WTF-8 form of `wide` to `text` when it is not null; returns
// its size in bytes without the NUL.
static size_t encode_wtf8(const char16_t *wide, char *text)
{
    size_t size = 0;
    for (size_t at = 0; wide[at] != 0; at++) {
        unsigned code_point = wide[at];
        if (is_high_surrogate(code_point) && is_low_surrogate(wide[at + 1])) {
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (wide[at + 1] - 0xDC00);
            at++;
        }
        unsigned char sequence[4];
        size_t length;
        if (code_point < 0x80) {
            sequence[0] = static_cast<unsigned char>(code_point);
            length = 1;
        } else if (code_point < 0x800) {
            sequence[0] = static_cast<unsigned char>(0xC0 | (code_point >> 6));
            length = 2;
        } else if (code_point < 0x10000) {
            sequence[0] = static_cast<unsigned char>(0xE0 | (code_point >> 12));
            length = 3;
        } else {
            sequence[0] = static_cast<unsigned char>(0xF0 | (code_point >> 18));
            length = 4;
        }
        for (size_t i = 1; i < length; i++)
            sequence[i] = static_cast<unsigned char>(0x80 | ((code_point >> (6 * (length - 1 - i))) & 0x3F));
        if (text != nullptr)
            memcpy(text + size, sequence, length);
        size += length;
    }
    if (text != nullptr)
        text[size] = '\0';
    return size;
}

name_status wtf8_from_wide(const char16_t *wide, char **text)
{
    char *out = static_cast<char *>(malloc(encode_wtf8(wide, nullptr) + 1));
    if (out == nullptr)
        return NAME_NO_MEMORY;
    encode_wtf8(wide, out);
    *text = out;
    return NAME_OK;
}

name_status wtf8_into(const char16_t *wide, char *text, size_t capacity)
{
    if (encode_wtf8(wide, nullptr) + 1 > capacity)
        return NAME_TOO_LONG;
    encode_wtf8(wide, text);
    return NAME_OK;
}

// ---------------------------------------------------------------------------
// Extended-length paths.  The extended form reaches the system without the
// old rules applied, so kestrow applies the ones that carry meaning itself:
// the path is made absolute, "/" is "\", and "." and ".." are resolved.

static bool is_separator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

static bool is_drive_letter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

static bool has_drive(const char16_t *name)
{
    return is_drive_letter(name[0]) && name[1] == u':';
}

static char16_t upper_case(char16_t letter)
{
    return letter >= u'a' && letter <= u'z' ? static_cast<char16_t>(letter - u'a' + u'A') : letter;
}

char16_t relative_drive(const char16_t *name)
{
    return has_drive(name) && !is_separator(name[2]) ? name[0] : 0;
}

// A path being built: an extended root ("\\?\C:", "\\?\UNC\server\share")
// followed by components, each after a "\".
struct path_builder {
    char16_t *text;
    size_t length;
    size_t root_length;
};

static void append(path_builder *path, const char16_t *text, size_t length)
{
    memcpy(path->text + path->length, text, length * sizeof(char16_t));
    path->length += length;
}

static const char16_t *component_end(const char16_t *text)
{
    while (*text != 0 && !is_separator(*text))
        text++;
    return text;
}

// Appends "\" and the components from `server` up to the end of the share
// that follows it; returns where the share ends, or null when either is
// missing.
static const char16_t *append_server_and_share(path_builder *path, const char16_t *server)
{
    const char16_t *server_end = component_end(server);
    if (server_end == server || *server_end == 0)
        return nullptr;
    const char16_t *share = server_end + 1;
    const char16_t *share_end = component_end(share);
    if (share_end == share)
        return nullptr;
    append(path, server, static_cast<size_t>(server_end - server));
    append(path, u"\\", 1);
    append(path, share, static_cast<size_t>(share_end - share));
    return share_end;
}

// Writes the extended root of the absolute `absolute` (a drive path, a UNC
// path or an extended path, as a current directory may be) and returns
// what follows the root; null when `absolute` has no root of those kinds.
static const char16_t *put_root(path_builder *path, const char16_t *absolute)
{
    const char16_t *rest = nullptr;
    if (has_drive(absolute) && (is_separator(absolute[2]) || absolute[2] == 0)) {
        append(path, EXTENDED_PREFIX, 4);
        append(path, absolute, 2);
        rest = absolute + 2;
    } else if (starts_with(absolute, EXTENDED_UNC_PREFIX)) {
        append(path, EXTENDED_UNC_PREFIX, 8);
        rest = append_server_and_share(path, absolute + 8);
    } else if (starts_with(absolute, EXTENDED_PREFIX)) {
        // \\?\C:\..., or a volume: \\?\Volume{...}\...
        const char16_t *root_end = component_end(absolute + 4);
        append(path, absolute, static_cast<size_t>(root_end - absolute));
        rest = root_end;
    } else if (is_separator(absolute[0]) && is_separator(absolute[1])) {
        append(path, EXTENDED_UNC_PREFIX, 8);
        rest = append_server_and_share(path, absolute + 2);
    }
    path->root_length = path->length;
    return rest;
}

// Appends the components of `text`, resolving "." and "..": ".." takes
// the last component away, but never the root.
static void append_components(path_builder *path, const char16_t *text)
{
    while (*text != 0) {
        while (is_separator(*text))
            text++;
        const char16_t *end = component_end(text);
        size_t length = static_cast<size_t>(end - text);
        if (length == 2 && text[0] == u'.' && text[1] == u'.') {
            while (path->length > path->root_length && path->text[path->length - 1] != u'\\')
                path->length--;
            if (path->length > path->root_length)
                path->length--;
        } else if (length > 0 && !(length == 1 && text[0] == u'.')) {
            append(path, u"\\", 1);
            append(path, text, length);
        }
        text = end;
    }
}

static bool on_drive(const char16_t *directory, char16_t letter)
{
    if (starts_with(directory, EXTENDED_PREFIX))
        directory += 4;
    return has_drive(directory) && upper_case(directory[0]) == upper_case(letter);
}

static name_status copy_as_it_is(const char16_t *name, size_t length, char16_t **path)
{
    if (length > LONGEST_WIDE_NAME)
        return NAME_TOO_LONG;
    char16_t *copy = static_cast<char16_t *>(malloc((length + 1) * sizeof(char16_t)));
    if (copy == nullptr)
        return NAME_NO_MEMORY;
    memcpy(copy, name, (length + 1) * sizeof(char16_t));
    *path = copy;
    return NAME_OK;
}

// Puts the root and components of the directory that `name` is relative
// to; false when it has no root.
static bool put_base(path_builder *path, const char16_t *base)
{
    const char16_t *rest = put_root(path, base);
    if (rest == nullptr)
        return false;
    append_components(path, rest);
    return true;
}

// Puts the root and directory that `name` starts from and returns the
// rest of `name`; null when the name or its base has no usable root.
static const char16_t *put_start(path_builder *path, const char16_t *name, const char16_t *current_directory,
                                 const char16_t *drive_directory)
{
    char16_t letter = relative_drive(name);
    if (letter != 0) {
        if (on_drive(current_directory, letter))
            return put_base(path, current_directory) ? name + 2 : nullptr;
        if (drive_directory != nullptr)
            return put_base(path, drive_directory) ? name + 2 : nullptr;
        // That drive's root.
        append(path, EXTENDED_PREFIX, 4);
        append(path, name, 2);
        path->root_length = path->length;
        return name + 2;
    }
    if (has_drive(name) || (is_separator(name[0]) && is_separator(name[1])))
        return put_root(path, name);
    if (is_separator(name[0]))
        // Rooted: the root of the current directory's drive or share.
        return put_root(path, current_directory) != nullptr ? name : nullptr;
    return put_base(path, current_directory) ? name : nullptr;
}

name_status extended_path(const char16_t *name, const char16_t *current_directory,
                          const char16_t *drive_directory, char16_t **path)
{
    size_t name_length = wide_length(name);
    if (starts_with(name, EXTENDED_PREFIX) || starts_with(name, DEVICE_PREFIX))
        return copy_as_it_is(name, name_length, path);

    // Room for the longest root text, a base of either directory, the name
    // and the "\" of a bare root.
    size_t capacity = 16 + wide_length(current_directory) + name_length;
    if (drive_directory != nullptr)
        capacity += wide_length(drive_directory);
    path_builder built = {static_cast<char16_t *>(malloc(capacity * sizeof(char16_t))), 0, 0};
    if (built.text == nullptr)
        return NAME_NO_MEMORY;

    const char16_t *rest = put_start(&built, name, current_directory, drive_directory);
    if (rest == nullptr) {
        free(built.text);
        return NAME_INVALID;
    }
    append_components(&built, rest);
    // The root itself is named with its separator: \\?\C:\.
    if (built.length == built.root_length)
        append(&built, u"\\", 1);
    if (built.length > LONGEST_WIDE_NAME) {
        free(built.text);
        return NAME_TOO_LONG;
    }
    built.text[built.length] = 0;
    *path = built.text;
    return NAME_OK;
}
