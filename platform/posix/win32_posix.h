// The Win32 file-system, memory and message operations that kestrow uses,
// implemented on POSIX.  Only the operations, flags and records the copy
// engine calls are here; their behaviour follows the documented Win32
// behaviour wherever Linux can provide it, and the comments below say where
// it cannot.
#ifndef KESTROW_PLATFORM_POSIX_WIN32_POSIX_H
#define KESTROW_PLATFORM_POSIX_WIN32_POSIX_H

#include <cstddef>
#include <cstdint>

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef uint16_t WORD;
typedef size_t SIZE_T;
typedef void *HANDLE;
typedef void *HLOCAL;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef DWORD *LPDWORD;
typedef LONG *PLONG;
typedef uint64_t ULONGLONG;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

#define WINAPI
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFF)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)0xFFFFFFFF)
#define WAIT_OBJECT_0 ((DWORD)0)
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)

// Error codes the engine compares with or sets.  Every other failure is
// reported as APPLICATION_ERROR_BIT | errno, so no errno value can be
// mistaken for one of these (EXDEV is 18, like ERROR_NO_MORE_FILES).
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_WRITE_PROTECT 19
#define ERROR_SHARING_VIOLATION 32
#define ERROR_NO_MORE_FILES 18
#define ERROR_INVALID_FUNCTION 1
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_NOT_SUPPORTED 50
#define ERROR_DISK_FULL 112
#define ERROR_INVALID_PARAMETER 87
#define ERROR_MORE_DATA 234
#define ERROR_DISK_QUOTA_EXCEEDED 1295
#define ERROR_FILE_EXISTS 80
#define ERROR_ALREADY_EXISTS 183
// The file is no longer the one this process opened or created: another
// took its name, or it changed while it was read.
#define ERROR_FILE_INVALID 1006
#define ERROR_CANT_RESOLVE_FILENAME 1921
#define ERROR_PRIVILEGE_NOT_HELD 1314
#define ERROR_NOT_A_REPARSE_POINT 4390
#define APPLICATION_ERROR_BIT 0x20000000u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define FILE_READ_ATTRIBUTES 0x00000080u
#define FILE_WRITE_ATTRIBUTES 0x00000100u
// The right to mark a file for deletion (FileDispositionInfo).
#define DELETE 0x00010000u

#define CREATE_NEW 1
#define OPEN_EXISTING 3

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
// A listing entry that is a symbolic link, whatever it leads to.
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u

// Linux has no attribute word, so the attributes carry the permission bits
// (mode & 07777) in their top twelve bits, which no Win32 attribute uses on
// a POSIX file system.  FILE_ATTRIBUTE_READONLY stands for "the owner
// cannot write" and wins over the owner-write bit on the way back (the
// group's and others' write bits are left as the word has them), so the
// word read from one file and set on another reproduces the permissions.
#define POSIX_MODE_ATTRIBUTE_SHIFT 20
#define POSIX_MODE_ATTRIBUTE_MASK 0xFFF00000u

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
// Opens a link itself, not what it points to: O_NOFOLLOW.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

// What GetFileType tells of an open handle: a file or block device with
// stored content, a character device, or a pipe (FIFOs and sockets).
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

// The console events a control handler is called with.  On Linux the
// signals that end a process from its terminal or its session stand for
// them: SIGINT for Ctrl+C, SIGQUIT for Ctrl+Break, SIGHUP for the closing
// of the console, SIGTERM for a shutdown.
#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u
typedef BOOL (*PHANDLER_ROUTINE)(DWORD dwCtrlType);

// The exit status of a process ended by a console event.
#define STATUS_CONTROL_C_EXIT 0xC000013Au

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

#define INFINITE 0xFFFFFFFFu

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define DUPLICATE_SAME_ACCESS 0x00000002u

#define MEM_COMMIT 0x00001000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u
#define PAGE_READWRITE 0x04u

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u

// A point in time as 100-nanosecond intervals since 1601-01-01 UTC, as on
// Windows, plus the nanoseconds below that resolution, so that Linux times
// carry over to the nanosecond.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
    DWORD dwNanoRemainder;
} FILETIME, *LPFILETIME;

typedef union _LARGE_INTEGER {
    int64_t QuadPart;
} LARGE_INTEGER;

// DeviceIoControl's control codes and their records.
#define FSCTL_SET_SPARSE 0x000900C4u
#define FSCTL_QUERY_ALLOCATED_RANGES 0x000940CFu
#define IOCTL_DISK_GET_LENGTH_INFO 0x0007405Cu
// A reparse point's record (platform/win/reparse_points.h), read and set.
#define FSCTL_GET_REPARSE_POINT 0x000900A8u
#define FSCTL_SET_REPARSE_POINT 0x000900A4u

