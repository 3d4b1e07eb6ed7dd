// The floors: the least each workload can cost in this design.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include <string>

#include "bench.h"

static EFI_STATUS empty_variadic(UINT32, const char *, const wchar_t *, ...) { return 0; }
VariadicFn volatile floor_variadic = empty_variadic;

// A prefix of the module's shape and length: time text, thread id, tag.
static void floor_prefix(char *line) {
  snprintf(line, 600, "[%s] [%x] %s: ", "14:03:27 03/15/21", 0x1a2b3u, "usb");
}

void floor_compose_plain() {
  wchar_t message[512];
  char line[600];
  swprintf(message, 511, PLAIN_FORMAT);
  floor_prefix(line);
  asm volatile("" : : "r"(message), "r"(line) : "memory");
}

void floor_compose_conv() {
  wchar_t message[512];
  char line[600];
  swprintf(message, 511, CONV_FORMAT);
  floor_prefix(line);
  asm volatile("" : : "r"(message), "r"(line) : "memory");
}

// The line the module writes for the file workload, with its newline.
extern std::string floor_line, floor_path;

void floor_file_line() {
  int fd = open(floor_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  struct stat st;
  fstat(fd, &st);
  (void)!write(fd, floor_line.data(), floor_line.size());
  close(fd);
}
