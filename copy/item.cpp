#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../cli/report.h"
#include "../cli/status.h"
#include "copy.h"

static bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

static bool ends_in(const char *text, bool (*accepts)(char))
{
    size_t length = strlen(text);
    return length > 0 && accepts(text[length - 1]);
}

static bool ends_destination(char c)
{
    return is_separator(c) || c == ':';
}

// A source that starts with "." and a separator is placed under the
// destination without that dot; every other source keeps its shape.
static const char *relative_part(const char *source)
{
    if (source[0] == '.' && is_separator(source[1]))
        return source + 1;
    return source;
}

static char *concatenate(const char *head, const char *tail)
{
    size_t head_length = strlen(head);
    size_t tail_length = strlen(tail);
    char *joined = static_cast<char *>(malloc(head_length + tail_length + 1));
    if (joined == nullptr)
        return nullptr;
    memcpy(joined, head, head_length);
    memcpy(joined + head_length, tail, tail_length + 1);
    return joined;
}

int copy_item(const char *source, const char *destination, int depth)
{
    // An empty source has no last character; it names nothing to copy.  The
    // separator rule is for command-line sources: an entry of a directory
    // ends in its name, which on Linux may end in a backslash.
    if (source[0] == '\0' || (depth == 0 && ends_in(source, is_separator))) {
        show_usage();
        return STATUS_USAGE;
    }
    if (!ends_in(destination, ends_destination)) {
        show_usage();
        return STATUS_USAGE;
    }

    char *target = concatenate(destination, relative_part(source));
    if (target == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        report_failure(nullptr);
        return STATUS_BUFFER;
    }
    printf("'%s' -> '%s'\n", source, target);

    int status;
    DWORD attributes = GetFileAttributesA(source);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        status = copy_directory(source, target, destination, depth);
    else
        status = copy_file(source, target);
    free(target);
    return status;
}
