// The Windows body of the read-back's open (read_back.h): the system's
// cache is bypassed by FILE_FLAG_NO_BUFFERING alone.
#include "../read_back.h"

HANDLE open_for_read_back(const char *name)
{
    return CreateFileA(
        name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL,
        nullptr);
}
