// The source's directories listed ahead of the walk while several files
// are copied at once, so that the walk finds their blocks in the cache.
//
// Why: once the files are copied by workers, the copying thread's walk
// itself waits for the device at each directory it lists (a directory's
// blocks come with no read-ahead), one directory after another, while the
// workers run dry.  A thread of its own lists the same directories in the
// walk's order (each before its entries, links not followed, no deeper
// than the walk goes), at most DIRECTORIES_AHEAD of the walk, and keeps
// nothing of what it reads: the walk's own listing, which follows, is then
// served from the cache.  Listings go through the cache in any case, and
// every one of them is the walk's own, so nothing more is read than the
// walk would read soon after; what the thread meets (a failure, an entry
// changed since) is for the walk to find and report.
#include "listing_ahead.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"

static const uint64_t DIRECTORIES_AHEAD = 32;

// Under ahead_lock: `listed` is the thread's count of directories opened,
// `reached` the walk's, `stopping` the copying thread's word to end.  The
// copying thread alone starts and stops the thread.
static std::mutex ahead_lock;
static std::condition_variable ahead_moved;
static uint64_t listed = 0;
static uint64_t reached = 0;
static bool stopping = false;
static HANDLE ahead_thread = nullptr;
static char *ahead_root = nullptr;

// One directory being listed ahead; one per level, the thread's own.
struct ahead_level {
    char *directory;
    HANDLE listing;
    WIN32_FIND_DATAA data;
    bool has_entry;
};

static ahead_level levels[MAX_DEPTH];

// Waits until the thread may list one more directory; false once it is to
// stop.
static bool may_list_next(void)
{
    std::unique_lock<std::mutex> lock(ahead_lock);
    ahead_moved.wait(lock, [] { return stopping || listed < reached + DIRECTORIES_AHEAD; });
    if (stopping)
        return false;
    listed++;
    return true;
}

// Takes `directory`, and frees it when it cannot be listed.
static bool open_level(ahead_level *level, char *directory)
{
    if (directory == nullptr || !may_list_next()) {
        free(directory);
        return false;
    }
    char *pattern = join_path(directory, PATH_SEPARATOR, "*.*");
    level->listing = pattern != nullptr ? FindFirstFileA(pattern, &level->data) : INVALID_HANDLE_VALUE;
    free(pattern);
    level->has_entry = level->listing != INVALID_HANDLE_VALUE;
    if (!level->has_entry) {
        free(directory);
        return false;
    }
    level->directory = directory;
    return true;
}

static void close_level(ahead_level *level)
{
    FindClose(level->listing);
    free(level->directory);
}

// A directory the walk enters, as the listing shows it: no link.
static bool walked_into(const WIN32_FIND_DATAA &data)
{
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    return strcmp(data.cFileName, ".") != 0 && strcmp(data.cFileName, "..") != 0;
}

static bool is_stopping(void)
{
    std::lock_guard<std::mutex> lock(ahead_lock);
    return stopping;
}

// The walk's order: each directory listed before its entries' own.
static DWORD WINAPI list_ahead(LPVOID)
{
    int top = open_level(&levels[0], join_path(ahead_root, '\0', "")) ? 0 : -1;
    while (top >= 0) {
        ahead_level *level = &levels[top];
        if (!level->has_entry) {
            close_level(level);
            top--;
            continue;
        }
        char *entry = nullptr;
        // The entry's own entries are at depth top + 2.
        if (walked_into(level->data) && top + 2 <= MAX_DEPTH)
            entry = join_path(level->directory, PATH_SEPARATOR, level->data.cFileName);
        level->has_entry = FindNextFileA(level->listing, &level->data) != 0;
        if (entry != nullptr && open_level(&levels[top + 1], entry))
            top++;
        else if (entry != nullptr && is_stopping())
            break;
    }
    while (top >= 0)
        close_level(&levels[top--]);
    return 0;
}

void start_listing_ahead(const char *source)
{
    stop_listing_ahead();
    ahead_root = join_path(source, '\0', "");
    if (ahead_root == nullptr)
        return;
    listed = 0;
    reached = 0;
    stopping = false;
    ahead_thread = CreateThread(nullptr, 0, list_ahead, nullptr, 0, nullptr);
    // Without the thread, the walk lists as it always did.
    if (ahead_thread == nullptr) {
        free(ahead_root);
        ahead_root = nullptr;
    }
}

void listing_reached(void)
{
    if (ahead_thread == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(ahead_lock);
        reached++;
    }
    ahead_moved.notify_one();
}

void stop_listing_ahead(void)
{
    if (ahead_thread == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(ahead_lock);
        stopping = true;
    }
    ahead_moved.notify_one();
    WaitForSingleObject(ahead_thread, INFINITE);
    CloseHandle(ahead_thread);
    ahead_thread = nullptr;
    free(ahead_root);
    ahead_root = nullptr;
}
