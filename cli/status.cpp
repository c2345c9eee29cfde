// How the status is drawn.
//
// Standard error alone on its terminal: the status is one line, redrawn in
// place ("\r", the text, erase to the end of the line) and erased before
// anything else goes to standard error.
//
// Standard output on the same terminal: the trace stays exactly where it
// is, and the status takes the line below the one the cursor is on.  A draw
// goes down a line (a line feed, which scrolls at the bottom), writes the
// status, goes back up and to the trace's column; the trace's next
// character lands where it would have without a status.  Where that
// character would wrap onto the status's line, and before the trace's line
// break and any message, the status is erased first.  The column is the
// number of trace characters since the size line, modulo the width; after a
// character in the last column the terminal waits to wrap, and a draw gives
// that state back by writing the last trace character again in place.
//
// The engine's steps (after every block, at most 10 a second) draw from the
// copying thread.  A 60 MiB block can take seconds on a slow disk, and no
// transfer says how far it has come, so a ticker thread redraws when the
// copying thread has not drawn for a quarter of a second: the rate and the
// time left then move, counted from the last completed step.
#include "status.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../copy/copy.h"
#include "../copy/progress.h"
#include "../platform/console.h"
#include "status_format.h"

static const int64_t MIN_DRAW_SPACING_MS = 100;
static const int64_t TICK_MS = 250;
// Width assumed when standard error is no terminal (KESTROW_PROGRESS=always).
static const int DEFAULT_COLUMNS = 80;
static const size_t PATH_CAPACITY = 4096;
// A status line's text, and the bytes that draw or clear it: room for the
// text after a line of spaces at least as wide, which is how the status
// is taken off a Windows console.
static const size_t TEXT_CAPACITY = 512;
static const int SEQUENCE_CAPACITY = 2048;

struct status_state {
    bool shared;
    bool in_file;
    bool tree;
    // Whether the copy waits for the item in turn, which a worker copies.
    bool waiting_in_turn;
    uint64_t items_done;
    // The directory source being copied, as counted before its copy: its
    // items and bytes, and the items and bytes done when it began.
    uint64_t tree_items;
    uint64_t tree_bytes;
    uint64_t items_before_tree;
    uint64_t bytes_before_tree;
    char path[PATH_CAPACITY];
    uint64_t file_size;
    uint64_t file_done;
    uint64_t run_done_before_file;
    // What continued files held from earlier runs, in this run's done
    // bytes but moved by none of its own transfers: the rate leaves it out.
    uint64_t resumed;
    // What workers have written of files not yet in their turn (several
    // files at once).
    uint64_t ahead;
    rate_history rates;
    // The file's data is on disk and is being read back (--verify): the
    // bytes read so far, and their own rate.
    bool reading_back;
    uint64_t read_back_done;
    rate_history read_back_rates;
    // Trace characters since the size line, and the last of them.
    uint64_t trace_count;
    char last_mark;
    int64_t last_draw_ms;
    // Whether the current file has been drawn since its first block.
    bool file_drawn;
    bool drawn;
    // The width the status on screen was drawn for.
    int drawn_columns;
    // The terminal's width, asked for at the start and by the ticker, so
    // that a draw after a block costs no call but its write.
    int columns;
};

static status_state state;
// pthreads, in both builds: their failures are statuses, not exceptions.
static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ticker_wake = PTHREAD_COND_INITIALIZER;
static pthread_t ticker;
static bool ticker_running = false;
static bool ticker_stopping = false;
static bool attached = false;

// What takes the status off the screen as it stands, kept ready for an
// interruption: two buffers, the published one never written to.
// The published one is named, with its length, by one atomic value:
// index * SEQUENCE_CAPACITY + length, 0 when there is nothing to clear.
static char clear_sequences[2][SEQUENCE_CAPACITY];
static std::atomic<int> published_clear(0);
// Set once an interruption has cleared the status: nothing is drawn after.
static std::atomic<bool> closed(false);
// Set while a draw is being written.
static std::atomic<bool> drawing(false);

static int64_t now_ms(void)
{
    return console_clock_ms();
}

static int current_columns(void)
{
    int columns = console_columns();
    return columns > 0 ? columns : DEFAULT_COLUMNS;
}

// The trace's column and whether the terminal waits to wrap after it.
static int trace_column(int columns, bool *wrap_pending)
{
    uint64_t count = state.trace_count;
    *wrap_pending = count > 0 && count % static_cast<uint64_t>(columns) == 0;
    return *wrap_pending ? columns - 1 : static_cast<int>(count % static_cast<uint64_t>(columns));
}

