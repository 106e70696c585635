/* The records that the kernel-tracing programs put into their ring buffer, shared by the
 * programs (C, BPF target) and the reader in user space (C++). Every record is one header and
 * then up to two texts, each ended by a NUL and counted with it. */
#ifndef TARVEX_TRACE_EVENT_H
#define TARVEX_TRACE_EVENT_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#define TVX_PATH_MAX 4096 /* a walked path, or a path a process passed, with its NUL */
#define TVX_TEXT_MAX 8192 /* one text: a directory and a relative path joined, or exec arguments */
#define TVX_ARGS_MAX TVX_TEXT_MAX
#define TVX_NAME_MAX 256 /* one name (a path component, an attribute name) with its NUL */
#define TVX_DATA_MAX (2 * TVX_TEXT_MAX)

enum tvx_kind {
    TVX_EXEC = 1,   /* text 0 executable, text 1 arguments (NUL-separated) */
    TVX_EXIT,       /* a0 wait status */
    TVX_SIGNAL,     /* a0 target process, a1 signal (the kernel's number) */
    TVX_MMAP,       /* text 0 file; a0 prot, a1 flags, a2 the file's FMODE_* bits; b offset in bytes */
    TVX_OPEN,       /* text 0 file; a0 FMODE_* bits, a1 O_* flags */
    TVX_TRUNCATE,   /* text 0 file */
    TVX_LINK,       /* text 0 existing file, text 1 new link */
    TVX_CHMOD,      /* text 0 file; a0 new mode */
    TVX_CHOWN,      /* text 0 file; a0 uid, a1 gid (-1: unchanged) */
    TVX_SETXATTR,   /* text 0 file, text 1 attribute name */
    TVX_SETTIMES,   /* text 0 file */
    TVX_SETFLAGS,   /* text 0 file; a0 inode flags */
    TVX_BIND,       /* text 0 socket file; a0 its mode */
    TVX_CONNECT,    /* text 0 socket file; a0 socket type, a1 protocol */
    TVX_STAMP,      /* the end of a call that file events report: text 0 the path it was passed (the new
                     * name of a rename), as passed; a0 the step (enum tvx_step) */
    TVX_KINDS
};

/* The steps that file events report and stamps date. */
enum tvx_step {
    TVX_STEP_MAKE = 1, /* a folder, node or symbolic link made */
    TVX_STEP_REMOVE,   /* a name removed */
    TVX_STEP_RENAME,   /* a name moved */
};

/* A text is either walked from the object itself (mode, dev and ino describe text 0), or joined
 * from the directory a process named and the path it passed: then nothing is known of the
 * object, and user space looks it up (following a last symbolic link or not). */
enum tvx_flags {
    TVX_F_TRUNC0 = 1,    /* text 0 was cut */
    TVX_F_TRUNC1 = 2,    /* text 1 was cut */
    TVX_F_JOINED0 = 4,   /* text 0 joined from a process's path: look the object up */
    TVX_F_JOINED1 = 8,   /* text 1 likewise */
    TVX_F_NOFOLLOW0 = 16, /* look text 0 up without following a last symbolic link */
    TVX_F_NOFOLLOW1 = 32,
};

struct tvx_event {
    __u32 kind;
    __u32 tgid;    /* the acting process */
    __u64 time_ns; /* CLOCK_MONOTONIC */
    __u32 ppid;    /* exec and exit: the parent */
    __u32 mode;    /* the object's mode as the kernel keeps it */
    __u32 dev;     /* the object's filesystem (kernel device number) */
    __u32 pad0;
    __u64 ino; /* the object's inode */
    __u32 a0, a1, a2, a3;
    __u64 b;
    __u16 len0, len1; /* bytes of text 0 and text 1, each with its NUL; 0 when absent */
    __u16 flags;
    __u16 pad1;
    /* text 0, then text 1 */
};

#endif
