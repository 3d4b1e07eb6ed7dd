/* vornlog --recorder: the rings of the module's recorder, read from their
 * files, of running processes and of dead ones alike. */
#include "vornlog_recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recorder_ring.h"
#include "vornlog_text.h"

/* The directories a ring may be in: the one a host started now would use
 * first, then the others, since the host may have had another
 * XDG_RUNTIME_DIR. */
static unsigned ring_directories(char dirs[3][RING_PATH_MAX]) {
  static const char *const fallbacks[] = {"/dev/shm", "/tmp"};
  unsigned n = 0;
  if (ring_directory(dirs[0])) n++;
  for (unsigned i = 0; i < 2; i++) {
    int seen = 0;
    /* Skips a fallback that is already listed, so no ring is listed or cleaned twice: when
       ring_directory gives /tmp, the result is /tmp, /dev/shm and a count of 2. */
    for (unsigned j = 0; j < n; j++) seen |= strcmp(dirs[j], fallbacks[i]) == 0;
    if (!seen) strcpy(dirs[n++], fallbacks[i]);
  }
  return n;
}

/* A ring mapped by map_ring_file. The caller unmaps it, and size is the length that munmap needs. */
struct mapped_ring {
  ring_header *header;
  size_t size;
};

/* Maps a ring file of this user read-only; 0 on success, else an errno. */
static int map_ring_file(int dir, const char *name, struct mapped_ring *out) {
  /* O_NOFOLLOW refuses a symbolic link under the ring's name, and O_NONBLOCK keeps the open from
     waiting for a writer when the name belongs to a FIFO. */
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  int err = 0;
  /* Owner, type and size are taken from the open descriptor, so they describe the very file that
     gets mapped. The size must cover the header before its fields can be read below. */
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
    err = EPERM;
  else if ((size_t)st.st_size < sizeof(ring_header))
    err = EINVAL;
  void *map = MAP_FAILED;
  if (!err) {
    map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) err = errno;
  }
  /* The mapping outlives the descriptor, so closing here is right on success and failure alike. */
  close(fd);
  if (err) return err;
  ring_header *h = (ring_header *)map;
  /* The slot count is bounded before ring_bytes uses it, and the file must be as long as that
     count implies, since touching mapped pages past a file's end raises SIGBUS. */
  if (memcmp(h->magic, RING_MAGIC, sizeof h->magic) != 0 || h->slot_size != sizeof(ring_slot) ||
      h->slots == 0 || h->slots > RING_SLOTS_MAX || ring_bytes(h->slots) > (size_t)st.st_size) {
    munmap(map, (size_t)st.st_size);
    return EINVAL;
  }
  out->header = h;
  out->size = (size_t)st.st_size;
  return 0;
}

/* Calls line(context, text) for each whole line of the ring, oldest first;
 * returns their number. A line being rewritten while it is read is left
 * out. */
static unsigned for_each_line(const struct mapped_ring *m, void (*line)(void *, const char *),
                              void *context) {
  ring_header *h = m->header;
  uint32_t slots = h->slots;
  uint32_t next = __atomic_load_n(&h->next, __ATOMIC_ACQUIRE);
  uint32_t start = __atomic_load_n(&h->start, __ATOMIC_ACQUIRE);
  unsigned whole = 0;
  char text[RING_TEXT_MAX];
  /* First the lines a trigger's flush took and had not written yet. */
  ring_trailer *held = ring_trailer_of(h, slots);
  uint32_t from = __atomic_load_n(&held->held_from, __ATOMIC_ACQUIRE);
  uint32_t to = __atomic_load_n(&held->held_to, __ATOMIC_ACQUIRE);
  for (uint32_t seq = from; to - from <= slots && seq != to; seq++) {
    if (!ring_copy_held(h, slots, seq, text)) continue;
    whole++;
    if (line) line(context, text);
  }
  for (uint32_t seq = ring_first(next, start, slots); seq != next; seq++) {
    if (!ring_copy_line(h, slots, seq, text)) continue;
    whole++;
    if (line) line(context, text);
  }
  return whole;
}