// Back to the trace's place: column `column` (0-based), or in the last
// column waiting to wrap, which only writing a character there gives.
static int put_back_cursor(char *out, size_t size, int column, bool wrap_pending)
{
    if (wrap_pending)
        return snprintf(out, size, "\x1b[%dG%c", column + 1, state.last_mark);
    return snprintf(out, size, "\x1b[%dG", column + 1);
}

static void publish_clear(const char *sequence, int length)
{
    int next = 1 - published_clear.load() / SEQUENCE_CAPACITY;
    memcpy(clear_sequences[next], sequence, static_cast<size_t>(length));
    published_clear.store(next * SEQUENCE_CAPACITY + length);
}

// Writes the published clear, if any; returns whether there was one.
static void write_published_clear(void)
{
    int published = published_clear.load();
    int length = published % SEQUENCE_CAPACITY;
    if (length != 0)
        console_write_error(clear_sequences[published / SEQUENCE_CAPACITY], static_cast<unsigned>(length));
}

// The sequence that erases the status just drawn, for the state as it is.
static void prepare_clear(int columns)
{
    char sequence[SEQUENCE_CAPACITY];
    int length;
    if (!state.shared) {
        length = console_line_in_place(sequence, sizeof sequence, "", columns);
    } else {
        bool wrap_pending = false;
        int column = trace_column(columns, &wrap_pending);
        // Down to the status's line, erase all of it, and back up.
        length = snprintf(sequence, sizeof sequence, "\x1b[B\x1b[2K\x1b[A");
        length += put_back_cursor(sequence + length, sizeof sequence - length, column, wrap_pending);
    }
    publish_clear(sequence, length);
}

// Writes a draw or a clear unless an interruption has closed the status.
static bool write_sequence(const char *sequence, int length)
{
    drawing.store(true);
    bool open = !closed.load();
    if (open)
        console_write_error(sequence, static_cast<unsigned>(length));
    drawing.store(false);
    return open;
}

static void fill_figures(status_figures *f, int64_t now)
{
    int64_t end = now;
    f->reading_back = false;
    f->file_size = state.file_size;
    f->file_done = state.file_done;
    f->rate = rate_estimate(&state.rates, now, &end);
    uint64_t remaining = state.file_size > state.file_done ? state.file_size - state.file_done : 0;
    if (state.tree_items != 0) {
        uint64_t tree_done = state.run_done_before_file + state.file_done + state.ahead - state.bytes_before_tree;
        remaining = state.tree_bytes > tree_done ? state.tree_bytes - tree_done : 0;
    }
    if (state.reading_back) {
        f->reading_back = true;
        f->file_done = state.read_back_done;
        f->rate = rate_estimate(&state.read_back_rates, now, &end);
        remaining = state.file_size > state.read_back_done ? state.file_size - state.read_back_done : 0;
    }
    f->seconds_left = estimate_seconds_left(remaining, f->rate, now, end);
    f->tree = state.tree;
    f->items_done = state.items_done - state.items_before_tree;
    f->items_total = state.tree_items;
    f->path = state.path;
}

// Draws the status for the state as it is.  The caller holds state_lock.
static void draw(int64_t now)
{
    int columns = state.columns;
    status_figures figures;
    fill_figures(&figures, now);
    char text[TEXT_CAPACITY];
    compose_status(&figures, columns, text, sizeof text);

    char sequence[SEQUENCE_CAPACITY];
    int length;
    if (!state.shared) {
        length = console_line_in_place(sequence, sizeof sequence, text, columns);
    } else {
        bool wrap_pending = false;
        int column = trace_column(columns, &wrap_pending);
        // Erase what is right of the cursor unless the cursor sits on the
        // last trace character, waiting to wrap.
        length = snprintf(sequence, sizeof sequence, "%s\n\r%s\x1b[K\x1b[A", wrap_pending ? "" : "\x1b[K", text);
        length += put_back_cursor(sequence + length, sizeof sequence - length, column, wrap_pending);
    }
    if (!write_sequence(sequence, length))
        return;
    prepare_clear(columns);
    state.drawn = true;
    state.drawn_columns = columns;
    state.last_draw_ms = now;
}

static void draw_if_due(int64_t now, int64_t spacing)
{
    if (now - state.last_draw_ms >= spacing)
        draw(now);
}

