// The temporary name of a file being written, made from its final name and
// its source's record by FNV-1a, and long names cut to whole characters so
// that either system takes the temporary.
#include "temporary_name.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char MARK[] = ".kestrow-partial.";
static const size_t HASH_DIGITS = 16;
// The longest entry name either system takes, in bytes (Linux) and in
// UTF-16 units (Windows); one more is kept free for the probe beside the
// temporary (publish_way_for).
static const size_t LONGEST_ENTRY = 255;
static const size_t LONGEST_STEM = LONGEST_ENTRY - 1 - (sizeof MARK - 1) - HASH_DIGITS - 1;
// A cut stem ends in "~" and eight hex digits.
static const size_t CUT_SUFFIX = 9;

static uint64_t fnv1a(uint64_t hash, const void *data, size_t length)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < length; i++) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

static const uint64_t FNV_START = 0xcbf29ce484222325ull;

static bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

static const char *last_component(const char *path)
{
    const char *name = path;
    for (const char *p = path; *p != '\0'; p++)
        if (is_separator(*p))
            name = p + 1;
    return name;
}

// The UTF-16 units of the character that starts with `lead`: a four-byte
// sequence is a surrogate pair, every other character (and a stray byte,
// which Windows names cannot hold anyway) one.
static size_t wide_units(unsigned char lead)
{
    return lead >= 0xF0 ? 2 : 1;
}

static bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The length in bytes of the longest start of `name` of whole characters
// within `most` bytes and `most` UTF-16 units; the whole length when the
// whole name is within both.
static size_t fitting_length(const char *name, size_t most)
{
    size_t bytes = 0;
    size_t units = 0;
    while (name[bytes] != '\0') {
        size_t end = bytes + 1;
        while (name[end] != '\0' && is_continuation(static_cast<unsigned char>(name[end])))
            end++;
        size_t character_units = wide_units(static_cast<unsigned char>(name[bytes]));
        if (end > most || units + character_units > most)
            return bytes;
        units += character_units;
        bytes = end;
    }
    return bytes;
}

// The stem a name's temporaries carry, into `stem` (LONGEST_STEM + 1 bytes).
static void stem_of(const char *name, char *stem)
{
    size_t length = strlen(name);
    if (fitting_length(name, LONGEST_STEM) == length) {
        memcpy(stem, name, length + 1);
        return;
    }
    size_t kept = fitting_length(name, LONGEST_STEM - CUT_SUFFIX);
    uint32_t hash = static_cast<uint32_t>(fnv1a(FNV_START, name, length));
    memcpy(stem, name, kept);
    snprintf(stem + kept, CUT_SUFFIX + 1, "~%08" PRIx32, hash);
}

static uint64_t record_hash(const char *name, const source_record &r)
{
    uint64_t hash = fnv1a(FNV_START, name, strlen(name) + 1);
    const uint64_t fields[] = {r.volume, r.index, r.size, static_cast<uint64_t>(r.write_time),
                               static_cast<uint64_t>(r.change_time)};
    for (uint64_t field : fields) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; i++)
            bytes[i] = static_cast<unsigned char>(field >> (8 * i));
        hash = fnv1a(hash, bytes, sizeof bytes);
    }
    return hash;
}

char *temporary_name_for(const char *target, const source_record &record)
{
    const char *name = last_component(target);
    size_t directory_length = static_cast<size_t>(name - target);
    char stem[LONGEST_STEM + 1];
    stem_of(name, stem);
    size_t size = directory_length + 1 + strlen(stem) + (sizeof MARK - 1) + HASH_DIGITS + 1;
    char *temporary = static_cast<char *>(malloc(size));
    if (temporary == nullptr)
        return nullptr;
    memcpy(temporary, target, directory_length);
    snprintf(temporary + directory_length, size - directory_length, ".%s%s%016" PRIx64, stem, MARK,
             record_hash(name, record));
    return temporary;
}

static bool is_hash(const char *text)
{
    size_t i = 0;
    for (; text[i] != '\0'; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return i == HASH_DIGITS;
}

bool is_temporary_name_of(const char *entry, const char *name)
{
    char stem[LONGEST_STEM + 1];
    stem_of(name, stem);
    size_t stem_length = strlen(stem);
    return entry[0] == '.' && strncmp(entry + 1, stem, stem_length) == 0 &&
           strncmp(entry + 1 + stem_length, MARK, sizeof MARK - 1) == 0 &&
           is_hash(entry + 1 + stem_length + sizeof MARK - 1);
}
