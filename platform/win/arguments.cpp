// The command line on Windows: taken as UTF-16 from the system and given
// to the engine as WTF-8, so that every name survives the round trip.
#include "../arguments.h"

#include <cstdlib>

#include "wide_calls.h"
// After windows.h, which it needs.
#include <shellapi.h>

#include "wide_names.h"

void take_command_line(int *argc, char ***argv)
{
    int count = 0;
    LPWSTR *wide_arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide_arguments == nullptr)
        return;
    // Kept for the whole run, as argv is.
    char **arguments = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    bool converted = arguments != nullptr;
    for (int i = 0; converted && i < count; i++)
        converted = wtf8_from_wide(reinterpret_cast<const char16_t *>(wide_arguments[i]), &arguments[i]) == NAME_OK;
    LocalFree(wide_arguments);
    if (!converted) {
        for (int i = 0; arguments != nullptr && i < count; i++)
            free(arguments[i]);
        free(arguments);
        return;
    }
    *argc = count;
    *argv = arguments;
}
