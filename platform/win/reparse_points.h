// The reparse data of a symbolic link and of a junction (mount point), in
// the layout Microsoft documents for REPARSE_DATA_BUFFER: mingw-w64's
// headers do not declare it.  Plain C++, so that the scripted platform of
// the unit tests builds the same records the Windows body reads.
//
// A record is a header (tag, length of what follows, a reserved word),
// then four 16-bit words: the byte offset and length of the substitute
// name and of the print name within the path buffer; a symbolic link has
// a 32-bit flags word before its path buffer.  The names are UTF-16, not
// terminated by the lengths.
#ifndef KESTROW_PLATFORM_WIN_REPARSE_POINTS_H
#define KESTROW_PLATFORM_WIN_REPARSE_POINTS_H

#include <cstddef>
#include <cstdint>

static const uint32_t REPARSE_TAG_MOUNT_POINT = 0xA0000003u;
static const uint32_t REPARSE_TAG_SYMBOLIC_LINK = 0xA000000Cu;
// A symbolic link's flag: its text is relative to the link's directory.
static const uint32_t SYMBOLIC_LINK_RELATIVE = 1;
// The largest record a reparse point holds.
static const size_t REPARSE_RECORD_LIMIT = 16384;
static const size_t REPARSE_HEADER_SIZE = 8;

// A record's names as read: pointers into the record, lengths in UTF-16
// units.
struct reparse_names {
    uint32_t tag;
    uint32_t flags;
    const unsigned char *substitute;
    size_t substitute_length;
    const unsigned char *print;
    size_t print_length;
};

// False where the record is no symbolic link or junction, or is cut short.
bool read_reparse_names(const unsigned char *record, size_t size, reparse_names *names);

// The text a link is made again from, in WTF-8, in new memory: the print
// name, which is the text as it was given, or, where a tool left it empty,
// the substitute name.  Null without memory.
char *link_text_of(const reparse_names &names);

// Whether a copy made from the record `b` is one of `a`: the same tag and
// flags and the same text (and a junction the same substitute name).
bool same_reparse_names(const reparse_names &a, const reparse_names &b);

#endif
