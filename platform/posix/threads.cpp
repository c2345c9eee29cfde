// Threads and events: CreateThread, CreateEventA, SetEvent and
// WaitForSingleObject on pthreads, and what CloseHandle does with them.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "internal.h"

struct posix_sync {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    // EVENT_HANDLE: signalled, and reset by a wait when not manual-reset.
    bool signalled;
    bool manual_reset;
    // THREAD_HANDLE: signalled once the thread has returned.
    pthread_t thread;
    bool joined;
    // What the new thread runs, taken by it before CreateThread returns:
    // the handle may be closed, and this record freed, at once.
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    bool started;
};

static posix_handle *new_sync_handle(handle_kind kind)
{
    posix_handle *h = new_handle(kind);
    if (h == nullptr)
        return nullptr;
    h->sync = static_cast<posix_sync *>(calloc(1, sizeof *h->sync));
    if (h->sync == nullptr) {
        free_handle(h);
        fail_with(ENOMEM);
        return nullptr;
    }
    pthread_mutex_init(&h->sync->lock, nullptr);
    pthread_cond_init(&h->sync->changed, nullptr);
    return h;
}

static void free_sync_handle(posix_handle *h)
{
    pthread_cond_destroy(&h->sync->changed);
    pthread_mutex_destroy(&h->sync->lock);
    free(h->sync);
    h->sync = nullptr;
    free_handle(h);
}

// The thread allocates nothing of its own here: a first allocation on a
// thread makes the C library reserve an arena for it.
static void *run_thread(void *argument)
{
    posix_sync *s = static_cast<posix_sync *>(argument);
    LPTHREAD_START_ROUTINE start = s->start;
    LPVOID parameter = s->parameter;
    pthread_mutex_lock(&s->lock);
    s->started = true;
    pthread_cond_broadcast(&s->changed);
    pthread_mutex_unlock(&s->lock);
    start(parameter);
    return nullptr;
}

static void wait_until_started(posix_sync *s)
{
    pthread_mutex_lock(&s->lock);
    while (!s->started)
        pthread_cond_wait(&s->changed, &s->lock);
    pthread_mutex_unlock(&s->lock);
}

// The new thread starts with every signal blocked, so that signals reach
// the thread that started the run, as they would if it were the only one.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (dwCreationFlags != 0) {
        fail_with(EINVAL);
        return nullptr;
    }
    posix_handle *h = new_sync_handle(THREAD_HANDLE);
    if (h == nullptr)
        return nullptr;
    h->sync->start = lpStartAddress;
    h->sync->parameter = lpParameter;
    pthread_attr_t attributes;
    sigset_t every_signal;
    sigfillset(&every_signal);
    int error = pthread_attr_init(&attributes);
    if (error == 0 && dwStackSize != 0)
        error = pthread_attr_setstacksize(&attributes, dwStackSize);
    if (error == 0)
        error = pthread_attr_setsigmask_np(&attributes, &every_signal);
    if (error == 0)
        error = pthread_create(&h->sync->thread, &attributes, run_thread, h->sync);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        free_sync_handle(h);
        fail_with(error);
        return nullptr;
    }
    wait_until_started(h->sync);
    if (lpThreadId != nullptr)
        *lpThreadId = 0;
    return h;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    if (lpName != nullptr) {
        fail_with(EINVAL);
        return nullptr;
    }
    posix_handle *h = new_sync_handle(EVENT_HANDLE);
    if (h == nullptr)
        return nullptr;
    h->sync->manual_reset = bManualReset != 0;
    h->sync->signalled = bInitialState != 0;
    return h;
}

BOOL SetEvent(HANDLE hEvent)
{
    posix_handle *h = handle_of(hEvent, EVENT_HANDLE);
    if (h == nullptr)
        return FALSE;
    pthread_mutex_lock(&h->sync->lock);
    h->sync->signalled = true;
    pthread_cond_broadcast(&h->sync->changed);
    pthread_mutex_unlock(&h->sync->lock);
    return TRUE;
}

static DWORD wait_for_event(posix_sync *s)
{
    pthread_mutex_lock(&s->lock);
    while (!s->signalled)
        pthread_cond_wait(&s->changed, &s->lock);
    if (!s->manual_reset)
        s->signalled = false;
    pthread_mutex_unlock(&s->lock);
    return WAIT_OBJECT_0;
}

// One thread waits for a thread's end; later waits find it ended.
static DWORD wait_for_thread(posix_sync *s)
{
    if (!s->joined) {
        int error = pthread_join(s->thread, nullptr);
        if (error != 0) {
            fail_with(error);
            return WAIT_FAILED;
        }
        s->joined = true;
    }
    return WAIT_OBJECT_0;
}

// Only an endless wait is taken.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    posix_handle *h = valid_handle(hHandle);
    if (h == nullptr)
        return WAIT_FAILED;
    if (dwMilliseconds != INFINITE || (h->kind != EVENT_HANDLE && h->kind != THREAD_HANDLE)) {
        fail_with(EINVAL);
        return WAIT_FAILED;
    }
    return h->kind == EVENT_HANDLE ? wait_for_event(h->sync) : wait_for_thread(h->sync);
}

// A thread whose handle goes before its end runs on, detached.
BOOL close_sync_handle(posix_handle *h)
{
    if (h->kind == THREAD_HANDLE && !h->sync->joined)
        pthread_detach(h->sync->thread);
    free_sync_handle(h);
    return TRUE;
}
