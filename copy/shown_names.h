// How names are shown: as their bytes, or on a terminal with every control
// character and every byte that is not UTF-8 written as an escape, so that
// no name can move the cursor, clear the screen or fake a line.
#ifndef KESTROW_COPY_SHOWN_NAMES_H
#define KESTROW_COPY_SHOWN_NAMES_H

#include <cstddef>

#include "../platform/console.h"

// One character of a name (or, where the name is no UTF-8, one byte) as
// it is shown:
//   \a \b \t \n \v \f \r      for those control characters;
//   \ooo, the code in octal   for the other control characters: C0 (\033),
//                             DEL (\177) and C1 (\233 for U+009B);
//   \xhh, the byte in hex     for a byte that is not part of valid UTF-8;
//   the character itself      for everything else.
struct shown_unit {
    // The bytes of the name it stands for.
    size_t consumed;
    char text[4];
    size_t length;
    bool escaped;
};

// The unit at `text`, which is not at the name's end.
shown_unit show_unit(const char *text);

// `name` as it is to go to `stream`: the name itself when the stream is no
// terminal (a file or a pipe gets the bytes as they are) or nothing in it
// needs an escape; otherwise its escaped form in new memory, which `*held`
// then points at for the caller to free (else it is null).
const char *shown_name(console_stream stream, const char *name, char **held);

#endif