// The caller holds state_lock.
static void erase(void)
{
    if (!state.drawn)
        return;
    drawing.store(true);
    if (!closed.load())
        write_published_clear();
    published_clear.store(published_clear.load() / SEQUENCE_CAPACITY * SEQUENCE_CAPACITY);
    drawing.store(false);
    state.drawn = false;
}

// Whether the status may be on screen now: with the trace on the same
// terminal, only while a trace is under way.
static bool may_draw(void)
{
    return !state.shared || state.in_file;
}

// The bytes this run's transfers have moved, with `file_done` of the file
// in turn, and what workers have written ahead of their turns.
static uint64_t bytes_moved(uint64_t file_done)
{
    return state.run_done_before_file + file_done + state.ahead - state.resumed;
}

// While the copy waits for the item in turn, the status goes on with the
// workers' bytes, where it may be drawn apart from a trace.
static void on_item_in_turn(const char *source)
{
    pthread_mutex_lock(&state_lock);
    snprintf(state.path, sizeof state.path, "%s", source);
    state.waiting_in_turn = true;
    if (!state.shared)
        draw_if_due(now_ms(), MIN_DRAW_SPACING_MS);
    pthread_mutex_unlock(&state_lock);
}

static void on_bytes_ahead(uint64_t bytes)
{
    pthread_mutex_lock(&state_lock);
    state.ahead = bytes;
    rate_record(&state.rates, now_ms(), bytes_moved(state.file_done));
    pthread_mutex_unlock(&state_lock);
}

static void on_item_begins(const char *source, bool is_directory)
{
    pthread_mutex_lock(&state_lock);
    // The item's turn has come: it is drawn as its steps go.
    state.waiting_in_turn = false;
    if (is_directory)
        state.tree = true;
    snprintf(state.path, sizeof state.path, "%s", source);
    pthread_mutex_unlock(&state_lock);
}

static void on_tree_measured(uint64_t items, uint64_t bytes)
{
    pthread_mutex_lock(&state_lock);
    state.tree_items = items;
    state.tree_bytes = bytes;
    state.items_before_tree = state.items_done;
    state.bytes_before_tree = state.run_done_before_file;
    pthread_mutex_unlock(&state_lock);
}

static void on_item_ends(void)
{
    pthread_mutex_lock(&state_lock);
    state.items_done++;
    pthread_mutex_unlock(&state_lock);
}

static void on_file_begins(uint64_t size)
{
    // The size line must be on the terminal before the status goes below it.
    fflush(stdout);
    pthread_mutex_lock(&state_lock);
    int64_t now = now_ms();
    bool was_shown = state.shared && now - state.last_draw_ms < TICK_MS;
    state.in_file = true;
    state.file_size = size;
    state.file_done = 0;
    state.trace_count = 0;
    state.file_drawn = false;
    state.waiting_in_turn = false;
    rate_record(&state.rates, now, bytes_moved(0));
    // In a tree of small files the status would show only for a moment
    // per file: keep it on screen from one file to the next.
    draw_if_due(now, was_shown ? 0 : MIN_DRAW_SPACING_MS);
    pthread_mutex_unlock(&state_lock);
}

static void on_file_written(uint64_t total_written)
{
    pthread_mutex_lock(&state_lock);
    state.file_done = total_written;
    rate_record(&state.rates, now_ms(), bytes_moved(total_written));
    pthread_mutex_unlock(&state_lock);
}

static void on_file_resumes(uint64_t position)
{
    pthread_mutex_lock(&state_lock);
    state.file_done = position;
    state.resumed += position;
    pthread_mutex_unlock(&state_lock);
}

static void on_read_back_begins(uint64_t already_read)
{
    pthread_mutex_lock(&state_lock);
    state.reading_back = true;
    state.read_back_done = already_read;
    state.read_back_rates.count = 0;
    int64_t now = now_ms();
    // What was read back alongside the writes is in the copy's rate: the
    // read-back's own starts here.
    rate_record(&state.read_back_rates, now, already_read);
    if (may_draw())
        draw(now);
    pthread_mutex_unlock(&state_lock);
}

static void on_file_read_back(uint64_t total_read)
{
    pthread_mutex_lock(&state_lock);
    state.read_back_done = total_read;
    int64_t now = now_ms();
    rate_record(&state.read_back_rates, now, total_read);
    if (may_draw())
        draw_if_due(now, MIN_DRAW_SPACING_MS);
    pthread_mutex_unlock(&state_lock);
}

