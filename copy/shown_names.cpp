// The one escaping of names, for the mapping lines, the notices and the
// progress status; and the choice between a name's bytes and its escaped
// form by where it is written.
#include "shown_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The bytes a UTF-8 sequence starting at `text` holds when it is valid:
// no overlong form, no surrogate, nothing past U+10FFFF; 0 when it is not.
static size_t valid_sequence_length(const unsigned char *text)
{
    unsigned char lead = text[0];
    if (lead < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high)
        return 0;
    // The terminating '\0' is no continuation byte: the test stops there.
    for (size_t i = 2; i < length; i++)
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
    return length;
}

// The letter of a control character's C escape, or '\0'.
static char named_escape(unsigned char code)
{
    static const char NAMES[] = "abtnvfr";
    return code >= 0x07 && code <= 0x0D ? NAMES[code - 0x07] : '\0';
}

// An escape of at most four characters, standing for `consumed` bytes.
static shown_unit escape_of(const char *escape, size_t consumed)
{
    shown_unit unit = {consumed, {}, strlen(escape), true};
    memcpy(unit.text, escape, unit.length);
    return unit;
}

shown_unit show_unit(const char *text)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    char escape[8];
    size_t length = valid_sequence_length(bytes);
    if (length == 0) {
        snprintf(escape, sizeof escape, "\\x%02x", bytes[0]);
        return escape_of(escape, 1);
    }
    // Only one- and two-byte characters can be controls (up to U+009F).
    unsigned code = length == 1 ? bytes[0] : length == 2 ? ((bytes[0] & 0x1Fu) << 6) | (bytes[1] & 0x3Fu) : 0x100;
    bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    if (!control) {
        shown_unit unit = {length, {}, length, false};
        memcpy(unit.text, text, length);
        return unit;
    }
    char letter = named_escape(static_cast<unsigned char>(code));
    if (letter != '\0')
        snprintf(escape, sizeof escape, "\\%c", letter);
    else
        snprintf(escape, sizeof escape, "\\%03o", code);
    return escape_of(escape, length);
}

// What a name whose escaped form cannot be had in memory is shown as: never
// its raw bytes on a terminal.
static const char NAME_NOT_SHOWN[] = "(name not shown: out of memory)";

const char *shown_name(console_stream stream, const char *name, char **held)
{
    *held = nullptr;
    if (!console_is_terminal(stream))
        return name;
    size_t shown_length = 0;
    bool any_escape = false;
    for (const char *p = name; *p != '\0';) {
        shown_unit unit = show_unit(p);
        shown_length += unit.length;
        any_escape = any_escape || unit.escaped;
        p += unit.consumed;
    }
    if (!any_escape)
        return name;
    char *shown = static_cast<char *>(malloc(shown_length + 1));
    if (shown == nullptr)
        return NAME_NOT_SHOWN;
    size_t used = 0;
    for (const char *p = name; *p != '\0';) {
        shown_unit unit = show_unit(p);
        memcpy(shown + used, unit.text, unit.length);
        used += unit.length;
        p += unit.consumed;
    }
    shown[used] = '\0';
    *held = shown;
    return shown;
}
