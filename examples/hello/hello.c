/* A tiny packaged app: says where it runs, what it can see and counts its
 * launches in a file under its own HOME (the per-app directory). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char* visible(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? "visible" : strerror(errno);
}

int main(int argc, char** argv) {
  const char* home = getenv("HOME");
  printf("hello from %s\n", getenv("VESK_PACKAGE_ID") ? getenv("VESK_PACKAGE_ID") : "(no package id)");
  printf("  HOME=%s\n", home ? home : "(unset)");
  printf("  /etc/passwd: %s\n", visible("/etc/passwd"));
  printf("  /usr/bin: %s\n", visible("/usr/bin"));
  if (argc > 1) printf("  asked to open: %s\n", argv[1]);

  if (home) {
    char path[4096];
    snprintf(path, sizeof path, "%s/launches", home);
    long count = 0;
    FILE* f = fopen(path, "r");
    if (f) {
      if (fscanf(f, "%ld", &count) != 1) count = 0;
      fclose(f);
    }
    f = fopen(path, "w");
    if (f) {
      fprintf(f, "%ld\n", count + 1);
      fclose(f);
      printf("  launches in this room so far: %ld\n", count + 1);
    } else {
      printf("  cannot write %s: %s\n", path, strerror(errno));
    }
  }
  return 0;
}
