/* Counts the distinct physical pages that the given processes have mapped and present: a page
 * shared by several of them counts once, a page shared with processes outside the list counts
 * fully, so the figure does not move when other programs share the same libraries (which PSS
 * does). Reads /proc/PID/smaps for the mappings with resident pages and /proc/PID/pagemap for
 * their frames; needs root to see frame numbers.
 *
 *     pages PID...     prints the count
 */
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static uint64_t* frames;
static size_t count, capacity;

static void add(uint64_t frame) {
  if (count == capacity) {
    capacity = capacity ? capacity * 2 : 1 << 16;
    frames = realloc(frames, capacity * sizeof *frames);
    if (!frames) exit(1);
  }
  frames[count++] = frame;
}

static int by_value(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

static void scan(const char* pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/smaps", pid);
  FILE* smaps = fopen(path, "r");
  snprintf(path, sizeof path, "/proc/%s/pagemap", pid);
  int pagemap = open(path, O_RDONLY);
  if (!smaps || pagemap < 0) {
    if (smaps) fclose(smaps);
    if (pagemap >= 0) close(pagemap);
    return; /* the process ended */
  }
  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  static uint64_t buffer[4096];
  char line[512];
  uint64_t start = 0, end = 0;
  while (fgets(line, sizeof line, smaps)) {
    uint64_t a, b;
    unsigned long rss;
    char dash;
    if (sscanf(line, "%" SCNx64 "%c%" SCNx64 " ", &a, &dash, &b) == 3 && dash == '-') {
      start = a, end = b;
    } else if (sscanf(line, "Rss: %lu kB", &rss) == 1 && rss > 0) {
      for (uint64_t at = start / page; at < end / page;) {
        size_t n = (size_t)(end / page - at);
        if (n > 4096) n = 4096;
        ssize_t got = pread(pagemap, buffer, n * 8, (off_t)(at * 8));
        if (got <= 0) break;
        for (ssize_t i = 0; i < got / 8; i++) {
          if ((buffer[i] >> 63) & 1) add(buffer[i] & ((UINT64_C(1) << 55) - 1));
        }
        at += (uint64_t)got / 8;
      }
    }
  }
  fclose(smaps);
  close(pagemap);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) scan(argv[i]);
  qsort(frames, count, sizeof *frames, by_value);
  size_t distinct = 0;
  for (size_t i = 0; i < count; i++) {
    if (i == 0 || frames[i] != frames[i - 1]) distinct++;
  }
  printf("%zu\n", distinct);
  return 0;
}
