// Whether two open files lie on one disk (files_share_a_disk), and whether
// a file lies on a device without a seek penalty (without_seek_penalty).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "../platform.h"
#include "../targets.h"
#include "internal.h"

// The sysfs name of the whole disk that holds the block device, e.g. "sda"
// for sda2: /sys/dev/block/MAJOR:MINOR links to .../block/DISK for a disk
// and to .../block/DISK/PART for a partition, which has a "partition"
// attribute.  False when the device is no block device that sysfs knows
// (a network or memory file system, or one on several devices).
static bool disk_of(dev_t device, char *disk, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
    char target[512];
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';

    char attribute[80];
    snprintf(attribute, sizeof attribute, "%s/partition", link);
    struct stat st;
    bool partition = stat(attribute, &st) == 0;

    char *last = strrchr(target, '/');
    if (last == nullptr)
        return false;
    if (partition) {
        *last = '\0';
        last = strrchr(target, '/');
        if (last == nullptr)
            return false;
    }
    snprintf(disk, size, "%s", last + 1);
    return true;
}

// Equal devices share the disk, and so do partitions of one disk.  A
// device whose disk cannot be told is taken to share it: the copy then
// goes as on one disk, which is never wrong, only not faster.
bool files_share_a_disk(HANDLE a, HANDLE b)
{
    posix_handle *first = descriptor_handle_of(a);
    posix_handle *second = descriptor_handle_of(b);
    struct stat st_a, st_b;
    if (first == nullptr || second == nullptr || !stat_handle(first, &st_a) || !stat_handle(second, &st_b))
        return true;
    if (st_a.st_dev == st_b.st_dev)
        return true;
    char disk_a[256], disk_b[256];
    if (!disk_of(st_a.st_dev, disk_a, sizeof disk_a) || !disk_of(st_b.st_dev, disk_b, sizeof disk_b))
        return true;
    return strcmp(disk_a, disk_b) == 0;
}

// The whole disk's queue/rotational: "0" for a device without a seek
// penalty.  A device-mapper or loop device has a queue of its own.
bool without_seek_penalty(const char *path)
{
    struct stat st;
    char disk[256];
    if (stat(path, &st) != 0 || !disk_of(st.st_dev, disk, sizeof disk))
        return false;
    char attribute[320];
    snprintf(attribute, sizeof attribute, "/sys/block/%s/queue/rotational", disk);
    FILE *file = fopen(attribute, "re");
    if (file == nullptr)
        return false;
    int rotational = fgetc(file);
    fclose(file);
    return rotational == '0';
}