typedef struct _FILE_ALLOCATED_RANGE_BUFFER {
    LARGE_INTEGER FileOffset;
    LARGE_INTEGER Length;
} FILE_ALLOCATED_RANGE_BUFFER;

typedef struct _FILE_SET_SPARSE_BUFFER {
    unsigned char SetSparse;
} FILE_SET_SPARSE_BUFFER;

typedef struct _GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION;

// SetFileInformationByHandle's classes and their records.  The Linux layer
// sets the allocation and the end of file; the basic information and the
// disposition are the Windows bodies' (platform/win/targets.cpp), which the
// engine's unit tests run over the scripted platform.
typedef enum _FILE_INFO_BY_HANDLE_CLASS {
    FileBasicInfo = 0,
    FileDispositionInfo = 4,
    FileAllocationInfo = 5,
    FileEndOfFileInfo = 6,
} FILE_INFO_BY_HANDLE_CLASS;

typedef unsigned char BOOLEAN;

// Times of 0 and attributes of 0 leave the file's as they are.
typedef struct _FILE_BASIC_INFO {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    DWORD FileAttributes;
} FILE_BASIC_INFO;

typedef struct _FILE_DISPOSITION_INFO {
    BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFO;

typedef struct _FILE_ALLOCATION_INFO {
    LARGE_INTEGER AllocationSize;
} FILE_ALLOCATION_INFO;

typedef struct _FILE_END_OF_FILE_INFO {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFO;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// The calling thread's last error code.
DWORD GetLastError(void);
void SetLastError(DWORD code);

// Writes a newly allocated text for `code` to *(LPSTR *)lpBuffer: the
// system's own message (strerror) for errno-based codes.  Returns its
// length, or 0 when there is no text for the code.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, void *Arguments);
HLOCAL LocalFree(HLOCAL hMem);

// An anonymous private mapping, page-aligned.  Only MEM_DECOMMIT of the
// whole region is taken back: the pages go, the range stays reserved.
LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);

// stat(), following links (Windows gives a link's own attributes).
DWORD GetFileAttributesA(LPCSTR lpFileName);
// Sets the mode of the name's own file, never through a link.
BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes);
// stat(), following links: attributes, times and size (GetFileExInfoStandard).
BOOL GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation);

// FILE_FLAG_NO_BUFFERING opens with O_DIRECT, or where the file system
// refuses it, with an ordinary descriptor whose pages are dropped after
// every transfer.  FILE_FLAG_WRITE_THROUGH adds O_DSYNC.  A template
// handle gives a new file its permission bits, whatever the umask; a
// set-id bit stays only where the file's owner or group is the template's.
// FILE_FLAG_OPEN_REPARSE_POINT follows no last link.  The
// dispositions are CREATE_NEW and OPEN_EXISTING.  With
// FILE_FLAG_BACKUP_SEMANTICS a directory opens for its information and
// times, whatever the access asked for; one for writing must be a target
// directory this process created or reused (ERROR_FILE_INVALID otherwise),
// and a link to one is not followed.  An access of 0 opens a file or a
// directory for its information only, as a path descriptor: no right to
// read it is needed, and a FIFO is not waited on.  Share modes are not
// enforced.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// Returns the requested count except at the end of the file; a read at the
// end returns 0 bytes.  Continues after short reads and EINTR.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              void *lpOverlapped);
// Writes the whole count or fails.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, void *lpOverlapped);
BOOL FlushFileBuffers(HANDLE hFile);
// FILE_BEGIN and FILE_END are taken.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
// FSCTL_QUERY_ALLOCATED_RANGES lists the data of the range asked for from
// lseek's SEEK_DATA and SEEK_HOLE, the whole range where the file system
// keeps no holes; ERROR_MORE_DATA when the records given do not hold them
// all.  FSCTL_SET_SPARSE succeeds on any file: holes need no marking here,
// but the mark makes FileAllocationInfo check the free space in place of
// reserving it.  IOCTL_DISK_GET_LENGTH_INFO gives a block device's size
// (BLKGETSIZE64) and fails with ERROR_INVALID_FUNCTION for anything else.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, void *lpOverlapped);
// FileAllocationInfo reserves the first AllocationSize bytes without
// changing the size (fallocate with FALLOC_FL_KEEP_SIZE), or, for a handle
// marked sparse, whose data will not lie at the start, checks that the
// file system has that much free; ENOSPC gives ERROR_DISK_FULL, EDQUOT
// ERROR_DISK_QUOTA_EXCEEDED, a file system without fallocate
// ERROR_NOT_SUPPORTED.  FileEndOfFileInfo sets the size (ftruncate).
BOOL SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                LPVOID lpFileInformation, DWORD dwBufferSize);
BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
// Sets last-access and last-write times; Linux keeps no settable creation
// time, so that one is skipped without an error.  A time of all ones
// (0xFFFFFFFF in both halves) asks that the handle's own use no longer
// change it: files opened for reading only are opened with O_NOATIME
// wherever Linux permits it (the owner, or a privileged process), so for
// those there is nothing left to do, and for the others nothing can be.
BOOL SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime, const FILETIME *lpLastAccessTime,
                 const FILETIME *lpLastWriteTime);
