// The statuses that every copy operation returns and that end the process.
#ifndef KESTROW_COPY_STATUS_H
#define KESTROW_COPY_STATUS_H

enum {
    STATUS_OK = 0,
    STATUS_USAGE = 1,
    STATUS_SOURCE_OPEN = 2,
    STATUS_TARGET_CREATE = 3,
    STATUS_SOURCE_INFO = 4,
    STATUS_TARGET_TIMES = 5,
    STATUS_TARGET_ATTRIBUTES = 6,
    STATUS_BUFFER = 7,
    STATUS_SOURCE_SIZE = 8,
    STATUS_LISTING = 10,
    STATUS_DIRECTORY_CREATE = 11,
    // A read, write, reopen, flush or size check inside the transfer failed,
    // or the copy read back was not its source's; the partial target has
    // been deleted.
    STATUS_TRANSFER = 12,
};

#endif