// The lock is held from before a trace character until after it, so that
// the ticker never draws while the cursor moves.
static void on_before_trace(char mark)
{
    pthread_mutex_lock(&state_lock);
    if (!state.shared || !state.drawn)
        return;
    bool wrap_pending = false;
    trace_column(state.drawn_columns, &wrap_pending);
    if (mark == '\n' || wrap_pending)
        erase();
}

static void after_trace_character(char mark)
{
    state.trace_count++;
    state.last_mark = mark;
    // The cursor has moved: what clears the status must put it back here.
    if (state.shared && state.drawn)
        prepare_clear(state.drawn_columns);
    int64_t now = now_ms();
    // A character that wrapped took the status's line: draw it anew below.
    if (state.shared && state.in_file && !state.drawn) {
        draw(now);
    } else if (mark == '+' && may_draw()) {
        // A file of more than one block shows its own figures at its
        // first block, however close after the last draw.
        bool first_block_of_big_file = !state.file_drawn && state.file_size > BLOCK_SIZE;
        draw_if_due(now, first_block_of_big_file ? 0 : MIN_DRAW_SPACING_MS);
        state.file_drawn = true;
    }
}

static void on_after_trace(char mark)
{
    if (mark == '\n') {
        state.in_file = false;
        state.reading_back = false;
        state.run_done_before_file += state.file_done;
        state.file_done = 0;
    } else {
        after_trace_character(mark);
    }
    pthread_mutex_unlock(&state_lock);
}

static void on_before_message(void)
{
    pthread_mutex_lock(&state_lock);
    erase();
    state.waiting_in_turn = false;
    // Standard error's text goes where the cursor is; the column of the
    // trace is not known any more once a message is among it.
    state.in_file = false;
    pthread_mutex_unlock(&state_lock);
}

// From a signal handler or a control thread: waits (a little, and never
// for ever) for a draw under way, then clears with what was prepared.
static void on_clear_now(void)
{
    closed.store(true);
    for (int i = 0; i < 100 && drawing.load(); i++) {
        // A draw of the interrupted thread itself never ends here: give up
        // after a moment.
        for (volatile int spin = 0; spin < 100000; spin++) {
        }
    }
    write_published_clear();
}

static const progress_display DISPLAY = {on_item_begins,  on_item_ends,   on_file_begins,    on_file_written,
                                         on_before_trace, on_after_trace, on_before_message, on_tree_measured,
                                         on_clear_now,    on_file_resumes, on_read_back_begins, on_file_read_back,
                                         on_item_in_turn, on_bytes_ahead};

static void *tick(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&state_lock);
    while (!ticker_stopping) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += TICK_MS * 1000000;
        until.tv_sec += until.tv_nsec / 1000000000;
        until.tv_nsec %= 1000000000;
        pthread_cond_timedwait(&ticker_wake, &state_lock, &until);
        state.columns = current_columns();
        if (!ticker_stopping && (state.in_file || (state.waiting_in_turn && !state.shared)))
            draw_if_due(now_ms(), TICK_MS);
    }
    pthread_mutex_unlock(&state_lock);
    return nullptr;
}

static bool wanted(void)
{
    switch (status_choice_from(getenv("KESTROW_PROGRESS"))) {
    case STATUS_ALWAYS:
        return true;
    case STATUS_NEVER:
        return false;
    default:
        return console_is_terminal(CONSOLE_ERROR);
    }
}

void status_begin(void)
{
    if (!wanted() || !console_enable_sequences())
        return;
    memset(&state, 0, sizeof state);
    state.shared = console_streams_share_terminal();
    state.last_draw_ms = now_ms() - TICK_MS;
    state.columns = current_columns();
    progress_attach(&DISPLAY);
    attached = true;
    // Without the ticker the status still follows every block.
    console_hold_signals(true);
    ticker_running = pthread_create(&ticker, nullptr, tick, nullptr) == 0;
    console_hold_signals(false);
}

void status_end(void)
{
    if (!attached)
        return;
    pthread_mutex_lock(&state_lock);
    ticker_stopping = true;
    erase();
    pthread_cond_signal(&ticker_wake);
    pthread_mutex_unlock(&state_lock);
    if (ticker_running)
        pthread_join(ticker, nullptr);
    ticker_running = false;
    progress_attach(nullptr);
    attached = false;
}