BOOL CloseHandle(HANDLE hObject);
// From the file type of the descriptor: regular files and block devices
// are FILE_TYPE_DISK (directories too), character devices FILE_TYPE_CHAR,
// FIFOs and sockets FILE_TYPE_PIPE.  A file opened for reading only is
// opened with O_NONBLOCK, so that the open of a FIFO without a writer or of
// a device does not wait; the flag is dropped again for regular files and
// block devices.  A socket, which open() refuses (ENXIO), is opened by
// path (O_PATH): its handle tells its type and reads nothing.
DWORD GetFileType(HANDLE hFile);
// Removes a name.
BOOL DeleteFileA(LPCSTR lpFileName);
// A further name of a file.  Declared for the Windows body of
// link_to_copy (platform/win/archive.cpp), which the scripted platform of
// the unit tests runs; the Linux layer's own link_to_copy calls linkat and
// gives no body for this.
BOOL CreateHardLinkA(LPCSTR lpFileName, LPCSTR lpExistingFileName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Declared, as CreateHardLinkA, for the Windows bodies of --archive that
// the scripted platform runs (symbolic links and junctions made again);
// the Linux layer gives no body for these.  FSCTL_GET_REPARSE_POINT and
// FSCTL_SET_REPARSE_POINT are theirs too.
#define SYMBOLIC_LINK_FLAG_DIRECTORY 0x1u
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2u
BOOL CreateSymbolicLinkA(LPCSTR lpSymlinkFileName, LPCSTR lpTargetFileName, DWORD dwFlags);
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);

// A thread, on pthreads, that starts with every signal blocked; no
// creation flags.  Its handle is signalled once it has returned.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
// An unnamed event, manual- or auto-reset.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
// Waits for an event or a thread; only INFINITE is taken.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Creates the directory with the template's permission bits.  So that the
// copy can fill it even when the template is read-only, the owner may write
// to it until finish_target_directory (targets.h) gives it exactly the
// template's bits.
BOOL CreateDirectoryExA(LPCSTR lpTemplateDirectory, LPCSTR lpNewDirectory,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// The handles of the standard streams: descriptors 0, 1 and 2.  Only
// WriteFile takes them, and CloseHandle must not be given them.
HANDLE GetStdHandle(DWORD nStdHandle);

// Calls `HandlerRoutine` (the last one added first) when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT arrives, inside the signal handler, with the other three
// blocked: it may make only async-signal-safe calls (delete_target and
// finish_target_directories_now of targets.h, WriteFile to a standard
// handle, Sleep).  A routine that returns TRUE has dealt with the signal and the
// process goes on; when every routine returns FALSE, the process ends as
// ExitProcess(STATUS_CONTROL_C_EXIT) ends it.  A signal ignored when the
// process started (nohup, a background job) stays ignored.  Removing the
// last routine gives the signals their default action back.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// Ends the process with `uExitCode`, without the C library's exit
// handlers.  With
// STATUS_CONTROL_C_EXIT, after a console signal, the process ends by that
// signal with its default action, as the shell expects of an interrupted
// command (status 128 + the signal's number).  Async-signal-safe.
void ExitProcess(UINT uExitCode);

// nanosleep; INFINITE waits until a signal ends the process.
void Sleep(DWORD dwMilliseconds);

// Lists the directory that the pattern names before its last "/"; the
// only pattern is "DIRECTORY/*.*", every name, "." and ".." included.  An
// entry's attributes say only whether it is a directory or a symbolic link
// (FILE_ATTRIBUTE_REPARSE_POINT), from the listing's own type where the
// file system gives one, else from lstat.
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// Removes an empty directory.
BOOL RemoveDirectoryA(LPCSTR lpPathName);

// Milliseconds since an arbitrary start, never going back.
ULONGLONG GetTickCount64(void);

// The pseudo-handle of the calling process, for DuplicateHandle.
HANDLE GetCurrentProcess(void);
// A second handle to the same open file, within this process only.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE *lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// Batched flushes (batch.cpp), which Windows has no counterpart of for a
// user: how many files may wait for one flush of their whole file system
// (0: each file is flushed on its own), and that flush.  Linux makes a whole
// file system durable with syncfs, which costs about what one fdatasync
// does; the files that waited then have nothing left to write, and each
// one's flush_target (targets.h) reports that file's own write-back error.
DWORD deferred_flush_limit(void);
// Makes everything written to the file system that holds the handle's file
// durable: its data, names, directories and metadata.
BOOL flush_file_system(HANDLE hFile);

#endif
