// The source's directories listed ahead of the walk while several files
// are copied at once (listing_ahead.cpp says why).  Engine-private.
#ifndef KESTROW_COPY_LISTING_AHEAD_H
#define KESTROW_COPY_LISTING_AHEAD_H

// Starts listing the tree of `source` ahead of the walk, in its order;
// where no thread can be had, nothing is listed ahead.  Stops any earlier
// one first.
void start_listing_ahead(const char *source);
// The walk lists its next directory: the thread may go one further.
void listing_reached(void);
// Ends the listing ahead, if any, and waits for its thread.
void stop_listing_ahead(void);

#endif
