// Reading the reparse records of links and junctions (reparse_points.h).
// The record comes from the system as bytes; every field is read with
// memcpy, whatever the buffer's alignment.
#include "reparse_points.h"

#include <cstdlib>
#include <cstring>

#include "wide_names.h"

static uint16_t word_at(const unsigned char *record, size_t offset)
{
    uint16_t word;
    memcpy(&word, record + offset, sizeof word);
    return word;
}

// A name within the path buffer, only where it lies wholly inside the record.
static bool name_at(const unsigned char *buffer, size_t buffer_size, uint16_t offset, uint16_t length,
                    const unsigned char **name, size_t *units)
{
    if (static_cast<size_t>(offset) + length > buffer_size || length % 2 != 0)
        return false;
    *name = buffer + offset;
    *units = length / 2;
    return true;
}

bool read_reparse_names(const unsigned char *record, size_t size, reparse_names *names)
{
    if (size < REPARSE_HEADER_SIZE + 8)
        return false;
    memcpy(&names->tag, record, sizeof names->tag);
    size_t buffer_start = REPARSE_HEADER_SIZE + 8;
    names->flags = 0;
    if (names->tag == REPARSE_TAG_SYMBOLIC_LINK) {
        if (size < buffer_start + 4)
            return false;
        memcpy(&names->flags, record + buffer_start, sizeof names->flags);
        buffer_start += 4;
    } else if (names->tag != REPARSE_TAG_MOUNT_POINT) {
        return false;
    }
    size_t declared = REPARSE_HEADER_SIZE + word_at(record, 4);
    size_t end = declared < size ? declared : size;
    if (end < buffer_start)
        return false;
    const unsigned char *buffer = record + buffer_start;
    size_t buffer_size = end - buffer_start;
    return name_at(buffer, buffer_size, word_at(record, 8), word_at(record, 10), &names->substitute,
                   &names->substitute_length) &&
           name_at(buffer, buffer_size, word_at(record, 12), word_at(record, 14), &names->print, &names->print_length);
}

// The name a link is made again from (see link_text_of).
static const unsigned char *text_name(const reparse_names &names, size_t *units)
{
    *units = names.print_length != 0 ? names.print_length : names.substitute_length;
    return names.print_length != 0 ? names.print : names.substitute;
}

char *link_text_of(const reparse_names &names)
{
    size_t units;
    const unsigned char *name = text_name(names, &units);
    char16_t *wide = static_cast<char16_t *>(malloc((units + 1) * sizeof(char16_t)));
    if (wide == nullptr)
        return nullptr;
    memcpy(wide, name, units * sizeof(char16_t));
    wide[units] = 0;
    char *text = nullptr;
    name_status status = wtf8_from_wide(wide, &text);
    free(wide);
    return status == NAME_OK ? text : nullptr;
}

static bool same_name(const unsigned char *a, size_t a_units, const unsigned char *b, size_t b_units)
{
    return a_units == b_units && memcmp(a, b, a_units * sizeof(char16_t)) == 0;
}

bool same_reparse_names(const reparse_names &a, const reparse_names &b)
{
    if (a.tag != b.tag || a.flags != b.flags)
        return false;
    size_t a_units, b_units;
    const unsigned char *a_text = text_name(a, &a_units);
    const unsigned char *b_text = text_name(b, &b_units);
    // A junction's record is set as it was read, so both its names match;
    // a link is made from its text, and the system writes the substitute
    // name from it as it does for the source.
    return same_name(a_text, a_units, b_text, b_units) &&
           (a.tag != REPARSE_TAG_MOUNT_POINT ||
            same_name(a.substitute, a.substitute_length, b.substitute, b.substitute_length));
}