/* A kept line reaches the terminal as text: control characters, such as
 * escape sequences or a carriage return, are shown escaped, as --check-env
 * shows what it reports. The line's own final newline ends it. */
static void print_line(void *context, const char *text) {
  (void)context;
  size_t len = strlen(text);
  if (len && text[len - 1] == '\n') len--;
  char shown[4 * RING_TEXT_MAX + 1];
  vornlog_escape(text, len, shown, sizeof shown);
  puts(shown);
}

struct listing {
  const char *dir;
  int dir_fd;
  unsigned count;
  unsigned long ns; /* this process's PID namespace */
  pid_t pid;        /* the process whose rings are shown; 0: list all */
};

/* A ring's process as seen from here: one of another PID namespace cannot
 * be judged. */
static const char *process_state(const ring_id *id, unsigned long ns) {
  if (ns == RING_NS_UNKNOWN || id->ns != ns) return "elsewhere";
  return ring_process_gone(id, ns) ? "gone" : "running";
}

static int list_one(void *context, const char *name, const ring_id *id) {
  struct listing *l = context;
  struct mapped_ring m;
  if (map_ring_file(l->dir_fd, name, &m) != 0) return 0;
  if (l->count++ == 0) printf("%-8s %-9s %-6s %s\n", "PID", "PROCESS", "LINES", "FILE");
  printf("%-8ld %-9s %-6u %s/%s\n", (long)id->pid, process_state(id, l->ns),
         for_each_line(&m, NULL, NULL), l->dir, name);
  munmap(m.header, m.size);
  return 0;
}

/* The rings of one process of this namespace: one per copy of the module
 * it loaded. */
static int show_one(void *context, const char *name, const ring_id *id) {
  struct listing *l = context;
  struct mapped_ring m;
  if (id->pid != l->pid || id->ns != l->ns || map_ring_file(l->dir_fd, name, &m) != 0) return 0;
  for_each_line(&m, print_line, NULL);
  munmap(m.header, m.size);
  l->count++;
  return 0;
}

static int parse_pid(const char *text, pid_t *pid) {
  char *end;
  errno = 0;
  long value = strtol(text, &end, 10);
  /* The whole text must be a number from 1 to 0x7FFFFFFF: "12x", "" and "0" are refused. Refusing
     0 matters because vornlog_recorder uses pid 0 to mean that none was given. */
  if (errno || end == text || *end || value <= 0 || value > 0x7FFFFFFFL) return 0;
  *pid = (pid_t)value;
  return 1;
}

int vornlog_recorder(const char *pid_text, int clean) {
  char dirs[3][RING_PATH_MAX];
  unsigned n = ring_directories(dirs);
  uid_t uid = geteuid();
  pid_t pid = 0;
  if (pid_text && !parse_pid(pid_text, &pid)) {
    fprintf(stderr, "vornlog: '%s' is no process id\n", pid_text);
    return 2;
  }
  unsigned long ns = ring_pid_ns();
  unsigned listed = 0, removed = 0;
  int shown = 0;
  for (unsigned i = 0; i < n && !shown; i++) {
    int dir = open(dirs[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    if (clean) {
      removed += ring_remove_stale(dir, uid, ns, 0);
    } else if (pid) {
      struct listing l = {dirs[i], dir, 0, ns, pid};
      ring_scan(dir, uid, 0, show_one, &l);
      shown = l.count > 0;
    } else {
      struct listing l = {dirs[i], dir, listed, ns, 0};
      ring_scan(dir, uid, 0, list_one, &l);
      listed = l.count;
    }
    close(dir);
  }
  if (clean) {
    printf("removed %u ring%s of processes that no longer run\n", removed, removed == 1 ? "" : "s");
    return EXIT_SUCCESS;
  }
  if (pid && !shown) {
    fprintf(stderr, "vornlog: no ring of process %ld\n", (long)pid);
    return EXIT_FAILURE;
  }
  if (!pid && !listed) printf("no rings\n");
  return EXIT_SUCCESS;
}
